/*
 * Tests the checkers that read collected dravin logs and crash stacks, and the window helpers that
 * find the last date in a log, cut it to its last days and count texts in it. The helper tests
 * open a text as a log section in memory and compare offsets and counts with figures recorded
 * while the text was built. The checker tests build a report for a small cluster, attach log
 * tails, variables or stack files to its hosts, and compare the results with a table of expected
 * ones. The cluster's ids, ports and labels are shared by these tables, so a change to one of them
 * reaches nearly every expected message.
 */
#include "report/checkers/tracelogs.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "checker_run.h"
#include "report/checkers/tracelog_window.h"
#include "support/tracelog_text.h"
#include "util/clock.h"
#include "util/context.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using dravin::role::Role;
using testhelp::Case;
using testing::DatePlus;
using testing::ReportBuilder;
using testing::TracelogText;

// A log in a file of its own, read by offset as the checkers read bodies.
struct OpenLog {
  // The steps use EXPECT because gtest's ASSERT macros return from the function they stand in,
  // which a constructor does not allow.
  explicit OpenLog(const std::string& text) {
    EXPECT_TRUE(fs.WriteFile("/log", text, 0644));
    auto f = fs.OpenFile("/log", O_RDONLY, 0);
    EXPECT_TRUE(f);
    file = std::move(*f);
    auto s = LogSection::Of(*file);
    EXPECT_TRUE(s);
    section.emplace(*s);
  }
  // Declared first and so destroyed last, after the file opened from it and the section made on
  // that file. Keep the three members in this order.
  util::MemFileSystem fs;
  std::unique_ptr<util::File> file;
  // Optional because the section can be made only once the constructor body has opened the file.
  std::optional<LogSection> section;
};

// The parse result is dereferenced at once, so text must be a valid calendar date.
Date date(const std::string& text) { return *ParseDate(text); }

// Works for any result type with a truth value and an error. It gives an empty text on success, so
// it can be streamed behind an assertion or compared with an expected message.
std::string errorOf(const auto& r) { return r ? "" : r.error().What(); }

// Ten days from 2026-03-01 with 60 lines each behind a truncation banner,
// "INFO: Log opened" on the first and the seventh day, an undated stretch
// longer than a window on the sixth, disk texts on the second and third
// days, and a line holding one memory text twice on the last.
struct TenDays {
  TenDays() {
    log.Undated("...LOG TRUNCATED TO LAST 10.0 MB...");
    log.Undated("    space left on device, said before any date");
    dayStart.push_back(log.Size());
    // The callback adds its lines behind the day's own 60 and closes by noting the size so far,
    // which is where the next day starts. With the entry pushed before the call, dayStart[n] is
    // the start of day n counted from 0, so dayStart[2] belongs to 2026-03-03, and the eleventh
    // entry is the end of the log.
    log.Days("2026-03-01", 10, 60, [&](int day, const std::string& d, TracelogText& l) {
      if (day == 0 || day == 6) l.Dated(d, "INFO: Log opened");
      if (day == 1) l.Dated(d, "ERROR: disk space is below 5%");
      if (day == 2) l.Dated(d, "ERROR: disk space remaining 1%");
      if (day == 5) {
        // More than 25,000 bytes in a row without a date, so a search that lands here has to go a
        // long way to find a dated line.
        for (int i = 0; i < 900; ++i) l.Undated("    #" + std::to_string(i) + " in dravind::Frame()");
      }
      if (day == 9) {
        // Taken before the line is added, so it is the offset of that line's first byte. The
        // undated line added after it makes the last dated line differ from the last line of the
        // log.
        lastDated = l.Size();
        l.Dated(d, "Not enough memory available; Not enough memory available");
        l.Undated("    after the last dated line");
      }
      dayStart.push_back(l.Size());
    });
  }
  TracelogText log;
  std::vector<std::size_t> dayStart;  // the first line of each day, then the end
  std::size_t lastDated = 0;
};

