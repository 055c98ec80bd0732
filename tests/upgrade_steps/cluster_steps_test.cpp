// The configuration, snapshot and recovery steps against the dravinctl
// simulator: the variables changed and put back, the snapshot retries, the
// replication question, and the waits and warnings at the end of a plan.
#include <gtest/gtest.h>

#include <atomic>

#include "rigkit/cluster/snapshot.h"
#include "rigkit/queries/reads.h"
#include "support/stepped_clock.h"
#include "upgrade_steps/cluster_steps.h"
#include "upgrade_steps/step_world.h"
#include "util/clock.h"

namespace rigkit::upgrade_steps {
namespace {

using io::output::Format;
using queries::testing::Bg;
namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;

using rigkit::testing::SteppedClock;

// Serves both as the injected error and as part of the expected text. It names partition db:0,
// which belongs to neither database of the retry test, so the error is recognised without matching
// the database.
constexpr const char* kNoMaster =
    "Error 1772: Partition db:0 has no master instance. Find offline leaf nodes by running SHOW LEAVES and bring them "
    "back online";

// Runs the steps on the standard cluster, whose node IDs are kept in c_ for asking nodes directly
// and for checking which node a command was sent to.
class ClusterStepsTest : public testing::StepWorldTest {
 protected:
  void SetUp() override {
    StepWorldTest::SetUp();
    c_ = MakeStandardCluster();
    // These starting values tell two kinds of undo apart: the delay goes back to the 120 found
    // here, while the two switches end up ON although they start OFF.
    SetVariable("attach_rebalance_delay_seconds", "120");
    SetVariable("auto_attach", "OFF");
    SetVariable("leaf_failure_detection", "OFF");
  }
  // The variable as every node answers it.
  void ExpectEverywhere(const std::string& name, const std::string& value) {
    // Asks four nodes: the master, the child and one leaf on each of h2 and h3. A variable that
    // cannot be read ends this helper, but not the test that called it.
    for (const auto& [host, id] : std::vector<std::pair<std::string, std::string>>{
             {"h1", c_.master}, {"h1", c_.child}, {"h2", c_.leaf1a}, {"h3", c_.leaf2b}}) {
      auto got = queries::GetVariableAsString(Bg(), Connector(host, id), name);
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, value) << name << " on " << host;
    }
  }
  // Replaces whatever databases the world had; an empty list leaves none.
  void Databases(const std::vector<std::string>& names) {
    Edit([](sim::World& w) { w.cluster.databases.clear(); });
    for (const std::string& n : names) ASSERT_TRUE(World().AddDatabase(n, 2));
  }
  // Matches SNAPSHOT and SYNC_SNAPSHOT alike, in the order they were sent. The list covers the
  // whole test so far, so a later part has to compare with an earlier count.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (const std::string& s : Statements()) {
      if (s.find("SNAPSHOT") != std::string::npos) out.push_back(s);
    }
    return out;
  }
  queries::testing::StandardCluster c_;
};

