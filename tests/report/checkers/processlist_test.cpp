/*
 * Feeds stored process lists of a five-host cluster to the checkers for blocked, long-running,
 * queued, ALTER or TRUNCATE, backup and unkillable queries, and pins the text and order of what
 * they report. report() puts a case's rows on the master and harmless rows elsewhere, with one
 * leaf that always fails to answer. Because of that leaf and of two hosts without data, even an
 * idle cluster has findings; gated() and the tail of the long-running test add them to each
 * expectation. PrintProcessListRow is tested first, since the other tests use it to build their
 * expected texts.
 */
#include "report/checkers/processlist.h"

#include <gtest/gtest.h>

#include "checker_run.h"
#include "report/checkers/helpers/rows.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::PrintProcessListRow;
using helpers::Row;
using nlohmann::ordered_json;
using testhelp::Case;
using testhelp::RunTable;

// The master's label, in the form host:port (ID). Rows that a case passes to report() as onMaster
// must be reported under this name.
const std::string kA = "host-a:3306 (A1F0C3D2E4)";
const std::string kA1 = "host-a:3307 (B2E1D4C3F5)";
const std::string kB1 = "host-b:3307 (D4C3F6A5B7)";
// The gate treats two states differently: host-d is known to lack dravinctl and is skipped,
// whereas host-e has no dravinctlInfo at all and yields a Failure.
const Result kGateD{Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"};
const Result kGateE{Status::Failure,
                    "Failed to detect whether dravinctl is install on host host-e: No collector found with ID "
                    "dravinctlInfo on host host-e"};
// Takes the place of the gate findings in the checker that has no gate: there the hosts are tried
// and found to have no process list.
const Result kUnreadD{Status::Warning,
                      "informationSchemaProcesslist unavailable on host host-d: No collector found with ID "
                      "informationSchemaProcesslist on host host-d"};
const Result kUnreadE{Status::Warning,
                      "informationSchemaProcesslist unavailable on host host-e: No collector found with ID "
                      "informationSchemaProcesslist on host host-e"};

// Builds one node's stored answer from its rows, keyed by DravinID as the collector's records are.
ordered_json record(const std::string& id, const std::vector<Row>& rows) {
  ordered_json r = {{"DravinID", id}, {"columns", ordered_json::array()}};
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : row) {
      r["columns"].push_back(k);
      o[k] = v;
    }
    list.push_back(o);
  }
  // With no rows the key is left out and not stored as an empty list. The checkers must read such
  // a record as an idle node and not as an error, which the "idle" cases and host-c's first leaf
  // rely on.
  if (!list.empty()) r["rows"] = list;
  return r;
}

// The five-host report with an idle processlist on every node of host-a,
// host-b and host-c; the master's rows are the case's, and host-b's first
// leaf gets `onB1` when given.
testing::ReportBuilder report(const std::vector<Row>& onMaster, const std::vector<Row>& onB1 = {}) {
  // Only the collector's data is replaced for host-a, host-b and host-c. host-d and host-e get
  // none, which gives the gate and "unavailable" findings expected throughout.
  auto b = testing::FiveHostReport();
  // Chosen to stay under each checker's rule: it does not wait, sleep or hold locks, has run for 0
  // seconds, and its text names no ALTER, TRUNCATE or BACKUP.
  const Row idle = {{"COMMAND", "Query"}, {"STATE", "executing"}, {"TIME", "0"}, {"INFO", "SELECT 1"}};
  b.Data("host-a", "informationSchemaProcesslist",
         ordered_json::array({record(testing::kMasterID, onMaster), record(testing::kLeafA1ID, {idle})}));
  // An empty onB1 means the idle row, so a case cannot ask for a first leaf without rows. The
  // second leaf's error holds "%d" to show that stored text reaches the finding unformatted.
  b.Data("host-b", "informationSchemaProcesslist",
         ordered_json::array({record(testing::kChildAggID, {idle}), record(testing::kLeafB1ID, onB1.empty() ? std::vector<Row>{idle} : onB1),
                              ordered_json{{"DravinID", testing::kLeafB2ID}, {"Err", "lost %d"}}}));
  b.Data("host-c", "informationSchemaProcesslist",
         ordered_json::array({record(testing::kLeafC1ID, {}), record(testing::kLeafC2ID, {idle})}));
  return b;
}

