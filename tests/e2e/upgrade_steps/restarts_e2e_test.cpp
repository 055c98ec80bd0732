// Rolling and whole-cluster restarts run by the plan driver on three
// loopback hosts holding a high-availability cluster: what the operator is
// asked and shown, what reaches the hosts and the master aggregator, and
// where the failure points end a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "e2e/upgrade_steps/rig.h"
#include "support/pty.h"

namespace rigkit::upgrade_steps {
namespace {

namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;
using plans::Outcome;
using plans::Rig;

constexpr const char* kRolling =
    "config-online,detach-1,leaves-1,attach-1,detach-2,leaves-2,attach-2,aggregators,master";
constexpr const char* kRestartQuestion = "Rigkit is about to restart the following nodes:";
// Waits and pauses a thousand times as fast: a connectable poll a
// millisecond, twenty minutes in 1.2 s.
const std::vector<std::string> kFast = {"--clock-factor", "1000"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RestartsE2E : public ::testing::Test {
 public:
  void SetUp() override {
    auto rig = Rig::Create(3);
    ASSERT_TRUE(rig) << rig.error().What();
    rig_ = std::move(*rig);
    rig_->HighAvailabilityCluster();
    ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
      w.resetPolls = 1;
      w.recoveryPolls = 1;
      w.cluster.promotionPolls = 2;
      w.cluster.attachRecoveryPolls = 1;
      w.restartRecoveryPolls = 2;
      return Ok();
    }));
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& clockFactor = "1000") {
    return rig_->Run("", With(args, {"--clock-factor", clockFactor}));
  }
  std::vector<testing::SimCall> Calls(const std::string& subcommand) {
    auto calls = rig_->World().Calls();
    EXPECT_TRUE(calls);
    std::vector<testing::SimCall> out;
    for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) {
      if (c.subcommand == subcommand) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> Statements(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : Calls("query")) {
      for (size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] == "--sql" && c.args[i + 1].starts_with(prefix)) out.push_back(c.args[i + 1]);
      }
    }
    return out;
  }
  std::string Variable(const std::string& name) { return rig_->Read().cluster.variables[name]; }
  std::unique_ptr<Rig> rig_;
};

