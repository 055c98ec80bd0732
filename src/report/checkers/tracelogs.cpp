/*
 * Turns what the stored trace logs of a report say into check results, by counting fixed message
 * texts per node, and reports each stored crash stack as a failure. Most checks load a node's
 * stored tail into one string and count in that; the disk space and memory checks count inside a
 * one-week window cut from the stored log instead. A log that cannot be read gives an
 * "unavailable" result and the loop moves on, so one bad node does not hide the others. Results
 * are appended to one vector per check, shared by the host loop and its callbacks, and
 * TracelogCheckers binds each check to its public name.
 */
#include "report/checkers/tracelogs.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <ctime>
#include <map>

#include "report/checkers/helpers/each_host.h"
#include "report/checkers/helpers/helpers.h"
#include "report/checkers/tracelog_window.h"
#include "report/collectors/body.h"
#include "report/collectors/node_files.h"
#include "report/collectors/nodes.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/number_text.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::EachHostReading;
using helpers::UnavailableForNode;

constexpr const char* kTracelogs = "dravinTracelogs";
// Seven days of 86400 seconds. This length serves the windowed checks; failedCodegen steps back by
// calendar days instead.
constexpr std::chrono::seconds kWeek{604800};

// Compiled on the first call and shared by later ones. The outer group is what a match hands back.
// Only the shape is tested, so 2024-99-99 matches as well, and judgeCodegen still has to handle a
// date that does not parse.
const re2::RE2& anyDate() {
  static const re2::RE2 re(R"((\d{4}-\d{2}-\d{2}))");
  if (!re.ok()) util::Fatal("bad pattern " + re.pattern() + ": " + re.error());
  return re;
}

// The stored tail whole; a node entry listed without a stored body cannot
// be read like one whose body broke off.
rigkit::Result<std::string> readTail(const schema::FileInfo& f) {
  // The body is optional, so this test has to come before the dereference below.
  if (!f.Body) return Fail(Errorf("{}: no stored body", f.Path));
  return collectors::ReadBody(*f.Body);
}

// Each readable tail of one host's stored trace logs, whole. What cannot be
// read becomes its "unavailable" Warning.
template <class Fn>
void eachTail(schema::ReportReader& report, const std::map<std::string, schema::FileInfo>& logs,
              std::vector<Result>& out, Fn fn) {
  for (const auto& [id, file] : logs) {
    const std::string label = report.NodeInfo(id);
    // The recorded error comes first: it says why the log is not there, where readTail could only
    // say that no body is stored.
    if (!file.Err.empty()) {
      out.push_back(UnavailableForNode(kTracelogs, label, std::string_view(file.Err)));
      continue;
    }
    auto tail = readTail(file);
    if (!tail) {
      out.push_back(UnavailableForNode(kTracelogs, label, tail.error()));
      continue;
    }
    // The tail lives for this one turn of the loop, so fn must not keep a view into it.
    fn(label, *tail);
  }
}

// One text counted over each node's whole tail, behind the dravinctl and
// nodes gate; a count above 0 gives the Failure that `message` words.
template <class Message>
std::vector<Result> countOnGatedHosts(schema::ReportReader& report, std::string_view text, Message message) {
  // Both the gate and the per-node callback append here, so the results stay in the order in which
  // the hosts are visited.
  std::vector<Result> out;
  helpers::EachGatedHost(
      report, out, std::tuple{helpers::Reading(kTracelogs, collectors::DravinTracelogsReader)},
      [&](const std::string&, const auto& logs) {
        eachTail(report, logs, out, [&](const std::string& label, const std::string& tail) {
          // A count of zero adds nothing; a node without the message leaves no trace in the
          // results from this step.
          if (auto n = CountOccurrences(tail, text); n > 0) out.push_back({Status::Failure, message(n, label)});
        });
      });
  return out;
}

// Lets a check add its explanatory notes once, after all hosts are done. Warnings, such as those
// for unreadable logs, do not count.
bool anyFailure(const std::vector<Result>& results) {
  for (const auto& r : results) {
    if (r.Status == Status::Failure) return true;
  }
  return false;
}

std::vector<Result> checkDelayedThreadLaunches(schema::ReportReader& report) {
  auto out = countOnGatedHosts(report, "milliseconds to launch a thread", [](std::size_t n, const std::string& label) {
    return fmt::format("{} delayed thread launches detected on node {}", n, label);
  });
  // Added after the host loop, so the note appears once however many nodes had delays.
  if (anyFailure(out)) {
    out.push_back({Status::Note,
                   "Thread creation latencies greater than 1 second are indicative of a host under heavy load or swapping"});
  }
  return out;
}