// Expected in every table below that uses report(), since the failed record is part of each such
// report.
const Result kLostB2{Status::Warning, "informationSchemaProcesslist unavailable on node host-b:3308 (E5B4A7C6D8): lost %d"};

// The findings of a gated checker around the master's own.
std::vector<Result> gated(std::vector<Result> fromMaster, std::vector<Result> after = {}) {
  // The order follows the hosts: the master on host-a, the lost leaf on host-b, then host-d and
  // host-e. `after` holds what a checker adds once all hosts are read. A finding for host-b's
  // first leaf made while reading would belong before the lost leaf, and this function has no
  // place for it.
  std::vector<Result> out = std::move(fromMaster);
  out.push_back(kLostB2);
  out.push_back(kGateD);
  out.push_back(kGateE);
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// A missing column is printed with an empty value, so an empty row still gives fourteen lines, the
// last without a line end. Long INFO text is not cut, "%s" stays as it is, and a column outside
// the fixed list, here RPC_INFO, is left out.
TEST(PrintProcessListRow, FourteenColumnsInOrder) {
  EXPECT_EQ(PrintProcessListRow({}),
            "  · COMMAND: \n  · DB: \n  · EPOCH: \n  · HOST: \n  · ID: \n  · INFO: \n  · LWPID: \n"
            "  · PARTITION_LOCKS_HELD: \n  · PLAN_ID: \n  · ROW_LOCKS_HELD: \n  · STATE: \n  · TIME: \n"
            "  · TRANSACTION_STATE: \n  · USER: ");
  Row row = {{"COMMAND", "Query"}, {"DB", "db1"}, {"EPOCH", "7"}, {"HOST", "10.0.0.1:5000"}, {"ID", "42"},
             {"INFO", std::string(300, 'x') + " 100%s"}, {"LWPID", "9"}, {"PARTITION_LOCKS_HELD", "1"},
             {"PLAN_ID", "3"}, {"ROW_LOCKS_HELD", "2"}, {"STATE", "executing"}, {"TIME", "5"},
             {"TRANSACTION_STATE", "open"}, {"USER", "root"}, {"RPC_INFO", "not printed"}};
  EXPECT_EQ(PrintProcessListRow(row),
            "  · COMMAND: Query\n  · DB: db1\n  · EPOCH: 7\n  · HOST: 10.0.0.1:5000\n  · ID: 42\n  · INFO: " +
                std::string(300, 'x') +
                " 100%s\n  · LWPID: 9\n  · PARTITION_LOCKS_HELD: 1\n  · PLAN_ID: 3\n  · ROW_LOCKS_HELD: 2\n"
                "  · STATE: executing\n  · TIME: 5\n  · TRANSACTION_STATE: open\n  · USER: root");
}

// The expected texts for rows on the master; both put the printed row on the line after the
// heading.
std::string blocked(const Row& row) { return "Blocked query present on node " + kA + "\n" + PrintProcessListRow(row); }
std::string sleeping(const Row& row) {
  return "Sleeping thread with open transaction present on " + kA + "\n" + PrintProcessListRow(row);
}

// Two rules are applied to each row. A waiting row is blocked unless its TIME is the exact text
// "0". A sleeping one is reported when it has an open transaction, at least one partition or row
// lock, and more than 10 seconds.
TEST(ProcesslistCheckers, BlockedQueries) {
  auto waiting = [](const char* time) { return Row{{"STATE", "Waiting for lock"}, {"TIME", time}}; };
  // The arguments run command, transaction state, partition locks, row locks, time. All are text,
  // so a swapped pair would compile and quietly change the case.
  auto sleeper = [](const char* cmd, const char* tx, const char* p, const char* r, const char* t) {
    return Row{{"COMMAND", cmd}, {"TRANSACTION_STATE", tx}, {"PARTITION_LOCKS_HELD", p}, {"ROW_LOCKS_HELD", r},
               {"TIME", t}};
  };
  // "00" and the empty text are both reported, which shows that TIME is compared as text here and
  // not as a number.
  const Row w00 = waiting("00"), wEmpty = waiting(""), s11 = sleeper("Sleep", "Open", "0", "1", "11");
  // Both figures have twenty digits and pass the 64-bit range. Each gives an "expected ...
  // integer" Failure and is then used at the limit, so the time still exceeds 10 and the row lock
  // of 1 makes the row a sleeper with locks as well.
  const Row huge = sleeper("sleep", "open", "-99999999999999999999", "1", "99999999999999999999");
  // Meets both rules at once, with a partition lock in place of a row lock, to fix the order of
  // the two findings.
  const Row both = {{"COMMAND", "Sleep"}, {"TRANSACTION_STATE", "open"}, {"STATE", "waiting"}, {"TIME", "12"},
                    {"PARTITION_LOCKS_HELD", "2"}, {"ROW_LOCKS_HELD", "0"}};
  // For the row whose three counters do not parse, only the three parse Failures are expected and
  // no sleeping finding. The leading blank in " 12" is enough to make it no integer.
  RunTable("blockedQueries",
           {
               {"idle", report({}), gated({})},
               {"TIME 0 is not blocked; 00 and empty are", report({waiting("0"), w00, wEmpty}),
                gated({{Status::Failure, blocked(w00)}, {Status::Failure, blocked(wEmpty)}})},
               {"a sleeper with a row lock at 10 and 11 seconds, any case",
                report({sleeper("Sleep", "Open", "0", "1", "10"), s11, sleeper("Query", "open", "5", "5", "99")}),
                gated({{Status::Failure, sleeping(s11)}})},
               {"three counters that are not numbers",
                report({sleeper("sleep", "open", "x", "1.5", " 12")}),
                gated({{Status::Failure, "expected 'PARTITION_LOCKS_HELD' to be an integer got x"},
                       {Status::Failure, "expected 'ROW_LOCKS_HELD' to be an integer got 1.5"},
                       {Status::Failure, "expected 'TIME' to be an integer got  12"}})},
               {"beyond the 64-bit range counts as the limit", report({huge}),
                gated({{Status::Failure, "expected 'PARTITION_LOCKS_HELD' to be an integer got -99999999999999999999"},
                       {Status::Failure, "expected 'TIME' to be an integer got 99999999999999999999"},
                       {Status::Failure, sleeping(huge)}})},
               {"blocked first, then sleeping", report({both}),
                gated({{Status::Failure, blocked(both)}, {Status::Failure, sleeping(both)}})},
           });
}

TEST(ProcesslistCheckers, LongRunningQueries) {
  auto query = [](const char* cmd, const char* state, const char* time) {
    return Row{{"COMMAND", cmd}, {"STATE", state}, {"TIME", time}, {"INFO", "SELECT SLEEP(9999)"}};
  };
  const Row r600_5 = query("Query", "executing", "600.5"), lowerSleep = query("sleep", "executing", "700");
  // Each long query gives two findings, a Warning that names the node and a Note with the row.
  auto found = [](const std::string& node, const Row& row) {
    return std::vector<Result>{{Status::Warning, "Long running query found on node " + node},
                               {Status::Note, PrintProcessListRow(row)}};
  };
  auto concat = [](std::vector<std::vector<Result>> parts) {
    std::vector<Result> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // No gate: the hosts without data are unreadable, not skipped.
  const std::vector<Result> tail = {kLostB2, kUnreadD, kUnreadE};
  // The total comes last, after the unreadable nodes and hosts, and only when it is above zero. A
  // row whose TIME cannot be read is named by its index in the node's list, counting from 0, and
  // is not part of the total: one bad row and one of 600.5 seconds give 1.
  RunTable("longRunningQueries",
           {
               {"idle", report({}), tail},
               {"600 is not long; 600.5 is; the case of sleep and executing matters",
                report({query("Query", "executing", "600"), r600_5, lowerSleep, query("Sleep", "executing", "700"),
                        query("Query", "Executing", "700"), query("DRAVIN REPLICATION THREAD", "executing", "9000")}),
                concat({found(kA, r600_5), found(kA, lowerSleep), tail,
                        {{Status::Warning, "2 long running queries detected"}}})},
               {"an unparsable TIME names the row's index", report({query("Query", "executing", "soon")}, {r600_5}),
                concat({{{Status::Warning, "can not parse the query runtime for processlist entry 0 on node " + kA}},
                        found(kB1, r600_5), tail, {{Status::Warning, "1 long running queries detected"}}})},
               {"nan and inf are no runtime", report({query("Query", "executing", "nan"), query("Query", "executing", "inf")}),
                concat({{{Status::Warning, "can not parse the query runtime for processlist entry 0 on node " + kA},
                         {Status::Warning, "can not parse the query runtime for processlist entry 1 on node " + kA}},
                        tail})},
           });
}

// These four checkers sit behind the gate and match text within a column in any letter case. They
// differ in when they report: some at the row, others once all hosts are read.
TEST(ProcesslistCheckers, QueuedAlterBackupUnkillable) {
  const Row queued = {{"STATE", "in QUEUED state"}};
  // "alternative" contains "alter", so this harmless SELECT is reported too; the case fixes that
  // the match is on a plain substring.
  const Row alternative = {{"INFO", "SELECT 'alternative'"}}, truncate = {{"INFO", "Truncate t"}};
  const Row backup1 = {{"INFO", "BACKUP DATABASE db1 TO S3 'b/p' CREDENTIALS '<masked>'"}, {"TIME", "3"}};
  const Row backup2 = {{"INFO", "backup database db2 to '/b'"}};
  // One second above the bound of 60, written in capitals; the row at exactly 60 in the table
  // below must not be reported.
  const Row killed61 = {{"STATE", "KILLED"}, {"TIME", "61"}}, aborted = {{"STATE", "aborted"}, {"TIME", "1000"}};
  const std::string alter = "Running ALTER TABLE or TRUNCATE TABLE found on node ";
  RunTable("queuedQueries", {
                                {"idle", report({}), gated({})},
                                {"queued in any case", report({queued}),
                                 gated({{Status::Warning,
                                         "Queued query present on node " + kA + "\n" + PrintProcessListRow(queued)}})},
                            });
  // The two Notes follow the last host and appear once, however many rows matched. The idle case
  // has none, so they depend on a match.
  RunTable("runningAlterOrTruncate",
           {
               {"idle", report({}), gated({})},
               {"substring matches; the Notes come once at the end", report({alternative, truncate}),
                gated({{Status::Warning, alter + kA + "\n" + PrintProcessListRow(alternative)},
                       {Status::Warning, alter + kA + "\n" + PrintProcessListRow(truncate)}},
                      {{Status::Note, "A running ALTER TABLE or TRUNCATE TABLE takes the global operations lock."},
                       {Status::Note,
                        "A running ALTER TABLE or TRUNCATE TABLE blocks other clustering operations (e.g., ADD/REMOVE "
                        "LEAF, ATTACH/DETACH LEAF, REBALANCE PARTITIONS, ATTACH PARTITION, DROP PARTITION, ALTER "
                        "TABLE etc)."}})},
           });
  // Matches are gathered for each node and reported after the gate findings, hence the empty first
  // list. The rows of one node share a Failure with a blank line between them, and the SELECT
  // between the two backups is left out. The second node gets a Failure of its own.
  RunTable("runningBackup",
           {
               {"idle", report({}), gated({})},
               {"two rows in one Failure, Notes first", report({backup1, {{"INFO", "SELECT 1"}}, backup2}, {backup2}),
                gated({}, {{Status::Note,
                            "A running backup takes the global operations lock, which blocks other clustering "
                            "operations. It does not block failover"},
                           {Status::Note, "For more details see " + testhelp::DocLink("running-backup")},
                           {Status::Failure, "Active backup present on node " + kA + "\n" +
                                                 PrintProcessListRow(backup1) + "\n\n" + PrintProcessListRow(backup2)},
                           {Status::Failure, "Active backup present on node " + kB1 + "\n" +
                                                 PrintProcessListRow(backup2)}})},
           });
  const std::string unkillable = "Killed or aborted query present on node " + kA + "\n";
  // The bound is strict: 60 seconds pass and 61 fail. A TIME such as "1m" yields only the parse
  // Failure, because the age of the query stays unknown.
  RunTable("unkillableQueries",
           {
               {"idle", report({}), gated({})},
               {"61 and older; 60 is not", report({{{"STATE", "killed"}, {"TIME", "60"}}, killed61, aborted}),
                gated({{Status::Failure, unkillable + PrintProcessListRow(killed61)},
                       {Status::Failure, unkillable + PrintProcessListRow(aborted)}})},
               {"a TIME that is no number", report({{{"STATE", "killed"}, {"TIME", "1m"}}}),
                gated({{Status::Failure, "expected 'TIME' to be an integer got 1m"}})},
           });
}

}  // namespace
}  // namespace rigkit::report::checkers