TEST(TracelogWindowTest, TenDaysOfLog) {
  TenDays t;
  // Stops the test if the log shrinks to 64 KiB or less, since the searches below are meant to run
  // over a long one.
  ASSERT_GT(t.log.Size(), 64u * 1024);
  OpenLog f(t.log.Text());
  auto last = getLastTimestamp(*f.section);
  ASSERT_TRUE(last) << errorOf(last);
  EXPECT_EQ(last->date, date("2026-03-10"));
  // The offset is that of the dated line itself, so the search must step back over the undated
  // line that ends the log.
  EXPECT_EQ(last->offset, static_cast<std::int64_t>(t.lastDated));

  // The first line on or after each needle, the sixth day's undated
  // stretch included.
  for (int day : {0, 2, 5, 6, 9}) {
    SCOPED_TRACE(day);
    // Each needle is midnight at the start of a day. For day 6 that is 2026-03-07, whose first
    // line comes straight after the long undated stretch; the answer must be that line and not a
    // place inside the stretch.
    auto at = binarySearchTracelogForTimestamp(*f.section,
                                               std::chrono::sys_seconds(date(DatePlus("2026-03-01", day))));
    ASSERT_TRUE(at) << errorOf(at);
    EXPECT_EQ(*at, static_cast<std::int64_t>(t.dayStart[day]));
  }

  // Eight calendar days: from 03-03 on, so the disk text of 03-02 is out.
  auto window = tracelogTimeWindowReader(*f.section, std::chrono::seconds(604800));
  ASSERT_TRUE(window) << errorOf(window);
  // The window runs from the first line of 03-03 to the end of the log, undated lines included:
  // 604800 seconds are seven days, and 03-10 less seven is 03-03.
  EXPECT_EQ(window->Size(), static_cast<std::int64_t>(t.log.Size() - t.dayStart[2]));
  auto counts = countTracelogMessagesContaining(
      *window, {"disk space is below", "disk space remaining", "space left on device", "Not enough memory available"});
  ASSERT_TRUE(counts) << errorOf(counts);
  // A text that is not found keeps its entry with a count of 0. The 03-02 text and the undated one
  // at the top lie before the window, the 03-03 text is inside it, and the memory text counts
  // twice although both are on one line.
  EXPECT_EQ(*counts, (std::map<std::string, std::size_t>{{"disk space is below", 0},
                                                        {"disk space remaining", 1},
                                                        {"space left on device", 0},
                                                        {"Not enough memory available", 2}}));
}