// The whole rolling restart: each group detached, restarted and attached
// while the other serves, then the children in two batches, the master
// last; every setting changed for it is back afterwards.
TEST_F(RestartsE2E, ARollingRestartOfAHighAvailabilityCluster) {
  Outcome o = Run({"--yes", "--online", "--main", kRolling, "--final", "wait,rebalance"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Rigkit is about to perform a rolling restart, composed of the following actions:"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  · Update node configuration:\n    - Set auto_attach to OFF\n    - Set "
                       "attach_rebalance_delay_seconds to 86400\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("✓ Cluster online and all databases recovered"), std::string::npos) << o.out;
  // Two groups, two batches of children (two, then one), the master.
  EXPECT_EQ(Count(o.out, kRestartQuestion), 5u) << o.out;

  // Group by group: all of group 1 detached before it is restarted, and
  // attached again before group 2 is detached.
  std::vector<std::string> rotation;
  for (const std::string& s : Statements("")) {
    if (!s.starts_with("DETACH") && !s.starts_with("ATTACH")) continue;
    rotation.push_back(s.substr(0, 6) + (s.find(":331") != std::string::npos ? "1" : "2"));
  }
  std::vector<std::string> want;
  for (const char* phase : {"DETACH1", "ATTACH1", "DETACH2", "ATTACH2"}) want.insert(want.end(), 4, phase);
  EXPECT_EQ(rotation, want) << ::testing::PrintToString(Statements(""));
  for (const std::string& s : Statements("ATTACH")) EXPECT_TRUE(s.ends_with(" NO REBALANCE")) << s;
  EXPECT_EQ(Statements("REBALANCE PARTITIONS on `db`").size(), 1u);

  // A host with two leaves of the group: one stop and one start naming both.
  size_t leafStops = 0;
  for (const auto& c : Calls("stop-node")) {
    const std::string line = testing::SubcommandLine(c);
    size_t ids = 0;
    for (const std::string& id : rig_->group1_) ids += line.find(id) != std::string::npos ? 1 : 0;
    if (ids > 0) {
      EXPECT_EQ(ids, 2u) << line;
      ++leafStops;
    }
  }
  EXPECT_EQ(leafStops, 2u);
  // Every start of the restart stamps the suite's version.
  for (const auto& c : Calls("update-config")) {
    const std::string line = testing::SubcommandLine(c);
    if (line.find("rigkit_version") != std::string::npos) {
      EXPECT_NE(line.find("--value 0.0.0-test"), std::string::npos) << line;
    }
  }

  EXPECT_EQ(Variable("attach_rebalance_delay_seconds"), "120");
  EXPECT_EQ(Variable("auto_attach"), "ON");
  EXPECT_EQ(Variable("leaf_failure_detection"), "ON");
  for (const auto& [name, host] : rig_->Read().hosts) {
    for (const sim::Node& n : host.nodes) EXPECT_EQ(n.processState, "Running") << n.dravinId;
  }
}

TEST_F(RestartsE2E, InJSONNothingIsAskedOrShown) {
  Outcome o = Run({"--yes", "--json", "--online", "--main", "detach-1,leaves-1,attach-1,aggregators"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Statements("ATTACH").size(), 4u);
}

// On a terminal each restart waits for its "y".
TEST_F(RestartsE2E, ARestartWaitsForTheOperatorsYes) {
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.Start(plans::kDriver, rig_->Args("", With({"--main", "leaves-2"}, kFast)), rig_->EnvVars()));
  pty.ReadUntil("Would you like to continue?", 60s);
  pty.Type("y\r");
  const std::string asked = pty.ReadUntil("[y]: ", 60s);
  EXPECT_NE(asked.find(kRestartQuestion), std::string::npos) << asked;
  EXPECT_NE(asked.find("'host3':3321"), std::string::npos) << asked;
  EXPECT_TRUE(Calls("stop-node").empty());
  pty.Type("n\r");
  pty.ReadUntil("please enter `y` to continue", 60s);
  pty.Type("y\r");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_EQ(Calls("stop-node").size(), 2u);
}

TEST_F(RestartsE2E, FailurePoints) {
  struct Case {
    std::string point;
    std::string main, final;
    int code;
    std::string shown;  // on standard output or standard error
    std::function<void(RestartsE2E&)> check;
  };
  const std::vector<Case> cases = {
      {"fail-stop-leaf", "leaves-1", "", 1, "Upgrade failed. The cluster might be in an unhealthy state. The last "
                                            "error was: Simulating failure",
       [](RestartsE2E& t) { EXPECT_TRUE(t.Calls("stop-node").empty()); }},
      {"fail-start-leaf", "leaves-1", "", 1, "The last error was: Simulating failure",
       [](RestartsE2E& t) {
         EXPECT_EQ(t.Calls("stop-node").size(), 2u);
         EXPECT_TRUE(t.Calls("start-node").empty());
         for (const auto& [name, host] : t.rig_->Read().hosts) {
           for (const sim::Node& n : host.nodes) {
             const bool restarted = std::ranges::find(t.rig_->group1_, n.dravinId) != t.rig_->group1_.end();
             EXPECT_EQ(n.processState, restarted ? "Stopped" : "Running") << n.dravinId;
           }
         }
       }},
      {"fail-detach-2", "detach-1,attach-1,detach-2", "", 1, "Detaching leaf 'host2':33",
       [](RestartsE2E& t) { EXPECT_EQ(t.Statements("DETACH").size(), 4u); }},
      {"fail-attach-1", "detach-1,attach-1", "", 1, "The last error was: Simulating failure",
       [](RestartsE2E& t) { EXPECT_TRUE(t.Statements("ATTACH").empty()); }},
      {"fail-upgrade-variables", "", "upgrade-variables", 1,
       "Upgrade succeeded, but some operations did not complete successfully\n  · UPGRADE VARIABLES failed, it needs "
       "to be manually run on the Master Aggregator. The error was: Simulating failure",
       [](RestartsE2E& t) { EXPECT_TRUE(t.Statements("UPGRADE VARIABLES").empty()); }},
      {"fail-wait-for-upgrade", "", "wait-upgrade", 0,
       "Upgrade probably succeeded, but some final operation failed. Please check the state of your cluster. The last "
       "error was: Could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR UPGRADE` manually on "
       "the Master Aggregator. The last error was: Simulating failure",
       [](RestartsE2E& t) { EXPECT_TRUE(t.Statements("WAIT FOR UPGRADE").empty()); }},
      {"fail-final-rebalance", "", "rebalance", 1,
       "Upgrade succeeded, but some operations did not complete successfully\n  · Could not rebalance partitions for "
       "all databases:\n    - Could not rebalance partitions for database `db`: Simulating failure\nPlease run "
       "`REBALANCE PARTITIONS on `db`` manually\n    - Could not rebalance partitions for database `db2`",
       [](RestartsE2E& t) { EXPECT_TRUE(t.Statements("REBALANCE").empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    SetUp();
    if (c.point == "fail-final-rebalance") {
      ASSERT_TRUE(rig_->World().AddDatabase("db2", 2));
      ASSERT_TRUE(rig_->World().AddDatabase("db3", 2));
    }
    std::vector<std::string> args{"--yes", "--online", "--wrench", c.point};
    if (!c.main.empty()) args.insert(args.end(), {"--main", c.main});
    if (!c.final.empty()) args.insert(args.end(), {"--final", c.final});
    Outcome o = Run(args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.shown), std::string::npos) << o.out << o.err;
    if (c.point == "fail-final-rebalance") {
      EXPECT_EQ(Count(o.err, "Could not rebalance partitions for database"), 3u) << o.err;
    }
    c.check(*this);
  }
}

// With the master's host down, a plan of the rotation alone sends nothing
// and does not end as a success.
TEST_F(RestartsE2E, TheRotationWithoutAReachableMasterEndsWithWarnings) {
  ASSERT_TRUE(rig_->Lab().SshHosts()[0]->Stop());
  Outcome o = Run({"--yes", "--online", "--main", "detach-1,attach-1"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("Upgrade succeeded, but some operations did not complete successfully\n  · \"Detach leaves on "
                       "availability group 1\" sent nothing, because the master aggregator could not be reached: "),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("  · \"Attach leaves on availability group 1\" sent nothing"), std::string::npos) << o.err;
  EXPECT_TRUE(Statements("").empty());
}

TEST_F(RestartsE2E, TheWholeClusterAtOnce) {
  // Twenty minutes in 60 s: time for twelve nodes to count their refusals
  // down one try at a time, on a busy machine too (one whose every process
  // start waits on the others took more than 24 s).
  Outcome o = Run({"--yes", "--main", "config-offline,cluster", "--final", "wait"}, "20");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Waiting for cluster to come back online"), std::string::npos) << o.out;
  EXPECT_EQ(Count(o.out, kRestartQuestion), 0u);
  // Leaves on two hosts, children on three, the master.
  EXPECT_EQ(Calls("start-node").size(), 6u);
  EXPECT_EQ(Calls("stop-node").size(), 6u);
  EXPECT_EQ(Variable("leaf_failure_detection"), "ON");

  // A node that never finishes its safe restart.
  SetUp();
  ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
    w.resetPolls = 1'000'000;
    return Ok();
  }));
  o = Run({"--yes", "--main", "cluster"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("The last error was: Cluster did not come back online: timeout while waiting for state to "
                       "become 'true'"),
            std::string::npos)
      << o.err;

  // A host that cannot list its nodes fails the plan while it is built.
  SetUp();
  ASSERT_TRUE(rig_->World().AddFault({.host = "host3", .subcommand = "list-nodes", .stderrText = "disk on fire",
                                      .exitCode = 1}));
  o = Run({"--yes", "--main", "cluster"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("disk on fire"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("Would you like to continue?"), std::string::npos) << o.out;
  EXPECT_TRUE(Calls("stop-node").empty());
}

// Partitions that stay recovering: the day-long wait, cut to 20 minutes by
// the failure point, runs out on the driver's fast clock.
TEST_F(RestartsE2E, PartitionsThatNeverRecover) {
  ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
    for (sim::Member& m : w.cluster.members) {
      if (m.role == "Leaf") m.recoveryPolls = 1'000'000'000;
    }
    return Ok();
  }));
  Outcome o = Run({"--yes", "--wrench", "shorter-timeouts", "--final", "wait"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("✘ Cluster did not come back online"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Upgrade probably succeeded, but some final operation failed. Please check the state of your "
                       "cluster. The last error was: timeout while waiting for state to become 'true'"),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace rigkit::upgrade_steps
