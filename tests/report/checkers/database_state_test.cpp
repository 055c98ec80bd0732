/*
 * Runs the database-state checkers over in-memory reports and compares their results with expected
 * lists. A case names a checker and may change the report; run builds a healthy five-host report,
 * applies the change, unpacks it into a memory file system, reads it back and runs the checker
 * found in CheckerIndex. expectCases then compares the results, so their order and exact wording
 * are part of what is tested. The edits made by rows find a node by its position in a collector's
 * array, which ties them to the order in which run lists the nodes.
 */
#include "report/checkers/database_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "report/schema/report_reader.h"
#include "checker_run.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using nlohmann::ordered_json;
using Rows = std::vector<std::map<std::string, std::string>>;

// Labels as the checkers print them: host, port and an ID text in parentheses. They are spelled
// out, not built, so they have to agree with the ports and IDs of the fixture.
const std::string kA = "host-a:3306 (A1F0C3D2E4)";   // the master
const std::string kA1 = "host-a:3307 (B2E1D4C3F5)";  // its leaf
const std::string kB1 = "host-b:3307 (D4C3F6A5B7)";

// Builds one node's entry of a collector's array, with the rows as objects of strings. A row may
// leave out columns that are listed, as the healthy rows below do with Role and Position.
ordered_json record(const std::string& id, std::vector<std::string> columns, const Rows& rows) {
  ordered_json r = {{"DravinID", id}, {"columns", columns}};
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : row) o[k] = v;
    list.push_back(o);
  }
  // A node without rows gets no rows key at all instead of an empty array; MissingClusterDb uses
  // this form for its node with no databases.
  if (!list.empty()) r["rows"] = list;
  return r;
}

// The report with healthy databases on every node of host-a and host-b
// (host-c stores nothing), then the case's own changes.
struct Case {
  const char* name;
  const char* checker;
  // nullptr leaves the healthy report as it is; run tests for that before calling.
  std::function<void(testing::ReportBuilder&)> change;
  // Compared as a whole vector, so the results must stand in the order in which the checker emits
  // them.
  std::vector<Result> want;
};

// Makes a new builder and file system on each call, so one case's edits cannot reach the next.
std::vector<Result> run(const Case& c) {
  auto b = testing::FiveHostReport();
  const std::vector<std::string> dbCols = {"Database", "Role", "State", "Position"};
  // The position in each array matters, since later edits address nodes by index: on host-a 0 is
  // the master and 1 its leaf; on host-b 0 is the child aggregator, 1 and 2 are leaves; on host-c
  // 0 and 1 are leaves.
  b.Data("host-a", "showDatabasesExtended",
         ordered_json::array({record(testing::kMasterID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}}),
                              record(testing::kLeafA1ID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}})}));
  b.Data("host-b", "showDatabasesExtended",
         ordered_json::array({record(testing::kChildAggID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}}),
                              record(testing::kLeafB1ID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}}),
                              record(testing::kLeafB2ID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}})}));
  b.Data("host-c", "showDatabasesExtended",
         ordered_json::array({record(testing::kLeafC1ID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}}),
                              record(testing::kLeafC2ID, dbCols, {{{"Database", "cluster"}, {"State", "online"}}})}));
  const std::vector<std::string> replCols = {"Role", "Database", "Master_URI", "Connected"};
  // An empty list still counts as readable output, so host-b and host-c cause no warning; host-a
  // then gets the master's record in place of its empty list.
  for (const char* h : {"host-a", "host-b", "host-c"}) b.Data(h, "showReplicationStatus", ordered_json::array());
  b.Data("host-a", "showReplicationStatus",
         ordered_json::array({record(testing::kMasterID, replCols,
                                     {{{"Role", "master"}, {"Database", "db1"}, {"Master_URI", "NULL"},
                                       {"Connected", "Yes"}}})}));
  // Must come before Unpack, or the change would be missing from the files that the reader sees.
  if (c.change) c.change(b);
  util::MemFileSystem fs;
  auto dir = b.Unpack(fs, "/rep");
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so compiles
  // only in a function returning void.
  EXPECT_TRUE(dir);
  auto r = schema::NewReportReader(fs, "/rep");
  EXPECT_TRUE(r);
  // The first star unwraps what NewReportReader returned, the second the pointer to the reader.
  return CheckerIndex().at(c.checker).Check(**r);
}