TEST_F(ClusterStepsTest, ARollingRestartChangesTwoVariablesAndPutsThemBack) {
  Operator(Format::Human);
  StepUpdateConfig step;
  step.AutoAttach = "OFF";
  step.AttachRebalanceDelaySeconds = "86400";
  EXPECT_EQ(step.Description()->Render(), "Set auto_attach to OFF\nSet attach_rebalance_delay_seconds to 86400");
  ASSERT_TRUE(Execute(step));
  EXPECT_NE(Out().find("Updating node configuration:\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("✓ Set attach_rebalance_delay_seconds to 86400\n"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("leaf_failure_detection"), std::string::npos) << Out();
  ExpectEverywhere("attach_rebalance_delay_seconds", "86400");
  // Every change goes to the master's node, cluster-wide.
  for (const std::string& call : CallsOf("update-config")) {
    EXPECT_NE(call.find("--dravin-id " + c_.master), std::string::npos) << call;
    EXPECT_NE(call.find("--set-global"), std::string::npos) << call;
  }
  // One call per variable, not per node, because --set-global spreads the value. auto_attach was
  // OFF already and is still set, which makes the count 2.
  EXPECT_EQ(CallsOf("update-config").size(), 2u);

  // Undo has to run on the object that was executed, since that object knows the earlier delay of
  // 120. leaf_failure_detection is turned ON as well, although this step never set it.
  ASSERT_TRUE(step.Undo(Bg(), E()));
  ExpectEverywhere("attach_rebalance_delay_seconds", "120");
  ExpectEverywhere("auto_attach", "ON");
  ExpectEverywhere("leaf_failure_detection", "ON");
}

TEST_F(ClusterStepsTest, AnOfflinePlanLeavesTheRebalanceDelayAlone) {
  Operator(Format::Human);
  StepUpdateConfig step;
  step.LeafFailureDetection = "OFF";
  ASSERT_TRUE(Execute(step));
  // Changed between Execute and Undo to see whether Undo writes the delay. It stays 77, because a
  // delay that was not set is not put back; auto_attach was not set either, yet is turned ON.
  SetVariable("attach_rebalance_delay_seconds", "77");
  ASSERT_TRUE(step.Undo(Bg(), E()));
  ExpectEverywhere("attach_rebalance_delay_seconds", "77");
  ExpectEverywhere("auto_attach", "ON");
  ExpectEverywhere("leaf_failure_detection", "ON");
}

TEST_F(ClusterStepsTest, AVariableThatCannotBeSetIsReportedWhenFailuresAreIgnored) {
  ASSERT_TRUE(World().AddFault({.subcommand = "update-config", .match = "leaf_failure_detection",
                                .stderrText = "read-only file system", .exitCode = 1}));
  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore);
    Operator(Format::Human);
    StepUpdateConfig step;
    step.AutoAttach = "OFF";
    step.LeafFailureDetection = "OFF";
    step.AttachRebalanceDelaySeconds = "86400";
    step.IgnoreFailure = ignore;
    Status st = Execute(step);
    EXPECT_EQ(st.has_value(), ignore);
    // When failures are ignored the step reports the one variable and still sets the delay. The
    // delay is not checked in the strict round, where it is 86400 already from the round before.
    if (ignore) {
      EXPECT_NE(Out().find("✘ Could not set leaf_failure_detection: "), std::string::npos) << Out();
      EXPECT_NE(Out().find("read-only file system"), std::string::npos) << Out();
      ExpectEverywhere("attach_rebalance_delay_seconds", "86400");
    }
    ExpectEverywhere("auto_attach", "OFF");
  }
}

TEST_F(ClusterStepsTest, SnapshotsOfEveryDatabase) {
  Databases({"a", "b`c"});
  Operator(Format::Human);
  StepSnapshotDatabases step;
  EXPECT_EQ(step.Name(), "Take snapshots of all databases");
  ASSERT_TRUE(Execute(step));
  // Each database is snapshotted and waited for before the next one starts. The backtick in b`c is
  // doubled inside the quoted name.
  EXPECT_EQ(Snapshots(),
            (std::vector<std::string>{"SNAPSHOT DATABASE `a`", "SYNC_SNAPSHOT DATABASE `a`",
                                      "SNAPSHOT DATABASE `b``c`", "SYNC_SNAPSHOT DATABASE `b``c`"}));
  EXPECT_NE(Out().find("✓ Snapshots completed\n"), std::string::npos) << Out();

  Databases({});
  Operator(Format::Human);
  const size_t before = Snapshots().size();
  // Without databases the step sends nothing and still reports completion. That line is now the
  // whole output.
  ASSERT_TRUE(Execute(step));
  EXPECT_EQ(Snapshots().size(), before);
  EXPECT_EQ(Out(), "✓ Snapshots completed\n");
}

// Whether `text` holds `head` and, after it, `tail`: the error texts the
// steps quote carry the dravinctl command line in between.
bool HasLine(const std::string& text, const std::string& head, const std::string& tail) {
  // The search for the tail starts behind the head, so the two cannot overlap, but it may end on a
  // later line. With both empty the answer is true.
  const size_t at = text.find(head);
  return at != std::string::npos && text.find(tail, at + head.size()) != std::string::npos;
}