std::vector<Result> checkFailedBackgroundThreadAllocations(schema::ReportReader& report) {
  return countOnGatedHosts(report, "Failed to allocate ThreadId for background thread",
                           [](std::size_t n, const std::string& label) {
                             return fmt::format("{} failed background thread allocations on node {}", n, label);
                           });
}

// The presence of an entry is the finding: no file is opened, and two stacks on one node give two
// failures. The host loop is the plain one, without the gate that countOnGatedHosts uses.
std::vector<Result> checkDetectCrashStackTraces(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "data from DravinStacks collector", collectors::DravinStacksReader, out,
                  [&](const std::string&, const auto& stacks) {
                    for (const auto& [id, files] : stacks) {
                      const std::string label = report.NodeInfo(id);
                      for (const auto& f : files) {
                        out.push_back({Status::Failure, fmt::format("{} found on {} (located at: {})", f.Path, label,
                                                                    f.SourcePath)});
                      }
                    }
                  });
  // These notes explain the file name and its contents; without a failure there is no file to
  // explain.
  if (anyFailure(out)) {
    out.push_back({Status::Note, "A dmp.stack file (YYYY-MM-DD_HH:MM:SS.dmp.stack) is generated when dravin crashes."});
    out.push_back({Status::Note,
                   "A dmp.stack file contains the stack trace for dravin at time of crash. The stack trace is useful "
                   "for debugging the root cause of the crash."});
    out.push_back({Status::Note,
                   "The presence of a dmp.stack file indicates dravin crashed at the date and time in the dmp.stack "
                   "file name."});
  }
  return out;
}

// Today on the checking host's clock, in its local time zone.
std::string localToday(const util::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024-03. The zero padding
  // gives the same shape that anyDate finds in a log line, since judgeCodegen parses either text
  // in the same way.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Adds at most one failure for the tail, counting from the last startup if there is one, else from
// the day a week before the reference date, else over the whole tail. The reference date is taken
// from the log's last line where possible, so an old report is judged by its own time and not by
// the day of the check.
void judgeCodegen(const util::Clock& clock, const std::string& label, std::string_view tail, std::vector<Result>& out) {
  if (tail.empty()) {
    out.push_back({Status::Warning, fmt::format("tracelog empty for {}", label)});
    return;
  }
  // The last line: after the last newline that lies before the final two
  // bytes, so a closing line feed does not make the last line empty.
  std::string_view last = tail;
  // For "a\nb\n" the search covers "a\n", finds the newline at 1 and leaves "b\n" as the last
  // line. A tail with no such newline is one line and stays whole. The size test keeps the
  // unsigned subtraction from wrapping round.
  if (tail.size() >= 2) {
    if (auto nl = tail.substr(0, tail.size() - 2).rfind('\n'); nl != std::string_view::npos) last = tail.substr(nl + 1);
  }
  std::string reference;
  // The leftmost date in the line is used. The match is a view into the tail and is copied into
  // reference, which may also hold today's date.
  if (re2::StringPiece m; re2::RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), anyDate(), &m)) {
    reference.assign(m.data(), m.size());
  } else {
    reference = localToday(clock);
    out.push_back({Status::Warning, fmt::format("unable to find tracelog date for {}", label)});
  }
  // npos stands for "no start of the week known", either because the date did not parse or because
  // that day does not occur in the tail.
  std::size_t weekAgo = std::string_view::npos;
  if (auto date = ParseDate(reference); !date) {
    out.push_back({Status::Warning, fmt::format("error parsing date for {}: {}", label, date.error().What())});
  } else {
    // With 2024-03-10 in the last line, the text of 2024-03-03 is looked for. The first place it
    // shows is kept, so that the whole of that day is counted.
    weekAgo = tail.find(FormatDate(*date - std::chrono::days(7)));
  }
  std::string_view counted = tail;
  std::string_view phrase = "in last 7 days";
  // The last startup wins over the week, even when both are found: failures from before the
  // restart are left out, and a startup older than a week widens the count. The phrase changes
  // with it so that the message names the span actually counted.
  if (auto opened = tail.rfind("INFO: Log opened"); opened != std::string_view::npos) {
    counted = tail.substr(opened);
    phrase = "since the last startup";
  } else if (weekAgo != std::string_view::npos) {
    // Without a startup in the tail, the week begins where its first
    // day first shows.
    counted = tail.substr(weekAgo);
  }
  if (auto n = CountOccurrences(counted, "Failed to codegen."); n > 0) {
    out.push_back({Status::Failure, fmt::format("{} codegen failures {} for {}", n, phrase, label)});
  }
}