// Gives one line per result, tag then message, so that a failed comparison prints a readable
// difference.
std::string show(const std::vector<Result>& rs) {
  std::string out;
  for (const auto& r : rs) out += std::string(r.Tag()) + " " + r.Msg + "\n";
  return out;
}

void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c);
    EXPECT_EQ(show(got), show(c.want));
    // Compares the Result values themselves, whatever Tag makes of their status.
    EXPECT_EQ(got, c.want);
  }
}

// Sets one node's rows of a collector on a host, keeping the other nodes.
std::function<void(testing::ReportBuilder&)> rows(const std::string& host, const char* collector, int node,
                                                  std::vector<std::string> columns, Rows rs) {
  // Captures by copy, because the edit is run after this call has returned. For collector just the
  // pointer is copied, not the text, so pass a string literal.
  return [=](testing::ReportBuilder& b) {
    auto data = *b.hosts[host][collector].data;
    // The ID is taken from the entry being replaced, so node must be the index of a record that is
    // already there.
    data[node] = record(data[node]["DravinID"], columns, rs);
    b.Data(host, collector, data);
  };
}

// The hosts without dravinctl data: the fixture's host-d and host-e.
const std::string unreadD =
    "showDatabasesExtended unavailable on host host-d: No collector found with ID showDatabasesExtended on host "
    "host-d";
// These texts name the host twice: once in the wording around the error, once in the reader's own
// error after the colon.
const std::string unreadE =
    "showDatabasesExtended unavailable on host host-e: No collector found with ID showDatabasesExtended on host "
    "host-e";

// Column lists for the records that cases build themselves, equal to the ones in run.
const std::vector<std::string> kRepl = {"Role", "Database", "Master_URI", "Connected"};
const std::vector<std::string> kDbs = {"Database", "Role", "State", "Position"};

// Results follow the walk over the hosts: a finding appears where its host is reached, and host-d
// and host-e close the list because they lack the collector.
TEST(DatabaseStateCheckers, DisconnectedReplicationSlaves) {
  expectCases({
      {"healthy", "disconnectedReplicationSlaves", nullptr,
       {{Status::Warning,
         "showReplicationStatus unavailable on host host-d: No collector found with ID showReplicationStatus on host "
         "host-d"},
        {Status::Warning, "showReplicationStatus unavailable on host host-e: No collector found with ID "
                          "showReplicationStatus on host host-e"}}},
      {"counted and not", "disconnectedReplicationSlaves",
       [](testing::ReportBuilder& b) {
         // Four rows, two reports: db_1 and db_4 count, because a slave role goes with Connected
         // equal to "no" in either letter case. The value of db_2 ends in a space and is not
         // trimmed into a match, and db_3 is a master.
         b.Data("host-b", "showReplicationStatus",
                ordered_json::array({record(testing::kLeafB1ID, kRepl,
                                            {{{"Role", "async slave"}, {"Database", "db_1"}, {"Connected", "No"}},
                                             {{"Role", "sync slave"}, {"Database", "db_2"}, {"Connected", "No "}},
                                             {{"Role", "master"}, {"Database", "db_3"}, {"Connected", "no"}},
                                             {{"Role", "sync slave"}, {"Database", "db_4"}, {"Connected", "no"}}})}));
       },
       {{Status::Failure, "async slave for db_1 is disconnected on " + kB1},
        {Status::Failure, "sync slave for db_4 is disconnected on " + kB1},
        {Status::Warning,
         "showReplicationStatus unavailable on host host-d: No collector found with ID showReplicationStatus on host "
         "host-d"},
        {Status::Warning, "showReplicationStatus unavailable on host host-e: No collector found with ID "
                          "showReplicationStatus on host host-e"}}},
      {"an unreadable host goes on to the next one", "disconnectedReplicationSlaves",
       [](testing::ReportBuilder& b) {
         // Without the collector host-a yields a Warning, and the check must still reach host-b.
         b.Remove("host-a", "showReplicationStatus");
         // An Err key in place of columns and rows stands for a statement that failed on that
         // node. The failure found on the other leaf of the same host must still be reported.
         b.Data("host-b", "showReplicationStatus",
                ordered_json::array({record(testing::kLeafB1ID, kRepl,
                                            {{{"Role", "async slave"}, {"Database", "db_1"}, {"Connected", "no"}}}),
                                     ordered_json{{"DravinID", testing::kLeafB2ID}, {"Err", "lost"}}}));
       },
       {{Status::Warning,
         "showReplicationStatus unavailable on host host-a: No collector found with ID showReplicationStatus on host "
         "host-a"},
        {Status::Failure, "async slave for db_1 is disconnected on " + kB1},
        {Status::Warning, "showReplicationStatus unavailable on node host-b:3308 (E5B4A7C6D8): lost"},
        {Status::Warning,
         "showReplicationStatus unavailable on host host-d: No collector found with ID showReplicationStatus on host "
         "host-d"},
        {Status::Warning, "showReplicationStatus unavailable on host host-e: No collector found with ID "
                          "showReplicationStatus on host host-e"}}},
  });
}

