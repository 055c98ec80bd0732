// The checks before an upgrade, against the dravinctl simulator: what each
// one refuses, what it lets pass, and what it does when the cluster changes
// under it.
#include <gtest/gtest.h>

#include "fakes/dravinctl/world.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/queries/query_world.h"
#include "support/mem_state.h"
#include "upgrade_steps/check_steps.h"
#include "upgrade_steps/step_world.h"
#include "upgrade_steps/upgrade_steps.h"

namespace rigkit::upgrade_steps {
namespace {

using queries::testing::Bg;
namespace sim = rigkit::testing::sim;

// Each test builds a small cluster, bends it with Edit, runs a check and compares the returned
// status and the printed text.
class ChecksTest : public testing::StepWorldTest {
 protected:
  // A master on h1 and two leaves of group 1 on h2, no group 2.
  void OneGroupCluster() {
    for (const char* h : {"h1", "h2"}) AddHost(h);
    // Some tests index into the world, so the order counts: the leaf on 3306 is
    // cluster.members[1], after the master, and the leaf on 3307 is hosts["h2"].nodes[1].
    Add("h1", "Master");
    Add("h2", "Leaf", 3306, 1);
    Add("h2", "Leaf", 3307, 1);
  }
  // Returns a reference into the given world, for use inside the Edit callback that received it.
  // An unknown name fails the test, and the first database is returned because some reference has
  // to be.
  sim::Database& Db(sim::World& w, const std::string& name) {
    for (sim::Database& d : w.cluster.databases) {
      if (d.name == name) return d;
    }
    ADD_FAILURE() << "no database " << name;
    return w.cluster.databases.front();
  }
};

TEST_F(ChecksTest, HealthCheckOfNodesAndGroups) {
  OneGroupCluster();
  struct Case {
    std::string name;
    bool online;
    std::string redundancy;
    std::string error;  // empty: passes
  };
  // Offline, one group at redundancy 1 is enough. In the second case both the redundancy and group
  // 2 are lacking, and the redundancy is what gets reported; the third case raises it to 2, so the
  // check gets as far as the empty group.
  const std::vector<Case> cases = {
      {"offline without group 2", false, "1", ""},
      {"online at redundancy 1", true, "1", "Redundancy_level must be 2 to perform this operation"},
      {"online without group 2", true, "2", "Availability group 2 has no leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit([&](sim::World& w) { w.cluster.redundancy = std::stoll(c.redundancy); });
    StepHealthCheck step;
    step.Online = c.online;
    Status st = Execute(step);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ExpectError(st, c.error);
    }
  }
  EXPECT_NE(Out().find("✓ Nodes are online.\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("✓ Partitions are healthy\n"), std::string::npos) << Out();
}

TEST_F(ChecksTest, HealthCheckRefusesEvenOfflineWhatNoPlanCanRunOn) {
  OneGroupCluster();
  struct Case {
    std::string name;
    std::function<void(sim::World&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"leaf in group 0", [](sim::World& w) { w.cluster.members[1].availabilityGroup = 0; },
       "Invalid availability group 0 for leaf 'h2':3306, expected 1 or 2"},
      {"stopped node", [](sim::World& w) { sim::StopProcess(w.hosts["h2"].nodes[1]); },
       "All nodes must be online, but 'h2':3307 is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the edit, so that the end of the loop can put hosts and members back. Otherwise
    // the second case would still have a leaf in group 0 and could be refused for that.
    auto before = World().Read();
    ASSERT_TRUE(before);
    Edit(c.edit);
    // The snapshot may still hold the cluster of the previous round, so it is cleared between the
    // edit and the step.
    E().Snapshot->ClearCache();
    StepHealthCheck step;
    ExpectError(Execute(step), c.error);
    Edit([&](sim::World& w) {
      w.hosts = before->hosts;
      w.cluster.members = before->cluster.members;
    });
  }
}

TEST_F(ChecksTest, HealthCheckOfPartitions) {
  OneGroupCluster();
  ASSERT_TRUE(World().AddDatabase("db", 2));
  // db_0 stays healthy and db_1 gets one bad value per round, so the check has to read past the
  // first row. An orphan is refused although it is online, an offline partition although it is
  // Primary.
  for (const auto& [role, state, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Orphan", "online", "Partition db_1 is orphan"}, {"Primary", "offline", "Partition db_1 is offline"}}) {
    // Removes the previous round's canned answer, so that the second round is not given the orphan
    // again.
    Edit([&](sim::World& w) { w.sql.clear(); });
    ASSERT_TRUE(World().AddSqlAnswer({.statement = "SHOW CLUSTER STATUS",
                                      .columns = {"Database", "MetadataRole", "State"},
                                      .rows = {{{"Database", "db_0"}, {"MetadataRole", "Primary"}, {"State", "online"}},
                                               {{"Database", "db_1"}, {"MetadataRole", role}, {"State", state}}}}));
    StepHealthCheck step;
    ExpectError(Execute(step), want);
  }
}

TEST_F(ChecksTest, DurabilityComparesOnlyOnAgainstOff) {
  OneGroupCluster();
  struct Case {
    std::vector<std::string> values;  // in the order the nodes are listed (by Dravin ID)
    std::string error;
  };
  // 64m and 128m both count as on and 0 as off, so different sizes pass and three zeros pass. A
  // row has one value for each of the three nodes.
  const std::vector<Case> cases = {
      {{"64m", "128m", "64m"}, ""},
      {{"64m", "64m", "0"}, "Cannot upgrade: found different values '64m' and '0' for transaction_buffer"},
      {{"0", "0", "0"}, ""},
  };
  for (const Case& c : cases) {
    Edit([&](sim::World& w) {
      // The map sorts the nodes by ID across hosts. In the second case the two lowest IDs get 64m
      // and the highest gets 0, hence '64m' comes first in the error. The pointers lead into this
      // world and end with the callback.
      std::map<std::string, sim::Node*> byId;
      for (auto& [name, host] : w.hosts) {
        for (sim::Node& n : host.nodes) byId[n.dravinId] = &n;
      }
      size_t i = 0;
      for (auto& [id, n] : byId) n->variables["transaction_buffer"] = c.values.at(i++);
    });
    StepCheckDurability step;
    Status st = Execute(step);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ExpectError(st, c.error);
    }
  }
}

TEST_F(ChecksTest, CrossClusterReplicationOfUserDatabasesOnly) {
  OneGroupCluster();
  ASSERT_TRUE(World().AddDatabase("cluster", 1));
  ASSERT_TRUE(World().AddDatabase("sales", 1));
  // The database named cluster is passed over although it has a remote name; the same setting on
  // sales is refused below.
  Edit([&](sim::World& w) { Db(w, "cluster").remoteName = "cluster"; });
  StepCheckDR step;
  EXPECT_TRUE(Execute(step));
  Edit([&](sim::World& w) { Db(w, "sales").remoteName = "sales_primary"; });
  ExpectError(Execute(step),
              "Cannot upgrade: database 'sales' is being replicated from another cluster, which is not supported when "
              "upgrading to Dravin 7.0");
}

TEST_F(ChecksTest, PendingRebalance) {
  OneGroupCluster();
  ASSERT_TRUE(World().AddDatabase("gone", 1));
  ASSERT_TRUE(World().AddDatabase("db", 1));
  // "gone" is dropped between the listing and the question about it.
  Edit([&](sim::World& w) { w.drops.push_back({.statement = "EXPLAIN REBALANCE PARTITIONS on `gone`", .database = "gone"}); });
  // The step succeeds although one question failed: error 1049 is printed as a note and the check
  // goes on.
  StepCheckNoRebalance step;
  ASSERT_TRUE(Execute(step));
  EXPECT_NE(Out().find("Failed to explain rebalance for database `gone`. Encountered error "), std::string::npos)
      << Out();
  EXPECT_NE(Out().find("Error 1049: Unknown database 'gone'.  The database might have been dropped concurrently. \n"),
            std::string::npos)
      << Out();

  // Moves that are pending refuse the upgrade, unlike the dropped database above. Two moves give
  // two entries in one list, with ordinals 0 and 1.
  Edit([&](sim::World& w) { Db(w, "db").rebalanceMoves = 2; });
  ExpectError(Execute(step),
              "Pending rebalance operations for database db:\n"
              "[map[Action:COPY PARTITION Ordinal:0 Phase:0 Target_Host:leaf Target_Port:3306] "
              "map[Action:COPY PARTITION Ordinal:1 Phase:1 Target_Host:leaf Target_Port:3306]]");

  // A database that is still there but cannot be explained fails the check.
  Edit([&](sim::World& w) { Db(w, "db").rebalanceMoves = 0; });
  // With the moves back at 0, the canned error is the one reason left to fail. Error 1064 does not
  // mean that the database is gone, so it is returned.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "EXPLAIN REBALANCE PARTITIONS on `db`", .error = "Error 1064: nope"}));
  Status st = Execute(step);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("Error 1064: nope"), std::string::npos) << st.error().What();
  EXPECT_NE(Out().find("Failed to explain rebalance on database `db`. \n"), std::string::npos) << Out();
}

class ColumnstoreTest : public ChecksTest {
 protected:
  // Master on h1; one leaf per group on h2 and h3, paired.
  void SetUp() override {
    ChecksTest::SetUp();
    for (const char* h : {"h1", "h2", "h3"}) AddHost(h);
    Add("h1", "Master");
    // The ID identifies the leaf with the master partitions: it is the key in the limiter, selects
    // the member to edit, and appears cut to ten characters in the disk messages.
    leaf1_ = Add("h2", "Leaf", 3306, 1);
    Add("h3", "Leaf", 3306, 2);
    Edit([](sim::World& w) { w.cluster.redundancy = 2; });
  }
  // The database must have been added before. A table is given once per database but checked once
  // per partition, so one table in 2 partitions means two repair checks.
  void AddTable(const std::string& db, sim::Table t) {
    Edit([&](sim::World& w) { Db(w, db).tables.push_back(t); });
  }
  std::string leaf1_;
};

TEST_F(ColumnstoreTest, PendingRepairsAreGatheredWithTheirCount) {
  ASSERT_TRUE(World().AddDatabase("db", 2));
  AddTable("db", {.name = "t", .columnstore = true, .needsRepair = true});
  // Needs repair too, but is not a columnstore table and must be left out. Table t in 2 partitions
  // accounts for the 2 failed queries; this one would make them 4.
  AddTable("db", {.name = "rowstore", .columnstore = false, .needsRepair = true});
  ConnectionLimiter limiter;
  Status st = CheckMissingBlobs(Bg(), E(), limiter);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  // Either partition may be the one quoted, so the expected text stops before its number.
  EXPECT_TRUE(text.starts_with("EXPLAIN _REPAIR_TABLE failed or found errors for 2 queries. One of the errors was: "
                               "Pending repair options for table `db_"))
      << text;
  EXPECT_EQ(limiter.size(), 1u) << "only the leaf holding the masters is asked";
  EXPECT_TRUE(limiter.contains(leaf1_));
}

TEST_F(ColumnstoreTest, NamesWithBackticksReachTheServerQuoted) {
  ASSERT_TRUE(World().AddDatabase("we`ird", 1));
  AddTable("we`ird", {.name = "t`x", .columnstore = true, .needsRepair = true});
  ConnectionLimiter limiter;
  Status st = CheckMissingBlobs(Bg(), E(), limiter);
  ASSERT_FALSE(st);
  // The message shows the names with their lone backticks, and has no count because one partition
  // gives one failure. In the statement itself a backtick has to be doubled, or the quoted name
  // would end there.
  EXPECT_TRUE(st.error().What().starts_with(
      "EXPLAIN _REPAIR_TABLE failed or found errors: Pending repair options for table `we`ird_0`.`t`x`:"))
      << st.error().What();
  StepCheckNoRebalance rebalance;
  EXPECT_TRUE(Execute(rebalance));
}

TEST_F(ColumnstoreTest, WhatDisappearsWhileBeingCheckedIsNotedAndSkipped) {
  ASSERT_TRUE(World().AddDatabase("db", 2));
  AddTable("db", {.name = "t", .columnstore = true});
  // The table vanishes when the check of `db_0` arrives, after it was listed. It has no pending
  // repair, so the call can succeed only if a vanished table is no failure.
  Edit([&](sim::World& w) { w.drops.push_back({.statement = "EXPLAIN _REPAIR_TABLE `db_0`", .database = "db", .table = "t"}); });
  ConnectionLimiter limiter;
  ASSERT_TRUE(CheckMissingBlobs(Bg(), E(), limiter));
  EXPECT_NE(Out().find("Failed to run EXPLAIN _REPAIR_TABLE for table `db_0`.`t`, might have been dropped or renamed "
                       "concurrently\n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("✓ All columnstore tables are healthy\n"), std::string::npos) << Out();
}

TEST_F(ColumnstoreTest, APartitionDatabaseGoneBeforeItsTablesAreListedIsSkipped) {
  ASSERT_TRUE(World().AddDatabase("db", 1));
  // Marked as needing repair so that the check would fail if it got to this table. Success shows
  // that the partition was left out after its listing failed.
  AddTable("db", {.name = "t", .columnstore = true, .needsRepair = true});
  Edit([&](sim::World& w) { w.drops.push_back({.statement = "SHOW TABLES from `db_0`", .database = "db"}); });
  ConnectionLimiter limiter;
  ASSERT_TRUE(CheckMissingBlobs(Bg(), E(), limiter));
  EXPECT_NE(Out().find("Failed to run SHOW TABLES EXTENDED for database `db_0`; database might have been dropped "
                       "concurrently\n"),
            std::string::npos)
      << Out();
}

TEST_F(ColumnstoreTest, ANodeTheSuiteDoesNotKnowFailsTheDiskCheck) {
  // The canned list holds a single node whose ID matches none in the cluster. The check fails on
  // that, and does not go on to weigh its 100 MB against a need.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "SELECT * FROM INFORMATION_SCHEMA.MV_NODES",
                                    .columns = {"ID", "IP_ADDR", "PORT", "TYPE", "AVAILABLE_DATA_DISK_MB"},
                                    .rows = {{{"ID", "99"}, {"IP_ADDR", "10.0.0.9"}, {"PORT", "3310"},
                                              {"TYPE", "LEAF"}, {"AVAILABLE_DATA_DISK_MB", "100"}}}}));
  ExpectError(CheckDiskSpace(Bg(), E()),
              "while checking disk usage for nodes on information_schema.mv_nodes, found unregistered node "
              "10.0.0.9:3310: Node with id 99 is not registered with the Dravin tools");
}

TEST_F(ColumnstoreTest, AFailedDatabaseListingFailsTheStep) {
  ASSERT_TRUE(World().AddSqlAnswer(
      {.statement = "SELECT * FROM information_schema.DISTRIBUTED_DATABASES", .error = "Error 2013: lost"}));
  StepCheckColumnstore step;
  Status st = Execute(step);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("Error 2013: lost"), std::string::npos) << st.error().What();
}

// With parallelism 100 and 40 partitions on one leaf, the leaf never
// serves more than 8 repair checks at once.
TEST_F(ChecksTest, OneNodeServesAtMostEightRepairChecks) {
  for (const char* h : {"h1", "h2"}) AddHost(h);
  Add("h1", "Master");
  const std::string leaf = Add("h2", "Leaf", 3306, 1);
  ASSERT_TRUE(World().AddDatabase("db", 40));
  Edit([&](sim::World& w) { Db(w, "db").tables.push_back({.name = "t", .columnstore = true}); });
  // The delay keeps several checks in flight together. At eight a time, 40 checks take 5 rounds,
  // so at least 750 ms.
  ASSERT_TRUE(World().AddFault({.subcommand = "query", .match = "EXPLAIN _REPAIR_TABLE", .delayMs = 150}));
  // More than the 40 checks there are, so the limit per node is what holds them back.
  E().Parallelism = 100;
  ConnectionLimiter limiter;
  ASSERT_TRUE(CheckMissingBlobs(Bg(), E(), limiter));
  auto w = World().Read();
  ASSERT_TRUE(w);
  EXPECT_LE(w->maxQueriesInFlight[leaf], kRepairChecksPerNode);
  EXPECT_GT(w->maxQueriesInFlight[leaf], 1) << "the checks never overlapped, so the limit was not shown";
  EXPECT_EQ(w->queriesInFlight[leaf], 0);
}

TEST_F(ColumnstoreTest, DiskSpaceModel) {
  ASSERT_TRUE(World().AddDatabase("db", 2));
  // Databases without partitions cost space as well: e1 and e2 bring the 128 in the sum below to
  // three, while the 512 is counted for the 2 partitions of db.
  ASSERT_TRUE(World().AddDatabase("e1", 0));
  ASSERT_TRUE(World().AddDatabase("e2", 0));
  AddTable("db", {.name = "t", .columnstore = true, .rows = 1'048'576});
  // The leaf holding the masters needs 96 + 3 x 128 + 2 x 512 + 8.001953125.
  Edit([&](sim::World& w) {
    for (sim::Member& m : w.cluster.members) {
      if (m.dravinId == leaf1_) m.availableDiskMB = 1500;
    }
  });
  // The sum is 1512.001953125 MB, so 1500 falls short by 12.001953125, printed as 12.00MB.
  ExpectError(CheckDiskSpace(Bg(), E()),
              "Some nodes don't have enough disk space to safely proceed with the upgrade:\n"
              "  · Node h2:3306 (" + leaf1_.substr(0, 10) + ") needs 12.00MB of additional storage");
  // 1513 exceeds the need by less than 1 MB, so a model asking for one megabyte more would fail
  // here.
  Edit([&](sim::World& w) {
    for (sim::Member& m : w.cluster.members) m.availableDiskMB = 1513;
  });
  EXPECT_TRUE(CheckDiskSpace(Bg(), E()));
  EXPECT_NE(Out().find("✓ There is enough disk space on all the nodes to proceed with the upgrade\n"),
            std::string::npos)
      << Out();
}

// A server that cannot report its free disk leaves the decision to the
// operator: neither --yes nor JSON output accepts, and the default of later
// questions stays what it was.
TEST_F(ColumnstoreTest, DiskSpaceTheServerCannotReportIsTheOperatorsToAccept) {
  ASSERT_TRUE(World().AddDatabase("db", 2));
  // Here -1 means that the size is not reported. One such leaf is enough to raise the question.
  Edit([&](sim::World& w) {
    for (sim::Member& m : w.cluster.members) {
      if (m.dravinId == leaf1_) m.availableDiskMB = -1;
    }
  });
  struct Case {
    std::string name;
    io::output::Format format;
    bool interactive;
    std::string input;
    std::string error;  // empty: accepted
  };
  // The first two cases have nobody to ask and are refused although changes are committed by
  // default. An empty line takes this question's own default, which is no; a yes is accepted in
  // capitals.
  const std::vector<Case> cases = {
      {"--yes", io::output::Format::Human, false, "", "Upgrade cancelled: Changes aborted"},
      {"JSON", io::output::Format::JSON, false, "",
       "Upgrade cancelled: Changes aborted. --json must be used with --yes to skip user prompts and procceed with "
       "changes."},
      {"empty answer", io::output::Format::Human, true, "\n", "Upgrade cancelled: Changes aborted"},
      {"yes in capitals", io::output::Format::Human, true, "YES\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->Clear();
    // The reader holds one case's answer, so each case gets its own manager. It writes to the
    // shared out_, which was emptied above to keep the cases apart.
    auto io = io::NewManager(std::make_shared<io::StringReader>(c.input), out_, std::make_shared<io::BufferWriter>());
    io->SetFormat(c.format);
    io->SetInteractive(c.interactive);
    io->SetCommitChanges(true);
    E().Io = io;
    Status st = CheckDiskSpace(Bg(), E());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ExpectError(st, c.error);
    }
    // The question defaults to no while the manager was set to yes. Asking it must leave the
    // manager's setting alone.
    EXPECT_TRUE(io->GetCommitChanges()) << "the default of later questions changed";
    if (c.format == io::output::Format::Human) {
      // One database with 2 partitions and no tables needs 96 + 128 + 2 x 512 = 1248 MB. The whole
      // need is printed, since no shortfall can be worked out.
      EXPECT_NE(Out().find("This version of Dravin does not support checking the disk usage. Please check the "
                           "following:\n  · Node h2:3306 (" + leaf1_.substr(0, 10) + ") requires 1248.00MB of "
                           "available disk space\n"),
                std::string::npos)
          << Out();
    }
  }
}

// The lockdown of an online upgrade across 7.0 came first and succeeded, so
// a failing health check still ends with the cluster unlocked, and nothing
// else changed.
TEST_F(ChecksTest, AFailedOnlinePlanIsUnlockedAgain) {
  OneGroupCluster();
  Edit([](sim::World& w) { w.cluster.redundancy = 1; });
  auto plan = std::make_shared<UpgradeSteps>();
  plan->online = true;
  auto health = std::make_shared<StepHealthCheck>();
  health->Online = true;
  // The lockdown has to come before the health check, so that there is a finished step to undo
  // when the check fails. The other way round nothing would have been locked.
  plan->preliminarySteps.Append(std::make_shared<StepPrepareForOnlineUpgrade>(), health);
  ASSERT_TRUE(plan->Init(Bg(), E()));
  auto before = World().Read();
  ASSERT_TRUE(before);

  ExpectError(plan->Run(Bg(), E()),
              "The upgrade cannot be started. No operations performed. The last error was: Redundancy_level must be 2 "
              "to perform this operation");
  std::vector<std::string> changes;
  for (const std::string& sql : Statements()) {
    if (sql.find("UPGRADE") != std::string::npos) changes.push_back(sql);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"PREPARE FOR UPGRADE", "UNLOCK UPGRADE FORCE"}));
  auto after = World().Read();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->cluster.upgradePrepared);
  // Comparing the JSON covers every field the cluster serialises, not just the lock flag above.
  EXPECT_EQ(nlohmann::json(after->cluster), nlohmann::json(before->cluster));

  // An unlock that fails tells the operator what to run by hand.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "UNLOCK UPGRADE FORCE", .error = "Error 2013: lost"}));
  // The same plan runs again: the lockdown succeeds, the health check fails, and this time the
  // unlock fails too. That second failure shows in the output, where the server's own error after
  // the colon is left unchecked.
  ASSERT_FALSE(plan->Run(Bg(), E()));
  EXPECT_NE(Out().find("Errors occurred while reverting some upgrade steps:\n  · While undoing operation \"Lockdown "
                       "most DDL and clustering operations to prepare for online upgrade\": Could not unlock cluster "
                       "after upgrade, please run UNLOCK UPGRADE FORCE in the master aggregator: "),
            std::string::npos)
      << Out();
}

}  // namespace
}  // namespace rigkit::upgrade_steps