TEST(TracelogWindowTest, LastTimestampOfSmallLogs) {
  // A line counts as dated only when it opens with a number, a space and a real calendar date.
  // Other lines are passed over, so with month 13 on the second line the answer falls back to the
  // first, at offset 0. In the row without a closing line feed, the first line takes 15 bytes with
  // its line feed, hence offset 15.
  struct C {
    std::string name, text, want;  // want: the date, or the error
    std::int64_t offset = 0;
  } cases[] = {
      {"the first line carries the last date", "7 2026-03-10 a\n    undated\n", "2026-03-10", 0},
      {"no closing line feed", "1 2026-03-01 a\n2 2026-03-02 b", "2026-03-02", 15},
      {"month 13 is undated", "1 2026-03-01 a\n2 2026-13-01 b\n", "2026-03-01", 0},
      {"30 February is undated", "1 2026-02-30 a\n", "unable to parse any dates from file"},
      {"a date after other text", "x 12 2026-03-01\nabc 2026-03-01\n", "unable to parse any dates from file"},
      {"empty", "", "unable to parse any dates from file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLog f(c.text);
    auto got = getLastTimestamp(*f.section);
    // Error rows are compared by message and leave the loop here, so their offset field is not
    // used. A row that wants an error but gets a date fails at the date comparison below.
    if (!got) {
      EXPECT_EQ(got.error().What(), c.want);
      continue;
    }
    EXPECT_EQ(FormatDate(got->date), c.want);
    EXPECT_EQ(got->offset, c.offset);
  }
}

TEST(TracelogWindowTest, WindowAfterAnUndatedStart) {
  // Every line within the week: the window starts at the first dated line,
  // so the banner and the undated line before it are not counted.
  OpenLog f("...LOG TRUNCATED TO LAST 10.0 MB...\nspace left on device\n1 2026-03-08 a\n2 2026-03-10 b\n");
  // The window would begin on 2026-03-03, which is earlier than any line here, so its start falls
  // on the line of 03-08.
  auto window = tracelogTimeWindowReader(*f.section, std::chrono::seconds(604800));
  ASSERT_TRUE(window) << errorOf(window);
  auto counts = countTracelogMessagesContaining(*window, {"space left on device"});
  EXPECT_EQ(counts->at("space left on device"), 0u);
  // Without a single date there is no end to count the week back from, so the reader passes on the
  // error instead of returning the whole log.
  OpenLog undated("no dates\nat all\n");
  EXPECT_EQ(errorOf(tracelogTimeWindowReader(*undated.section, std::chrono::seconds(604800))),
            "unable to parse any dates from file");
}

TEST(TracelogWindowTest, Counting) {
  const std::string text = "Low memory during replay";
  std::string longLine(10000, 'x');
  // The text has 24 characters, so it fills bytes 4090 to 4113: six before the 4096 boundary and
  // 18 after it. A counter that looked at each read alone would miss it. Replacing an equal number
  // of characters keeps the line at 10000.
  longLine.replace(4090, text.size(), text);  // across the first 4096-byte read
  struct C {
    std::string name, log;
    std::size_t want;
  } cases[] = {
      {"twice on one line", "1 " + text + " and " + text + "\n", 2},
      {"on two lines", text + "\n" + text, 2},
      {"across a read", longLine + "\n", 1},
      {"cut by a line feed", "Low memory\n during replay\n", 0},
      {"overlapping occurrences count once", "Low memory during replay during replay\n", 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLog f(c.log);
    // The second text occurs in none of the logs and must still come back with 0.
    auto got = countTracelogMessagesContaining(*f.section, {text, "Not enough memory available"});
    ASSERT_TRUE(got) << errorOf(got);
    EXPECT_EQ(*got, (std::map<std::string, std::size_t>{{text, c.want}, {"Not enough memory available", 0}}));
  }
}

// h1 holds the master (3306), a leaf (3307) and a child aggregator (3308);
// h2 a leaf (3306).
const std::string kM = testing::kMasterID, kL = testing::kLeafA1ID, kA = testing::kChildAggID,
                  kL2 = testing::kLeafB1ID;
// Labels as the results print them: host, port, and the start of the node id in parentheses. The
// ports must agree with those given to the nodes in cluster() and in the crash stack test.
const std::string mLabel = "h1:3306 (A1F0C3D2E4)", lLabel = "h1:3307 (B2E1D4C3F5)", aLabel = "h1:3308 (C3D2E5F4A6)",
                  l2Label = "h2:3306 (D4C3F6A5B7)";

// Describes h1 alone, with dravinctl present and three nodes. Tests that need h2 add it
// themselves.
ReportBuilder cluster() {
  ReportBuilder b;
  b.Data("h1", "dravinctlInfo", testing::DravinctlInfoData("/usr/bin/dravinctl"));
  b.Nodes("h1", {{kM, Role::Master, 3306, 0}, {kL, Role::Leaf, 3307, 1}, {kA, Role::Aggregator, 3308, 0}});
  return b;
}

// One node's collected log. An unreadable log has an empty body and a text in err, while an empty
// err with an empty body means a log that was read and held nothing.
struct Tail {
  std::string id;
  std::optional<std::string> body;
  std::string err;
};

// Any id other than kM and kA gets the leaf's port 3307. This does not fit kL2, which listens on
// 3306, so the crash stack test passes its prefixes in directly.
std::string prefixOf(const std::string& id) {
  if (id == kM) return "Master-3306-" + id.substr(0, 10);
  if (id == kA) return "Aggregator-3308-" + id.substr(0, 10);
  return "Leaf-3307-" + id.substr(0, 10);
}

// The data maps each path to a node id and the file entry repeats the path, which ties a body to
// its node. Files are appended but the data is replaced, so call this once per host with all of
// its tails.
ReportBuilder& addTails(ReportBuilder& b, const std::string& host, const std::vector<Tail>& tails) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  auto& c = b.hosts[host]["dravinTracelogs"];
  for (const auto& t : tails) {
    const std::string path = prefixOf(t.id) + "_dravin.log";
    data[path] = t.id;
    c.files.push_back({path, t.body, t.err, "/var/lib/dravin/" + t.id + "/tracelogs/dravin.log"});
  }
  c.data = data;
  return b;
}

ReportBuilder tails(const std::vector<Tail>& ts) {
  auto b = cluster();
  return addTails(b, "h1", ts);
}

// The checkers repeat this text unchanged in their warnings, so the path in it need not match the
// node's.
const std::string kMissing = "open /var/lib/dravin/x/tracelogs/dravin.log: no such file or directory";

TEST(DelayedThreadLaunchesTest, Table) {
  const std::string line = "1 2026-03-10 12:00:00 WARN: Thread 7: took 1500 milliseconds to launch a thread\n";
  auto noDravinctl = tails({{kM, line}});
  // An empty dravinctl path marks h2 as a host without it. The expected results show that h2 is
  // skipped while h1 is still checked.
  noDravinctl.Data("h2", "dravinctlInfo", testing::DravinctlInfoData(""));
  // The note appears once, after the results of all hosts, and only when a launch was detected. An
  // empty tail counts as zero and gives no result here, unlike in failedCodegen, tracelogOOD and
  // tracelogOOM, which need a date and warn.
  testhelp::RunTable("delayedThreadLaunches", {
      {"two on the master, none on the leaf", tails({{kM, line + "2 2026-03-10 quiet\n" + line}, {kL, "1 2026-03-10 a\n"}}),
       {{Status::Failure, "2 delayed thread launches detected on node " + mLabel},
        {Status::Note,
         "Thread creation latencies greater than 1 second are indicative of a host under heavy load or swapping"}}},
      {"empty tails", tails({{kM, ""}, {kL, ""}}), {}},
      {"an unreadable log", tails({{kM, ""}, {kL, "", kMissing}}),
       {{Status::Warning, "dravinTracelogs unavailable on node " + lLabel + ": " + kMissing}}},
      {"a host without dravinctl", noDravinctl,
       {{Status::Failure, "1 delayed thread launches detected on node " + mLabel},
        {Status::SkipHost, "Skipping check on host h2 because dravinctl is not installed"},
        {Status::Note,
         "Thread creation latencies greater than 1 second are indicative of a host under heavy load or swapping"}}},
      {"no trace logs collected", cluster(),
       {{Status::Warning,
         "dravinTracelogs unavailable on host h1: No collector found with ID dravinTracelogs on host h1"}}},
  });
}

TEST(FailedBackgroundThreadAllocationsTest, Table) {
  const std::string line = "1 2026-03-10 ERROR: Failed to allocate ThreadId for background thread\n";
  testhelp::RunTable("failedBackgroundThreadAllocations", {
      {"one, and no closing note", tails({{kL, line}}),
       {{Status::Failure, "1 failed background thread allocations on node " + lLabel}}},
      {"empty tail", tails({{kL, ""}}), {}},
  });
}

// A clock whose calendar time is fixed at noon UTC, so its local date is
// the same in every time zone within twelve hours of UTC.
class NoonClock final : public util::Clock {
 public:
  // Noon on 2026-03-10 is still 03-10 at eleven hours either side of UTC, but is already midnight
  // of 03-11 at UTC+12.
  explicit NoonClock(const std::string& day) : wall_(date(day) + std::chrono::hours(12)) {}
  // Only the calendar time is fixed. Steady time keeps running and sleeps go to the context.
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
  std::chrono::system_clock::time_point WallNow() const override { return wall_; }

 private:
  std::chrono::system_clock::time_point wall_;
};

TEST(FailedCodegenTest, Table) {
  // Declared before the checker so that it outlives it. The checker comes from TracelogCheckers
  // with this clock because one case depends on what today is.
  const NoonClock clock("2026-03-10");
  Checker codegen;
  for (auto& c : TracelogCheckers(clock)) {
    if (c.ID == "failedCodegen") codegen = c;
  }
  // If no checker has the wanted ID, codegen is still the default one with an empty Check, and the
  // test stops here instead of calling it.
  ASSERT_TRUE(codegen.Check);
  // Unpacks the report into a fresh file system for each case, so no files carry over from one to
  // the next. The reader and the file system live until Check has returned.
  auto run = [&](const ReportBuilder& b) {
    util::MemFileSystem fs;
    EXPECT_TRUE(b.Unpack(fs, "/rep"));
    auto r = schema::NewReportReader(fs, "/rep");
    EXPECT_TRUE(r);
    return codegen.Check(**r);
  };
  const std::string fail = "ERROR: Failed to codegen.";
  // Only what follows the last startup counts. The two failures of 03-09 come before it, and the
  // line of 03-10 holds the text twice, which gives 2.
  TracelogText twice;
  twice.Dated("2026-03-09", fail)
      .Dated("2026-03-09", "INFO: Log opened")
      .Dated("2026-03-09", fail)
      .Dated("2026-03-10", "INFO: Log opened")
      .Dated("2026-03-10", fail + " " + fail);
  // The last date is 03-10, so the week starts at 03-03, but no line has that date. The whole tail
  // is then counted, which brings in the failure of 03-01 and gives 3.
  TracelogText noStartup;
  noStartup.Dated("2026-03-01", fail).Dated("2026-03-08", fail).Dated("2026-03-10", fail);
  TracelogText weekAgo;  // 03-03 is seven days before the last line's date
  weekAgo.Dated("2026-03-02", fail).Dated("2026-03-03", fail).Dated("2026-03-10", "INFO: quiet");
  TracelogText undatedEnd;  // today, 03-10, stands in for the missing date
  undatedEnd.Dated("2026-03-02", fail).Dated("2026-03-03", fail).Undated("    #0 in dravind::Frame()");
  // An undated or unparsable last line gives a warning and the count goes on, so such a row
  // expects two results. An empty tail ends with its warning alone.
  struct C {
    std::string name, tail;
    std::vector<Result> want;
  } cases[] = {
      {"Log opened twice", twice.Text(), {{Status::Failure, "2 codegen failures since the last startup for " + mLabel}}},
      {"no startup and no week-ago date", noStartup.Text(),
       {{Status::Failure, "3 codegen failures in last 7 days for " + mLabel}}},
      {"no startup: from the week-ago date on", weekAgo.Text(),
       {{Status::Failure, "1 codegen failures in last 7 days for " + mLabel}}},
      {"a last line without a date takes today", undatedEnd.Text(),
       {{Status::Warning, "unable to find tracelog date for " + mLabel},
        {Status::Failure, "1 codegen failures in last 7 days for " + mLabel}}},
      {"a last line with no calendar date", "1 2026-13-45 " + fail + "\n",
       {{Status::Warning, "error parsing date for " + mLabel + ": parsing time \"2026-13-45\": month out of range"},
        {Status::Failure, "1 codegen failures in last 7 days for " + mLabel}}},
      {"none", "1 2026-03-10 quiet\n", {}},
      {"empty tail", "", {{Status::Warning, "tracelog empty for " + mLabel}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(tails({{kM, c.tail}})), c.want);
  }
  // Kept out of the table because a row there holds only a body and this case needs the error
  // field.
  EXPECT_EQ(run(tails({{kM, "", kMissing}})),
            (std::vector<Result>{{Status::Warning, "dravinTracelogs unavailable on node " + mLabel + ": " + kMissing}}));
}

nlohmann::ordered_json variables(const std::vector<std::pair<std::string, std::optional<std::string>>>& nodes) {
  // (id, max_connection_threads); no value leaves the variable out, "!"
  // followed by a text makes it the node's query error.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [id, value] : nodes) {
    nlohmann::ordered_json r;
    r["DravinID"] = id;
    if (value && value->starts_with("!")) {
      r["Err"] = value->substr(1);
    } else {
      r["columns"] = {"Variable_name", "Value"};
      r["rows"] = nlohmann::ordered_json::array();
      // This row is there for every node whose query worked, so a node without
      // max_connection_threads still has a result with rows and differs from a node with no
      // result.
      r["rows"].push_back({{"Variable_name", "redundancy_level"}, {"Value", "2"}});
      if (value) r["rows"].push_back({{"Variable_name", "max_connection_threads"}, {"Value", *value}});
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(ReadyQueueSaturatedTest, Table) {
  const std::string queued = "1 2026-03-10 WARN: The ready queue has not decreased in 30 seconds\n";
  auto report = [&](const std::vector<std::pair<std::string, std::optional<std::string>>>& vars,
                    const std::vector<Tail>& ts) {
    auto b = tails(ts);
    b.Data("h1", "showVariables", variables(vars));
    return b;
  };
  // The erase that follows removes the properties of the second node, the leaf kL. With no host
  // and port to build a label from, its warning names the bare id.
  auto recordless = report({{kM, "192"}}, {{kM, queued}});
  (*recordless.hosts["h1"]["nodes"].data)[1].erase("Props");
  auto failedNode = report({{kM, "192"}}, {{kM, queued}});
  // This second list of nodes leaves out kA, so the expected results hold nothing for the
  // aggregator.
  failedNode.Nodes("h1", {{kM, Role::Master, 3306, 0}, {kL, Role::Leaf, 3307, 1, "describe-node failed"}});
  const std::string missingVar = "max_connection_threads not found in output of `SHOW VARIABLES`";
  // The variable is judged before the log. A value that is not the recommended one gives a warning
  // and the queue is still counted, as for the leaf at 192. A missing, malformed or failed value
  // ends the node's check, so the queue warnings in those two logs are not reported. The master
  // and the aggregator are expected at 192, the leaf at 8192.
  testhelp::RunTable("readyQueueSaturated", {
      {"a leaf at 192, an aggregator at 8192, warnings on the master",
       report({{kM, "192"}, {kL, "192"}, {kA, "8192"}}, {{kM, queued + queued}, {kL, queued}, {kA, ""}}),
       {{Status::Failure, "2 ready queue warnings found for " + mLabel},
        {Status::Warning, "Value of max_connection_threads 192 doesn't follow the recommended value 8192 for " + lLabel},
        {Status::Failure, "1 ready queue warnings found for " + lLabel},
        {Status::Warning, "Value of max_connection_threads 8192 doesn't follow the recommended value 192 for " + aLabel}}},
      {"no variable, a bad value, no result, a failed query",
       report({{kM, std::nullopt}, {kL, "many"}, {kA, "!Error 2002: cannot connect"}}, {{kM, queued}, {kL, queued}}),
       {{Status::Warning, "max_connection_threads unavailable on node " + mLabel + ": " + missingVar},
        {Status::Warning, "max_connection_threads unavailable on node " + lLabel + ": parsing \"many\": invalid syntax"},
        {Status::Warning, "showVariables unavailable on node " + aLabel + ": Error 2002: cannot connect"}}},
      {"no SHOW VARIABLES of a node, no tail of another, an unreadable one",
       report({{kM, "192"}, {kL, "8192"}}, {{kM, "", kMissing}}),
       {{Status::Warning, "dravinTracelogs unavailable on node " + mLabel + ": " + kMissing},
        {Status::Warning,
         "dravinTracelogs unavailable on node " + lLabel + ": tracelog not found among tracelogs for the given host"},
        {Status::Warning, "showVariables unavailable on node " + aLabel + ": `SHOW VARIABLES` not found for the given host"}}},
      {"a node without a record", recordless,
       {{Status::Failure, "1 ready queue warnings found for " + mLabel},
        {Status::Warning, "nodes unavailable on node " + kL + ": no describe-node record"},
        {Status::Warning, "showVariables unavailable on node " + aLabel + ": `SHOW VARIABLES` not found for the given host"}}},
      {"a node that failed to describe", failedNode,
       {{Status::Failure, "1 ready queue warnings found for " + mLabel},
        {Status::Warning, "nodes unavailable on node " + kL + ": describe-node failed"}}},
      {"no SHOW VARIABLES at all", tails({{kM, queued}}),
       {{Status::Warning, "showVariables unavailable on host h1: No collector found with ID showVariables on host h1"}}},
  });
}

TEST(TracelogOODAndOOMTest, Table) {
  TenDays t;
  const std::string undatedOnly = "    #0 in dravind::Frame()\n";
  // Serves both tables: the dated disk text of 03-08 counts for tracelogOOD, and the memory text
  // of 03-10 for tracelogOOM.
  const std::string inWeek =
      "...LOG TRUNCATED TO LAST 10.0 MB...\nspace left on device\n1 2026-03-08 No space left on device\n"
      "2 2026-03-10 Low memory during replay\n";
  // In the ten-day log only the disk text of 03-03 lies in the window, hence 1. Warnings about a
  // log name the host h1 and not the node's label, so the empty and the undated tail give two
  // equal results.
  testhelp::RunTable("tracelogOOD", {
      {"the ten-day log", tails({{kM, t.log.Text()}}), {{Status::Failure, "1 disk space issues in last 7 days for " + mLabel}}},
      {"undated lines before the window are not counted", tails({{kL, inWeek}}),
       {{Status::Failure, "1 disk space issues in last 7 days for " + lLabel}}},
      {"an empty tail, an undated one and an unreadable one",
       tails({{kM, ""}, {kL, undatedOnly}, {kA, "", kMissing}}),
       {{Status::Warning, "tracelogs unavailable on node h1: unable to parse any dates from file"},
        {Status::Warning, "tracelogs unavailable on node h1: unable to parse any dates from file"},
        {Status::Warning, "tracelogs unavailable on node h1: " + kMissing}}},
      {"no trace logs collected", cluster(),
       {{Status::Warning, "tracelogs unavailable on host h1: No collector found with ID dravinTracelogs on host h1"}}},
  });
  // Here each result names the text it counted, and a text with no hits gives no result: the
  // master's log yields only the first text and the leaf's only the second.
  testhelp::RunTable("tracelogOOM", {
      {"the same text twice on one line counts 2", tails({{kM, t.log.Text()}, {kL, inWeek}}),
       {{Status::Failure, "Found 2 'Not enough memory available' errors in last 7 days for " + mLabel},
        {Status::Failure, "Found 1 'Low memory during replay' errors in last 7 days for " + lLabel}}},
      {"an empty tail", tails({{kM, ""}}),
       {{Status::Warning, "tracelogs unavailable on node h1: unable to parse any dates from file"}}},
  });
}

TEST(DetectCrashStackTracesTest, Table) {
  // Adds one node's stack files under its prefix. With no names the node is still listed in the
  // data but has no files, which is the case of a node that did not crash.
  auto stacks = [](ReportBuilder& b, const std::string& host, const std::string& id, const std::string& prefix,
                   const std::vector<std::string>& names) {
    auto& c = b.hosts[host]["dravinStacks"];
    // Created only on the first call for a host, so that a second node on it adds its entry
    // without wiping the first one's.
    if (!c.data) c.data = nlohmann::ordered_json::object();
    (*c.data)[prefix] = id;
    for (const auto& n : names) c.files.push_back({prefix + "/" + n, "stack\n", "", "/var/lib/dravin/data/" + n});
  };
  auto two = cluster();
  two.Data("h2", "dravinctlInfo", testing::DravinctlInfoData("/usr/bin/dravinctl"));
  two.Nodes("h2", {{kL2, Role::Leaf, 3306, 2}});
  const std::string mp = "Master-3306-A1F0C3D2E4", lp = "Leaf-3306-D4C3F6A5B7";
  stacks(two, "h1", kM, mp, {"2026-03-09_10:00:00.dmp.stack", "2026-03-10_11:00:00.dmp.stack"});
  // The leaf on h1 has no stack files and must add nothing to the results between those of the
  // master and those of h2.
  stacks(two, "h1", kL, "Leaf-3307-B2E1D4C3F5", {});
  stacks(two, "h2", kL2, lp, {"2026-03-10_12:00:00.dmp.stack"});
  auto none = cluster();
  stacks(none, "h1", kM, mp, {});
  auto failed = cluster();
  failed.Error("h1", "dravinStacks", "exec: \"dravinctl\": executable file not found in $PATH");
  // One failure for each stack file, hosts in order, then the three notes once at the end. With no
  // stack files, or with a failed collection, the notes are left out.
  testhelp::RunTable("detectCrashStackTraces", {
      {"two stack files on one node, one on another host", two,
       {{Status::Failure, mp + "/2026-03-09_10:00:00.dmp.stack found on " + mLabel +
                              " (located at: /var/lib/dravin/data/2026-03-09_10:00:00.dmp.stack)"},
        {Status::Failure, mp + "/2026-03-10_11:00:00.dmp.stack found on " + mLabel +
                              " (located at: /var/lib/dravin/data/2026-03-10_11:00:00.dmp.stack)"},
        {Status::Failure, lp + "/2026-03-10_12:00:00.dmp.stack found on " + l2Label +
                              " (located at: /var/lib/dravin/data/2026-03-10_12:00:00.dmp.stack)"},
        {Status::Note, "A dmp.stack file (YYYY-MM-DD_HH:MM:SS.dmp.stack) is generated when dravin crashes."},
        {Status::Note,
         "A dmp.stack file contains the stack trace for dravin at time of crash. The stack trace is useful for "
         "debugging the root cause of the crash."},
        {Status::Note,
         "The presence of a dmp.stack file indicates dravin crashed at the date and time in the dmp.stack file "
         "name."}}},
      {"no stack files", none, {}},
      {"a failed collection", failed,
       {{Status::Warning, "data from DravinStacks collector unavailable on host h1: exec: \"dravinctl\": executable "
                          "file not found in $PATH"}}},
  });
}

TEST(TracelogCheckersTest, CatalogueRows) {
  const auto& index = CheckerIndex();
  for (const char* id : {"delayedThreadLaunches", "detectCrashStackTraces", "failedBackgroundThreadAllocations",
                         "failedCodegen", "readyQueueSaturated", "tracelogOOD", "tracelogOOM"}) {
    SCOPED_TRACE(id);
    // Must stay fatal and come before the lookup below, because at() throws on an id that is not
    // in the index.
    ASSERT_TRUE(index.contains(id));
    EXPECT_FALSE(index.at(id).ValidForPreinstall);
  }
  EXPECT_EQ(index.at("tracelogOOM").Description, "check the count of OOM messages in tracelog");
}

}  // namespace
}  // namespace rigkit::report::checkers