TEST_F(ClusterStepsTest, SnapshotFailuresAreRetriedSkippedOrFatal) {
  struct Case {
    std::string name;
    std::string statement;  // that fails
    std::string error;
    // How often the statement fails before it works; -1 means every time.
    int64_t times;
    std::string wantHead, wantTail;  // the step's error; empty: succeeds
    std::string shownHead, shownTail;  // a progress line
    size_t snapshotStatements;
    std::chrono::seconds paused;
  };
  const std::string unknown = "Error 1049: Unknown database 'a'";
  const std::string aborted =
      "Error 2273: Snapshot for database a was aborted because of concurrent database drop or failover.";
  // Has the same number, 1049, as a dropped database but is retried, so the number alone does not
  // decide between skipping and retrying.
  const std::string leafError = "Error 1049: Leaf Error (h2:3306): Unknown database";
  const std::string fatal = "Failed to perform SNAPSHOT DATABASE `a`. Encountered error ";
  const std::string retrying = "SNAPSHOT DATABASE `a` encountered error ";
  // The numbers follow from a pause of 5 seconds after each failure that is retried. Five failures
  // in a row give 5 statements and 25s, the fifth being followed by a pause too; two failures and
  // a success give 3 statements and 10s. While waiting, just the SYNC_SNAPSHOT is repeated, so the
  // snapshot count stays 1 even when 25s pass.
  const std::vector<Case> cases = {
      {"no master instance, five times", "SNAPSHOT DATABASE `a`", kNoMaster, -1, fatal,
       std::string(kNoMaster) + ".", retrying, std::string(kNoMaster) + ". Retrying in 5 seconds.", 5, 25s},
      {"aborted twice", "SNAPSHOT DATABASE `a`", aborted, 2, "", "", retrying, aborted + "  Retrying in 5 seconds.",
       3, 10s},
      {"dropped", "SNAPSHOT DATABASE `a`", unknown, -1, "", "", retrying,
       unknown + ", likely due to concurrent drop database. Continuing with upgrade.", 1, 0s},
      {"something else", "SNAPSHOT DATABASE `a`", "Error 1: boom", -1, fatal, "Error 1: boom.", "", "", 1, 0s},
      {"leaf error while waiting", "SYNC_SNAPSHOT DATABASE `a`", leafError, 1, "", "",
       "waiting for SNAPSHOT DATABASE `a` encountered error ", leafError + ". Retrying in 5 seconds.", 1, 5s},
      {"no master while waiting", "SYNC_SNAPSHOT DATABASE `a`", kNoMaster, -1,
       "Failed to perform wait for SNAPSHOT DATABASE `a`. Encountered error ", std::string(kNoMaster) + ".", "", "", 1,
       25s},
      {"something else while waiting", "SYNC_SNAPSHOT DATABASE `a`", "Error 1: boom", -1,
       "Failed to wait for SNAPSHOT DATABASE `a` to finish. Encountered error ", "Error 1: boom", "", "", 1, 0s},
      {"dropped while waiting", "SYNC_SNAPSHOT DATABASE `a`", unknown, -1, "", "",
       "waiting for SNAPSHOT DATABASE `a` encountered error ",
       unknown + ", likely due to concurrent drop database. Continuing with upgrade.", 1, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Databases({"a", "b"});
    // An answer with times -1 would otherwise go on failing in the next case.
    Edit([](sim::World& w) { w.sql.clear(); });
    ASSERT_TRUE(World().AddSqlAnswer({.statement = c.statement, .error = c.error, .times = c.times}));
    Operator(Format::Human);
    // A new clock starts at zero and moves with the pauses, so its reading at the end is the total
    // time paused.
    auto clock = std::make_shared<SteppedClock>();
    const Context ctx = WithClock(Bg(), clock);
    // The statements of earlier cases are still counted, so the checks below use the difference.
    const size_t before = CountOf("SNAPSHOT DATABASE `a`");
    const size_t syncsBefore = CountOf("SYNC_SNAPSHOT DATABASE `a`");
    StepSnapshotDatabases step;
    WarningTracker warnings;
    Status st = step.Execute(ctx, E(), warnings);
    if (c.wantHead.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      // Database b meets no error, so each of its snapshots is followed by a wait.
      EXPECT_EQ(CountOf("SNAPSHOT DATABASE `b`"), CountOf("SYNC_SNAPSHOT DATABASE `b`"));
      // Works in both directions: after a dropped database no wait may be sent, and in the other
      // cases that succeed at least one must be.
      EXPECT_EQ(c.name == "dropped", CountOf("SYNC_SNAPSHOT DATABASE `a`") == syncsBefore);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(HasLine(st.error().What(), c.wantHead, c.wantTail)) << st.error().What();
      EXPECT_TRUE(st.error().What().ends_with(c.wantTail)) << st.error().What();
    }
    if (!c.shownHead.empty()) {
      EXPECT_TRUE(HasLine(Out(), c.shownHead, c.shownTail)) << Out();
    }
    EXPECT_EQ(CountOf("SNAPSHOT DATABASE `a`") - before, c.snapshotStatements);
    EXPECT_EQ(clock->Now().time_since_epoch(), std::chrono::nanoseconds(c.paused));
  }
}

TEST_F(ClusterStepsTest, TheSnapshotAfterTheUpgradeOnlyWarns) {
  Databases({"a"});
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "SNAPSHOT DATABASE `a`", .error = "Error 1: boom"}));
  Operator(Format::Human);
  // The flag turns the step's failure into a warning, so Execute succeeds. This error is not one
  // that is retried, so no stepped clock is needed.
  StepSnapshotDatabases step(true);
  WarningTracker warnings;
  ASSERT_TRUE(Execute(step, warnings));
  const std::string text = warnings.Render("W");
  EXPECT_TRUE(HasLine(text, "  · failed to perform databases snapshot: Failed to perform SNAPSHOT DATABASE `a`. "
                            "Encountered error ",
                      "Error 1: boom."))
      << text;
}