std::vector<Result> checkFailedCodegen(const util::Clock& clock, schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, kTracelogs, collectors::DravinTracelogsReader, out, [&](const std::string&, const auto& logs) {
    eachTail(report, logs, out,
             [&](const std::string& label, const std::string& tail) { judgeCodegen(clock, label, tail, out); });
  });
  return out;
}

// Makes two separate judgements for each node: whether max_connection_threads has the recommended
// value, and whether its log holds ready queue warnings. Nodes drive the loop, and the variables
// and logs are looked up by DravinID. Each continue ends the work on that node, so a node whose
// setting cannot be read does not get its log counted either.
std::vector<Result> checkReadyQueueSaturated(schema::ReportReader& report) {
  std::vector<Result> out;
  helpers::EachGatedHost(
      report, out,
      std::tuple{helpers::Reading("nodes", collectors::NodesReader),
                 helpers::Reading(kTracelogs, collectors::DravinTracelogsReader),
                 helpers::Reading("showVariables", collectors::ReadShowVariables)},
      [&](const std::string&, const auto& nodes, const auto& logs, const auto& variables) {
        for (const auto& node : nodes) {
          if (!node.Err.empty()) {
            out.push_back(UnavailableForNode("nodes", node.DravinID, std::string_view(node.Err)));
            continue;
          }
          const std::string label = report.NodeInfo(node.DravinID);
          if (!node.Props) {
            // Without a record there is no role to recommend a value for.
            out.push_back(UnavailableForNode("nodes", label, "no describe-node record"));
            continue;
          }
          auto v = variables.find(node.DravinID);
          if (v == variables.end()) {
            out.push_back(UnavailableForNode("showVariables", label, "`SHOW VARIABLES` not found for the given host"));
            continue;
          }
          if (v->second.Err) {
            out.push_back(UnavailableForNode("showVariables", label, *v->second.Err));
            continue;
          }
          // A null pointer marks the variable as missing, which an empty string could not do: an
          // empty value is still passed to ParseInt64. The pointer leads into the variables map,
          // which outlives this turn of the loop.
          const std::string* text = nullptr;
          if (v->second.Variables) {
            if (auto it = v->second.Variables->find("max_connection_threads"); it != v->second.Variables->end()) {
              text = &it->second;
            }
          }
          if (text == nullptr) {
            out.push_back(UnavailableForNode("max_connection_threads", label,
                                             "max_connection_threads not found in output of `SHOW VARIABLES`"));
            continue;
          }
          auto value = util::ParseInt64(*text);
          if (!value) {
            out.push_back(UnavailableForNode("max_connection_threads", label, value.error()));
            continue;
          }
          // A leaf is held to 8192 and a node of any other role to 192, so an aggregator set to
          // 8192 gets a warning.
          const std::int64_t recommended = node.Props->Role == dravin::role::Role::Leaf ? 8192 : 192;
          // Any difference counts, above or below. The warning does not end the node's turn: its
          // log is still counted below.
          if (*value != recommended) {
            out.push_back(
                {Status::Warning,
                 fmt::format("Value of max_connection_threads {} doesn't follow the recommended value {} for {}",
                             *value, recommended, label)});
          }
          auto log = logs.find(node.DravinID);
          if (log == logs.end()) {
            out.push_back(
                UnavailableForNode(kTracelogs, label, "tracelog not found among tracelogs for the given host"));
            continue;
          }
          if (!log->second.Err.empty()) {
            out.push_back(UnavailableForNode(kTracelogs, label, std::string_view(log->second.Err)));
            continue;
          }
          auto tail = readTail(log->second);
          if (!tail) {
            out.push_back(UnavailableForNode(kTracelogs, label, tail.error()));
            continue;
          }
          if (auto n = CountOccurrences(*tail, "The ready queue has not decreased"); n > 0) {
            out.push_back({Status::Failure, fmt::format("{} ready queue warnings found for {}", n, label)});
          }
        }
      });
  return out;
}