// Copies of a partition can be judged only after the last host, so duplicate findings follow the
// unreadable-host warnings, while a bad role is reported during the walk and comes before them.
TEST(DatabaseStateCheckers, DuplicatePartitionDatabase) {
  // Puts one set of rows on the leaf of host-a and the other on the first leaf of host-b, index 1
  // in both arrays, so a database named in both has copies on two hosts.
  auto withRows = [](Rows a1, Rows b1) {
    return [=](testing::ReportBuilder& b) {
      rows("host-a", "showDatabasesExtended", 1, kDbs, a1)(b);
      rows("host-b", "showDatabasesExtended", 1, kDbs, b1)(b);
    };
  };
  // The healthy rows have no Role and still cause no failure, because cluster is not a partition
  // name; _5 and db_5x are left alone for the same reason. For sales_2020, an async and a sync
  // slave add up to two slave copies. For db_4, the plain role slave is rejected and not counted,
  // which leaves one async copy and hence no duplicate.
  expectCases({
      {"healthy", "duplicatePartitionDatabase", nullptr,
       {{Status::Warning, unreadD}, {Status::Warning, unreadE}}},
      {"two masters of db_3", "duplicatePartitionDatabase",
       withRows({{{"Database", "db_3"}, {"Role", "master"}, {"State", "online"}, {"Position", "0:10"}}},
                {{{"Database", "db_3"}, {"Role", "master"}, {"State", "online"}, {"Position", "0:12"}},
                 {{"Database", "sales_2020"}, {"Role", "async slave"}, {"State", "x"}, {"Position", "1"}},
                 {{"Database", "_5"}, {"Role", "weird"}},
                 {{"Database", "db_5x"}, {"Role", "weird"}}}),
       {{Status::Warning, unreadD},
        {Status::Warning, unreadE},
        {Status::Failure, "duplicate master partitions found for db_3"},
        {Status::Note, "the duplicate partitions for db_3\non " + kA1 + " at position 0:10 with state 'online'\non " +
                           kB1 + " at position 0:12 with state 'online'"}}},
      {"async and sync slaves are both slaves; a bad role fails", "duplicatePartitionDatabase",
       withRows({{{"Database", "sales_2020"}, {"Role", "async slave"}, {"State", "replicating"}, {"Position", "1"}},
                 {{"Database", "db_7"}, {"State", "online"}}},
                {{{"Database", "sales_2020"}, {"Role", "sync slave"}, {"State", "replicating"}, {"Position", "2"}}}),
       {{Status::Failure, "the database db_7 has a role '' on node " + kA1 + " which is not a 'master' or a 'slave'"},
        {Status::Warning, unreadD},
        {Status::Warning, unreadE},
        {Status::Failure, "duplicate slave partitions found for sales_2020"},
        {Status::Note, "the duplicate partitions for sales_2020\non " + kA1 +
                           " at position 1 with state 'replicating'\non " + kB1 +
                           " at position 2 with state 'replicating'"}}},
      {"a bare slave is a bad role, not a copy", "duplicatePartitionDatabase",
       withRows({{{"Database", "db_4"}, {"Role", "slave"}, {"State", "replicating"}, {"Position", "1"}}},
                {{{"Database", "db_4"}, {"Role", "async slave"}, {"State", "replicating"}, {"Position", "2"}}}),
       {{Status::Failure, "the database db_4 has a role 'slave' on node " + kA1 + " which is not a 'master' or a 'slave'"},
        {Status::Warning, unreadD},
        {Status::Warning, unreadE}}},
  });
  // A partition name is some text, an underscore and digits up to the end. The text may hold
  // underscores itself, as in a_b_1, but may not be empty, as in _5.
  EXPECT_TRUE(IsPartitionDatabase("sales_2020"));
  EXPECT_TRUE(IsPartitionDatabase("a_b_1"));
  EXPECT_FALSE(IsPartitionDatabase("_5"));
  EXPECT_FALSE(IsPartitionDatabase("db_5x"));
}