TEST_F(ClusterStepsTest, TheReplicationQuestion) {
  // One database without synchronous replication is enough to bring up the question.
  Edit([](sim::World& w) { w.cluster.databases[0].sync = false; });
  struct Case {
    std::string name;
    Format format;
    bool interactive;
    std::string answer;
    bool skipped;
  };
  // Yes is the default, also where nobody can answer, and means that nothing is written. Just the
  // explicit no leads to commands.
  for (const Case& c : std::vector<Case>{{"--yes", Format::Human, false, "", false},
                                         {"JSON", Format::JSON, false, "", false},
                                         {"answered yes", Format::Human, true, "y\n", false},
                                         {"answered no", Format::Human, true, "n\n", true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = CallsOf("update-config").size();
    Operator(c.format, c.interactive, c.answer);
    StepUpgradeDatabasesToSyncReplication step;
    ASSERT_TRUE(Execute(step));
    if (c.format == Format::Human) {
      EXPECT_NE(Out().find("Do you want upgraded databases to use synchronous replication (default and strongly "
                           "recommended)? This choice only affects existing databases; newly created databases in "
                           "Dravin 7.0 use synchronous replication. For more information on replication, see " +
                           SyncReplicationDocURL() + " [Y/n]: "),
                std::string::npos)
          << Out();
    }
    // Cuts off the calls of earlier cases, so that the count below covers this one.
    auto calls = CallsOf("update-config");
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    if (!c.skipped) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 6u);  // one per node
    for (const std::string& call : calls) {
      EXPECT_NE(call.find("--key upgrade_skip_sync_repl_step --value on"), std::string::npos) << call;
      // The setting goes into the configuration of each node by a call of its own, unlike the
      // variables of StepUpdateConfig, which are spread from the master.
      EXPECT_EQ(call.find("--set-global"), std::string::npos) << call;
    }
    auto w = World().Read();
    ASSERT_TRUE(w);
    for (const auto& [name, host] : w->hosts) {
      for (const sim::Node& n : host.nodes) EXPECT_EQ(n.config.at("upgrade_skip_sync_repl_step"), "on");
    }
  }

  // Every database synchronous already: nothing to ask.
  Edit([](sim::World& w) { w.cluster.databases[0].sync = true; });
  // The operator could be asked but has no answer ready. The empty output shows that the question
  // was not put.
  Operator(Format::Human, true, "");
  StepUpgradeDatabasesToSyncReplication step;
  ASSERT_TRUE(Execute(step));
  EXPECT_EQ(Out(), "");
}

TEST_F(ClusterStepsTest, UpgradeVariablesOnceAndOnlyWarns) {
  Operator(Format::Human);
  StepUpgradeVariables step;
  WarningTracker warnings;
  ASSERT_TRUE(Execute(step, warnings));
  // The second run finds the variables upgraded and sends nothing, so the count stays at 1.
  ASSERT_TRUE(Execute(step, warnings));
  EXPECT_EQ(CountOf("UPGRADE VARIABLES"), 1u);
  EXPECT_FALSE(warnings.HasWarnings());

  Edit([](sim::World& w) { w.cluster.variablesUpgraded = false; });
  // The simulated failure comes before the statement is sent, so the count is still 1. The step
  // succeeds all the same and leaves the manual command in the output and the warnings.
  Wrench({"fail-upgrade-variables"});
  ASSERT_TRUE(Execute(step, warnings));
  EXPECT_EQ(CountOf("UPGRADE VARIABLES"), 1u);
  EXPECT_NE(Out().find("Could not upgrade variables: Simulating failure\nRun UPGRADE VARIABLES manually on the master "
                       "aggregator.\n"),
            std::string::npos)
      << Out();
  EXPECT_EQ(warnings.Render("W"), "W\n  · UPGRADE VARIABLES failed, it needs to be manually run on the Master "
                                  "Aggregator. The error was: Simulating failure");
}

TEST_F(ClusterStepsTest, WaitingForTheUpgradeOfReplication) {
  Operator(Format::Human);
  StepWaitForRecovery step;
  step.ForReplLog = true;
  ASSERT_TRUE(Execute(step));
  EXPECT_EQ(CountOf("WAIT FOR UPGRADE"), 1u);
  // Again the statement is not sent, but here the failure is returned as an error and not kept as
  // a warning.
  Wrench({"fail-wait-for-upgrade"});
  ExpectError(Execute(step),
              "Could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR UPGRADE` manually on the "
              "Master Aggregator. The last error was: Simulating failure");
  EXPECT_EQ(CountOf("WAIT FOR UPGRADE"), 1u);
}

// Partitions that keep recovering: the wait gives up after a day, or after
// 20 minutes with the shorter time-outs, on a clock where both pass fast.
TEST_F(ClusterStepsTest, WaitingForPartitionsToRecover) {
  Operator(Format::Human);
  StepWaitForRecovery step;
  ASSERT_TRUE(Execute(step));

  Edit([](sim::World& w) {
    for (sim::Member& m : w.cluster.members) {
      // More polls than the test can make, so the leaves do not recover before the time-out.
      if (m.role == "Leaf") m.recoveryPolls = 1'000'000'000;
    }
  });
  for (bool shorter : {false, true}) {
    SCOPED_TRACE(shorter);
    Operator(Format::Human);
    if (shorter) Wrench({"shorter-timeouts"});
    // The factor is 86,400,000 ms / 1500 ms = 57,600. A day on this clock takes 1.5 seconds of
    // real time, and 20 minutes take about 21 ms.
    auto clock = util::NewFastClock(static_cast<double>(86400s / 1500ms));
    const auto start = clock->Now();
    WarningTracker warnings;
    ExpectError(step.Execute(WithClock(Bg(), clock), E(), warnings),
                "timeout while waiting for state to become 'true'");
    const auto waited = clock->Now() - start;
    EXPECT_NE(Out().find("✘ Cluster did not come back online\n"), std::string::npos) << Out();
    if (shorter) {
      // The upper bound is wide because one real millisecond is almost a minute on this clock. It
      // is enough to tell the short time-out from the long one.
      EXPECT_GE(waited, 1200s);
      EXPECT_LT(waited, 86400s);
    } else {
      EXPECT_GE(waited, 86400s);
    }
  }
}

TEST_F(ClusterStepsTest, RebalanceFailuresBecomeOneWarning) {
  Databases({"a", "b", "c"});
  Operator(Format::Human);
  StepRebalancePartitions step;
  WarningTracker warnings;
  ASSERT_TRUE(Execute(step, warnings));
  EXPECT_EQ(StatementsStarting("REBALANCE"),
            (std::vector<std::string>{"REBALANCE PARTITIONS on `a`", "REBALANCE PARTITIONS on `b`",
                                      "REBALANCE PARTITIONS on `c`"}));
  EXPECT_FALSE(warnings.HasWarnings());

  Wrench({"fail-final-rebalance"});
  ASSERT_TRUE(Execute(step, warnings));
  // The count is still the 3 of the first run, so the simulated failure stops the statements from
  // being sent. A failing database does not end the loop: all three are listed under one warning.
  EXPECT_EQ(StatementsStarting("REBALANCE").size(), 3u);
  EXPECT_EQ(warnings.Render("W"),
            "W\n  · Could not rebalance partitions for all databases:\n"
            "    - Could not rebalance partitions for database `a`: Simulating failure\n"
            "Please run `REBALANCE PARTITIONS on `a`` manually\n"
            "    - Could not rebalance partitions for database `b`: Simulating failure\n"
            "Please run `REBALANCE PARTITIONS on `b`` manually\n"
            "    - Could not rebalance partitions for database `c`: Simulating failure\n"
            "Please run `REBALANCE PARTITIONS on `c`` manually");

  Databases({});
  // A fresh tracker, because the other one still holds the failures. With no databases there is
  // nothing to fail, even with the simulated failure switched on.
  WarningTracker none;
  ASSERT_TRUE(Execute(step, none));
  EXPECT_FALSE(none.HasWarnings());
}

}  // namespace
}  // namespace rigkit::upgrade_steps
