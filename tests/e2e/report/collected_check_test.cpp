/*
 * Builds a simulated three-host cluster, injects three faults, collects a report archive from it
 * and runs check on that archive. The world must be complete before collect runs, because check is
 * given only the archive. One table of checker names and verdicts supplies both the list of checks
 * to run and the result lines expected back, so the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "e2e/report/report_lab.h"
#include "fakes/dravinctl/world.h"

namespace rigkit::e2e::report {
namespace {

// The cluster checkers of check, and what each finds in the collected
// report of a healthy cluster with three faults.
const std::vector<std::pair<std::string, std::string>> kCheckers = {
    {"blockedQueries", "PASS"},
    {"disconnectedReplicationSlaves", "PASS"},
    {"duplicatePartitionDatabase", "PASS"},
    {"explainRebalancePartitionsChecker", "PASS"},
    {"leafAverageRoundtripLatency", "PASS"},
    {"leafPairs", "PASS"},
    {"leavesNotOnline", "FAIL"},
    {"longRunningQueries", "WARN"},
    {"missingClusterDb", "PASS"},
    {"offlineAggregators", "PASS"},
    {"orphanDatabases", "PASS"},
    {"orphanTables", "PASS"},
    {"pendingDatabases", "WARN"},
    {"queuedQueries", "PASS"},
    {"replicationPausedDatabases", "PASS"},
    {"runningAlterOrTruncate", "PASS"},
    {"runningBackup", "PASS"},
    {"secondaryDatabases", "PASS"},
    {"unkillableQueries", "PASS"},
    {"unmappedMasterPartitions", "PASS"},
    {"unrecoverableDatabases", "PASS"},
    {"userDatabaseRedundancy", "PASS"},
};

// A healthy cluster over three loopback hosts, one group of leaves per
// host: a `cluster` database on every node, a replica for every partition,
// normal latencies. Then three faults: host3's first leaf offline in SHOW
// LEAVES while its node answers SQL, database db2 pending, and a query
// running for 15 minutes on host1's leaf.
TEST(CollectedReportCheck, FindsTheThreeFaultsAndNothingElse) {
  auto made = ReportLab::Create();
  ASSERT_TRUE(made) << made.error().What();
  ReportLab& lab = **made;
  auto& world = lab.World();
  for (int port : {3306, 3307, 3308}) {
    auto id = world.AddNode("host3", {.role = "Leaf", .port = port, .availabilityGroup = 2,
                                      .memberHost = lab.Hostname(2)});
    ASSERT_TRUE(id) << id.error().What();
  }
  ASSERT_TRUE(world.AddDatabase("cluster", 0));
  ASSERT_TRUE(world.AddDatabase("db1", 6));
  ASSERT_TRUE(world.AddDatabase("db2", 3));
  const std::string host3 = lab.Hostname(2);
  // All edits go through one Update call, made after the nodes and databases exist, since the
  // loops below only change entries that are already there.
  ASSERT_TRUE(world.Update([&](testing::sim::World& w) -> Status {
    w.cluster.redundancy = 2;
    for (auto& m : w.cluster.members) {
      // Host3's leaves were added in group 2, so moving host2's to group 1 leaves each host with a
      // group of its own.
      if (m.role == "Leaf" && m.simHost == "host2") m.availabilityGroup = 1;
      if (m.role == "Leaf" && m.simHost == "host3" && m.port == 3306) m.state = "offline";
      m.latencyMs = m.port == 3308 ? "0.6" : "0.4";
    }
    for (auto& d : w.cluster.databases) {
      // The cluster database keeps its own table list; db1 and db2 each get a single table t1.
      if (d.name != "cluster") d.tables = {{"t1", false, 10, false}};
      if (d.name == "db2") d.state = "pending";
    }
    for (auto& n : w.hosts["host1"].nodes) {
      if (n.port != 3307) continue;
      // TIME is in seconds, so 900 is the 15 minutes. No open transaction and no locks held keep
      // this query from also tripping the checkers expected to pass, such as unkillableQueries.
      n.rows["PROCESSLIST"] = {{{"ID", "31"}, {"USER", "app"}, {"COMMAND", "Query"}, {"STATE", "executing"},
                                {"TIME", "900"}, {"INFO", "SELECT COUNT(*) FROM t1 JOIN t1 AS b"},
                                {"TRANSACTION_STATE", "none"}, {"ROW_LOCKS_HELD", "0"},
                                {"PARTITION_LOCKS_HELD", "0"}}};
    }
    return Ok();
  }));

  const std::string archive = lab.Home().Work() + "/collected.tar.gz";
  // These collectors have to cover what the listed checkers read; the search for "unavailable" at
  // the end would show a gap.
  auto collected = lab.Report({"collect", "--only",
                               "nodes,dravinctlInfo,clusterTopology,showVariables,showPartitions,"
                               "explainOrphanDatabases,explainRebalancePartitions,informationSchemaTables,"
                               "showDatabasesExtended,showReplicationStatus,informationSchemaProcesslist",
                               "-o", archive});
  ASSERT_EQ(collected.code, 0) << collected.out << collected.err;

  std::string only;
  // The comma goes before every name but the first, giving
  // "blockedQueries,disconnectedReplicationSlaves,...".
  for (const auto& [id, _] : kCheckers) only += (only.empty() ? "" : ",") + id;
  auto r = lab.Report({"check", "--only", only, "-i", archive});
  EXPECT_EQ(r.code, 1) << r.err;
  for (const auto& [id, tag] : kCheckers) {
    // Name and dots together fill 46 columns: leafPairs has 9 letters and so gets 37 dots. A name
    // longer than 46 would wrap the unsigned subtraction.
    const std::string dots(46 - id.size(), '.');
    EXPECT_NE(r.out.find(id + " " + dots + " [" + tag + "]\n"), std::string::npos) << id << "\n" << r.out;
  }
  // The message carries the lab's hostname for the third host, not the simulator's name "host3".
  EXPECT_NE(r.out.find(fmt::format("FAIL leaf node on host {} and port 3306 is offline\n", host3)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARN database db2 has state 'pending' on the following nodes:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("WARN Long running query found on node {}:3307 (", lab.Hostname(0))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARN 1 long running queries detected\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unavailable"), std::string::npos) << r.out;
  // The counts add up to the 22 rows of the table. Comparing the whole of stderr also proves that
  // nothing else was written there.
  EXPECT_EQ(r.err, "Some checks failed: 1 FAIL, 2 WARN, 19 PASS\n") << r.out;
}

}  // namespace
}  // namespace rigkit::e2e::report