// The last week of each node's tail, with `texts` counted in it. The
// window is read by offset, never whole.
template <class Judge>
std::vector<Result> countInLastWeek(schema::ReportReader& report, const std::vector<std::string>& texts, Judge judge) {
  std::vector<Result> out;
  EachHostReading(report, "tracelogs", collectors::DravinTracelogsReader, out, [&](const std::string& host,
                                                                                   const auto& logs) {
    for (const auto& [id, file] : logs) {
      // The unavailable results in this loop carry the host's name; the node's own label is made
      // only for judge.
      if (!file.Err.empty()) {
        out.push_back(UnavailableForNode("tracelogs", host, std::string_view(file.Err)));
        continue;
      }
      if (!file.Body) {
        out.push_back(UnavailableForNode("tracelogs", host, Errorf("{}: no stored body", file.Path)));
        continue;
      }
      // Gathers the three steps that can fail, so that one branch below reports whichever did. The
      // order is fixed: the window is cut from the section, and the count runs over the window.
      // Only the counts leave the lambda, while the section and the window end with it.
      auto counts = [&]() -> rigkit::Result<std::map<std::string, std::size_t>> {
        auto whole = LogSection::Of(*file.Body);
        if (!whole) return Fail(whole.error());
        auto window = tracelogTimeWindowReader(*whole, kWeek);
        if (!window) return Fail(window.error());
        return countTracelogMessagesContaining(*window, texts);
      }();
      if (!counts) {
        out.push_back(UnavailableForNode("tracelogs", host, counts.error()));
        continue;
      }
      // Called even when nothing was found, so judge itself has to test for counts above 0.
      judge(report.NodeInfo(id), *counts, out);
    }
  });
  return out;
}

// The three texts are wordings of one problem, so their counts are added: 2, 0 and 5 give one
// failure that speaks of 7 issues.
std::vector<Result> checkTracelogOOD(schema::ReportReader& report) {
  return countInLastWeek(report, {"disk space is below", "disk space remaining", "space left on device"},
                         [](const std::string& label, const auto& counts, std::vector<Result>& out) {
                           std::size_t sum = 0;
                           for (const auto& [text, n] : counts) sum += n;
                           if (sum > 0) {
                             out.push_back({Status::Failure,
                                            fmt::format("{} disk space issues in last 7 days for {}", sum, label)});
                           }
                         });
}

// Unlike the disk space check, each text found gives its own failure, up to three per node. The
// counts are held in a map ordered by text, so "Low memory" comes before "Not enough memory", and
// the lower-case "buffer manager" last, whatever order the list here has.
std::vector<Result> checkTracelogOOM(schema::ReportReader& report) {
  return countInLastWeek(
      report, {"Not enough memory available", "Low memory during replay", "buffer manager memory allocation failure"},
      [](const std::string& label, const auto& counts, std::vector<Result>& out) {
        for (const auto& [text, n] : counts) {
          if (n > 0) {
            out.push_back({Status::Failure, fmt::format("Found {} '{}' errors in last 7 days for {}", n, text, label)});
          }
        }
      });
}

}  // namespace

std::vector<Checker> TracelogCheckers(const util::Clock& clock) {
  // Only failedCodegen needs the clock. Its lambda keeps this address, which leaves it callable
  // with the report alone, like the other checks.
  const util::Clock* time = &clock;
  return {
      {"delayedThreadLaunches", "Check to see if there were any delayed thread launches", false,
       checkDelayedThreadLaunches},
      {"detectCrashStackTraces", "Detect presence of dmp.stack files to aid in identification of dravind crashes", false,
       checkDetectCrashStackTraces},
      {"failedBackgroundThreadAllocations", "Checks the Dravin nodes' tracelogs for failed background thread allocations",
       false, checkFailedBackgroundThreadAllocations},
      {"failedCodegen", "Checks for recent codegen-related errors in tracelogs", false,
       [time](schema::ReportReader& report) { return checkFailedCodegen(*time, report); }},
      {"readyQueueSaturated",
       "Checks if ready queue is saturated by parsing max_connection_threads in `SHOW VARIABLES` and Dravin tracelogs",
       false, checkReadyQueueSaturated},
      {"tracelogOOD", "check the count of OOD messages in tracelog", false, checkTracelogOOD},
      {"tracelogOOM", "check the count of OOM messages in tracelog", false, checkTracelogOOM},
  };
}

}  // namespace rigkit::report::checkers
