/*
 * Looks for trouble on single hosts in the stored output of ps, df, mount and dmesg and in the
 * disk type reading. The functions pass a collector and a callback to EachHostReading or
 * EachGatedHost; the helper and the callback append to the same list `out`, so results stay in the
 * order of the walk. No check compares hosts with one another. The two ps checks share allMatches
 * and a set of patterns compiled once.
 */
#include "report/checkers/host_disk_process.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include "report/checkers/helpers/each_host.h"
#include "report/checkers/helpers/helpers.h"
#include "report/collectors/nodes.h"
#include "report/collectors/shell.h"
#include "report/collectors/shell_parsers.h"
#include "report/schema/report_reader.h"
#include "util/fatal.h"
#include "util/outline/outline.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::EachHostReading;

struct Patterns {
  // The outer .* widen the match to the complete ps line, because allMatches returns whole matches
  // and ignores the group. "." stops at a newline, so each defunct process gives one entry.
  re2::RE2 defunctProcesses{".*(dravind.*<defunct>).*"};
  re2::RE2 orchestratorProcesses{"(?i)(puppet|chef|ansible)"};

  Patterns() {
    // A pattern missing from this list would not be tested, and a bad one would then just never
    // match.
    for (const re2::RE2* re : {&defunctProcesses, &orchestratorProcesses}) {
      if (!re->ok()) util::Fatal("bad pattern " + re->pattern() + ": " + re->error());
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every whole match of the pattern, left to right.
std::vector<std::string> allMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece m;
  std::size_t pos = 0;
  const re2::StringPiece all(text.data(), text.size());
  // Passes the full text with a moving start position instead of a shortened piece, so offsets
  // stay relative to `text`.
  while (pos <= text.size() && re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    // An empty match must still move the position by one, or the loop would find it again forever.
    // At the end of the text this puts `pos` past the size and ends the loop.
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

std::vector<Result> checkDefunctProcesses(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "ps", collectors::PSReader, out, [&](const std::string& host, const auto& ps) {
    auto lines = allMatches(patterns().defunctProcesses, ps.Stdout);
    // Returning from the callback skips this host only; the walk continues with the next.
    if (lines.empty()) return;
    out.push_back({Status::Warning, fmt::format("defunct dravin process found on {}", host)});
    for (const auto& l : lines) out.push_back({Status::Note, fmt::format("process: {}", l)});
  });
  return out;
}

std::vector<Result> checkDiskUsage(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "df", collectors::DFReader, out, [&](const std::string& host, const auto& rows) {
    for (const auto& r : rows) {
      // The higher limit is tested first, so a row gives at most one result: 81 fails, 80 and 71
      // warn, 70 adds nothing.
      if (r.UsePercent > 80) {
        out.push_back({Status::Failure, fmt::format("{} on {} has >80% usage ({}%)", r.MountedOn, host, r.UsePercent)});
      } else if (r.UsePercent > 70) {
        out.push_back({Status::Warning, fmt::format("{} on {} has >70% usage ({}%)", r.MountedOn, host, r.UsePercent)});
      }
    }
  });
  return out;
}

std::vector<Result> checkFilesystemType(schema::ReportReader& report) {
  std::vector<Result> out;
  // Needs two readings per host: the nodes tell which directories matter, and the mounts tell
  // which file system holds them.
  helpers::EachGatedHost(
      report, out,
      std::tuple{helpers::Reading("nodes", collectors::NodesReader),
                 helpers::Reading("mount", collectors::MountReader)},
      [&](const std::string& host, const auto& nodes, const auto& mounts) {
        for (const auto& node : nodes) {
          const std::string label = report.NodeInfo(node.DravinID);
          // Without properties there are no directories to look up, so the node's own error text
          // is reported and its neighbours are still checked.
          if (!node.Props) {
            out.push_back(helpers::UnavailableForNode("mount", label, std::string_view(node.Err)));
            continue;
          }
          const auto& p = *node.Props;
          std::vector<std::string> bad;
          // Collects the offending directories of one node first, so that a node with several gets
          // a single Failure listing them together.
          for (const auto* dir : {&p.Datadir, &p.Auditlogsdir, &p.Plancachedir, &p.Tracelogsdir}) {
            auto type = mounts.FindForPath(*dir).Type;
            if (type != "ext4" && type != "xfs") bad.push_back(fmt::format("{} on {}", *dir, type));
          }
          if (bad.empty()) continue;
          out.push_back({Status::Failure,
                         fmt::format("Node {} on {} is running with node directories on unsupported filesystems\n{}",
                                     label, host, util::outline::Outline(bad).Render())});
        }
      });
  return out;
}

std::vector<Result> checkOrchestratorProcesses(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "ps", collectors::PSReader, out, [&](const std::string& host, const auto& ps) {
    // Each occurrence adds a note, also inside a longer word or path, spelled as in the ps text:
    // "Puppet" and "puppet" on one host give two notes.
    for (const auto& word : allMatches(patterns().orchestratorProcesses, ps.Stdout)) {
      out.push_back({Status::Note, fmt::format("{} found on {}", word, host)});
    }
  });
  return out;
}

std::vector<Result> checkOutOfMemory(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "dmesg", collectors::DmesgReader, out, [&](const std::string& host, const auto& dmesg) {
    static constexpr std::string_view needle = "invoked oom-killer";
    std::size_t count = 0;
    // Resumes behind the previous hit, so each invocation counts once.
    for (auto at = dmesg.Stdout.find(needle); at != std::string::npos; at = dmesg.Stdout.find(needle, at + needle.size())) {
      ++count;
    }
    if (count > 0) {
      out.push_back({Status::Failure,
                     fmt::format("Found {} invocations in dmesg of the Linux out-of-memory killer on {}", count, host)});
    }
  });
  // Asks about the complete list, so the link appears at most once, after the results of the
  // hosts.
  if (check::OverallStatus(out) == Status::Failure) {
    out.push_back({Status::Note, helpers::DocumentationLink("oom-killer-invocations")});
  }
  return out;
}

std::vector<Result> checkValidateSsd(schema::ReportReader& report) {
  std::vector<Result> out;
  EachHostReading(report, "validateSsd", collectors::HostDiskTypeReader, out,
                  [&](const std::string& host, bool ssd) {
                    if (!ssd) out.push_back({Status::Warning, fmt::format("{} host does not have SSD", host)});
                  });
  return out;
}

}  // namespace

// Compiles the patterns before returning the list, so a bad one is found before a check runs.
std::vector<Checker> HostDiskProcessCheckers() {
  (void)patterns();
  return {
      {"defunctProcesses", "Check for any defunct processes on a host", true, checkDefunctProcesses},
      {"diskUsage", "Checks free disk space.", true, checkDiskUsage},
      {"filesystemType", "Check if Dravin node has its data on a supported filesystem", true, checkFilesystemType},
      {"orchestratorProcesses", "Notes any orchestrator processes currently running", true, checkOrchestratorProcesses},
      {"outOfMemory", "Checks dmesg for out-of-memory events", false, checkOutOfMemory},
      {"validateSsd", "Checks which hosts have SSD", true, checkValidateSsd},
  };
}

}  // namespace rigkit::report::checkers