// Checkers that first ask whether dravinctl is installed give these two results for host-d and
// host-e, where the others give the unread warnings. Host-d is known to lack it and is skipped; on
// host-e the question itself cannot be answered, which is a Failure.
const Result kGateD{Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"};
const Result kGateE{Status::Failure,
                    "Failed to detect whether dravinctl is install on host host-e: No collector found with ID "
                    "dravinctlInfo on host host-e"};

TEST(DatabaseStateCheckers, MissingClusterDb) {
  expectCases({
      {"healthy", "missingClusterDb", nullptr, {kGateD, kGateE}},
      {"no rows, and a database named Cluster", "missingClusterDb",
       [](testing::ReportBuilder& b) {
         // Index 0 is the master. A record with no rows must read as a missing database and not as
         // an unreadable node.
         rows("host-a", "showDatabasesExtended", 0, kDbs, {})(b);
         // The name is compared with its letter case, so Cluster does not stand in for cluster.
         rows("host-b", "showDatabasesExtended", 1, kDbs, {{{"Database", "Cluster"}}})(b);
       },
       {{Status::Failure, "internal database 'cluster' does not exist on node " + kA},
        {Status::Failure, "internal database 'cluster' does not exist on node " + kB1},
        kGateD,
        kGateE}},
  });
}

TEST(DatabaseStateCheckers, PendingDatabases) {
  auto b2 = [](testing::ReportBuilder& b) {
    // The %s must come out unchanged, so a database name may not be used as a format string on its
    // way into a message.
    rows("host-a", "showDatabasesExtended", 1, kDbs, {{{"Database", "d%s"}, {"State", "pending"}}})(b);
    // The trailing space keeps the state of other from matching, so d%s is the only database
    // reported.
    rows("host-b", "showDatabasesExtended", 1, kDbs,
         {{{"Database", "d%s"}, {"State", "pending"}}, {{"Database", "other"}, {"State", "pending "}}})(b);
    // Read after the rows edit above; otherwise writing the whole array back would undo the new
    // rows at index 1.
    auto data = *b.hosts["host-b"]["showDatabasesExtended"].data;
    data[2] = ordered_json{{"DravinID", testing::kLeafB2ID}, {"Err", "gone"}};
    b.Data("host-b", "showDatabasesExtended", data);
  };
  // One Warning gathers both nodes for d%s and stands last, since the list is complete only after
  // the walk. The failed node is named by its bare ID here, not by its label as in
  // disconnectedReplicationSlaves.
  expectCases({
      {"healthy", "pendingDatabases", nullptr, {{Status::Warning, unreadD}, {Status::Warning, unreadE}}},
      {"pending on two nodes; a failed node by its ID", "pendingDatabases", b2,
       {{Status::Warning, std::string("showDatabasesExtended unavailable on node ") + testing::kLeafB2ID + ": gone"},
        {Status::Warning, unreadD},
        {Status::Warning, unreadE},
        {Status::Warning, "database d%s has state 'pending' on the following nodes:\n" + kA1 + "\n" + kB1}}},
  });
}

TEST(DatabaseStateCheckers, ReplicationPausedAndUnrecoverable) {
  auto failedNode = [](testing::ReportBuilder& b) {
    auto data = *b.hosts["host-b"]["showDatabasesExtended"].data;
    data[2] = ordered_json{{"DravinID", testing::kLeafB2ID}, {"Err", "gone"}};
    b.Data("host-b", "showDatabasesExtended", data);
  };
  // Gives db%d the state on two hosts and x on one, so the expected notes show both a joined node
  // list and a single node.
  auto inState = [=](const char* state) {
    return [=](testing::ReportBuilder& b) {
      rows("host-a", "showDatabasesExtended", 1, kDbs,
           {{{"Database", "cluster"}}, {{"Database", "db%d"}, {"State", state}}})(b);
      rows("host-c", "showDatabasesExtended", 0, kDbs,
           {{{"Database", "cluster"}}, {{"Database", "db%d"}, {"State", state}}, {{"Database", "x"}, {"State", state}}})(b);
      failedNode(b);
    };
  };
  const std::string kC1 = "host-c:3306 (F6A5B8D7E9)";
  const Result link{Status::Note, testhelp::DocLink("database-states")};
  // The same edits drive both checkers, which differ in how they name a failed node: by label for
  // the paused state, by ID for the unrecoverable one. The state is matched with its letter case,
  // so Replication Paused adds no Failure. When databases do match, a headline Failure comes
  // first, then a Note per database with its nodes, then the link.
  expectCases({
      // The gate's Failure alone still earns the link.
      {"healthy", "replicationPausedDatabases", nullptr, {kGateD, kGateE, link}},
      {"paused on two hosts; a failed node by its label", "replicationPausedDatabases", inState("replication paused"),
       {{Status::Warning, "showDatabasesExtended unavailable on node host-b:3308 (E5B4A7C6D8): gone"},
        kGateD,
        kGateE,
        {Status::Failure, "databases in 'replication paused' state present in cluster"},
        {Status::Note, "database 'db%d' has state 'replication paused' on node(s) " + kA1 + ", " + kC1},
        {Status::Note, "database 'x' has state 'replication paused' on node(s) " + kC1},
        link}},
      {"another state is not paused", "replicationPausedDatabases", inState("Replication Paused"),
       {{Status::Warning, "showDatabasesExtended unavailable on node host-b:3308 (E5B4A7C6D8): gone"}, kGateD, kGateE,
        link}},
      {"healthy", "unrecoverableDatabases", nullptr, {kGateD, kGateE, link}},
      {"unrecoverable; a failed node by its ID", "unrecoverableDatabases", inState("unrecoverable"),
       {{Status::Warning, std::string("showDatabasesExtended unavailable on node ") + testing::kLeafB2ID + ": gone"},
        kGateD,
        kGateE,
        {Status::Failure, "databases in 'unrecoverable' state present in cluster"},
        {Status::Note, "database 'db%d' has state 'unrecoverable' on node(s) " + kA1 + ", " + kC1},
        {Status::Note, "database 'x' has state 'unrecoverable' on node(s) " + kC1},
        link}},
  });
}

TEST(DatabaseStateCheckers, SecondaryDatabases) {
  // In the report from run, the master's record is the only one that host-a has for this
  // collector, hence index 0.
  auto masterRows = [](Rows rs) { return rows("host-a", "showReplicationStatus", 0, kRepl, rs); };
  const Result link{Status::Warning,
                    "For details about secondary databases see " + testhelp::DocLink("secondary-databases")};
  // The text NULL means no source, while an empty or missing Master_URI counts as a secondary with
  // an empty source. The gate results of host-d and host-e are absent once a single master is
  // found, yet they are returned along with the Failure when there are two.
  expectCases({
      {"only NULL sources", "secondaryDatabases", nullptr, {}},
      {"a source, an empty one and a missing one", "secondaryDatabases",
       masterRows({{{"Database", "sec1"}, {"Master_URI", "10.0.0.9:3306/db1"}},
                   {{"Database", "sec2"}, {"Master_URI", ""}},
                   {{"Database", "sec3"}},
                   {{"Database", "db1"}, {"Master_URI", "NULL"}}}),
       {{Status::Warning, "Secondary database 'sec1' is replicating from '10.0.0.9:3306/db1'"},
        {Status::Warning, "Secondary database 'sec2' is replicating from ''"},
        {Status::Warning, "Secondary database 'sec3' is replicating from ''"},
        link}},
      {"a secondary on another node of the master's host", "secondaryDatabases",
       [](testing::ReportBuilder& b) {
         // Adds a leaf beside the master's own record. Its source is ignored although it shares
         // the master's host, so rows count by node and not by host.
         auto data = *b.hosts["host-a"]["showReplicationStatus"].data;
         data.push_back(record(testing::kLeafA1ID, kRepl, {{{"Database", "sec1"}, {"Master_URI", "10.0.0.9:3306/x"}}}));
         b.Data("host-a", "showReplicationStatus", data);
         b.Data("host-b", "showReplicationStatus",
                ordered_json::array({record(testing::kChildAggID, kRepl,
                                            {{{"Database", "sec2"}, {"Master_URI", "10.0.0.9:3306/x"}}})}));
       },
       {}},
      {"the master's statement failed", "secondaryDatabases",
       [](testing::ReportBuilder& b) {
         // The host is readable and the master's entry failed, so the warning names the node; in
         // the next case the whole collector fails and the warning names the host.
         b.Data("host-a", "showReplicationStatus",
                ordered_json::array({ordered_json{{"DravinID", testing::kMasterID}, {"Err", "timeout"}}}));
       },
       {{Status::Warning, "showReplicationStatus unavailable on node " + kA + ": timeout"}}},
      {"the master's host unreadable", "secondaryDatabases",
       [](testing::ReportBuilder& b) { b.Error("host-a", "showReplicationStatus", "dravinctl failed"); },
       {{Status::Warning, "showReplicationStatus unavailable on host host-a: dravinctl failed"}}},
      {"no hosts", "secondaryDatabases",
       [](testing::ReportBuilder& b) { b.hosts.clear(); },
       {{Status::Skip, "Skipping check because report contains no master aggregator"}}},
      {"two masters", "secondaryDatabases",
       [](testing::ReportBuilder& b) {
         // Makes the first leaf of host-c a second master, next to the fixture's own on host-a.
         b.Nodes("host-c", {{testing::kLeafC1ID, dravin::role::Role::Master, 3306, 0}});
       },
       {kGateD, kGateE, {Status::Failure, std::string("report contains more than one master aggregator: nodes ") +
                                      testing::kMasterID + ", " + testing::kLeafC1ID}}},
  });
}

// secondaryDatabases is left out because it answers a report without hosts with a Skip, as its own
// test shows. The paused and unrecoverable checkers give no link here, since no host is there to
// cause a Failure.
TEST(DatabaseStateCheckers, NoHostsNoResults) {
  for (const char* id : {"disconnectedReplicationSlaves", "duplicatePartitionDatabase", "missingClusterDb",
                         "pendingDatabases", "replicationPausedDatabases", "unrecoverableDatabases"}) {
    expectCases({{id, id, [](testing::ReportBuilder& b) { b.hosts.clear(); }, {}}});
  }
}

}  // namespace
}  // namespace rigkit::report::checkers
