// dravin-admin restart-node --all --online on three loopback hosts holding
// a high-availability cluster: the plan it shows, the run, its refusals and
// its fall-back to a whole-cluster restart.
#include <gtest/gtest.h>

#include "e2e/upgrade_steps/rig.h"

namespace rigkit::upgrade_steps {
namespace {

namespace sim = rigkit::testing::sim;
using plans::Outcome;
using plans::Rig;

const std::string kAdmin = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-admin";

class OnlineRestartE2E : public ::testing::Test {
 public:
  void SetUp() override {
    auto rig = Rig::Create(3);
    ASSERT_TRUE(rig) << rig.error().What();
    rig_ = std::move(*rig);
    rig_->HighAvailabilityCluster();
  }
  Outcome Admin(std::vector<std::string> args) {
    args.insert(args.begin(), "restart-node");
    return rig_->RunProgram(kAdmin, args);
  }
  std::vector<std::string> Statements() {
    auto calls = rig_->World().Calls();
    EXPECT_TRUE(calls);
    std::vector<std::string> out;
    for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) {
      for (size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] == "--sql") out.push_back(c.args[i + 1]);
      }
    }
    return out;
  }
  size_t CallsOf(const std::string& subcommand) { return rig_->CallsOf(subcommand); }
  std::unique_ptr<Rig> rig_;
};

TEST_F(OnlineRestartE2E, ARollingRestart) {
  Outcome o = Admin({"--all", "--online", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::vector<std::string> items = {
      "Rigkit is about to perform a rolling restart, composed of the following actions:",
      "  · Cluster health checks:",
      "  · Take snapshots of all databases",
      "  · Update node configuration:\n    - Set auto_attach to OFF\n    - Set attach_rebalance_delay_seconds to 86400",
      "  · Detach leaves on availability group 1",
      "  · Restart leaves on availability group 1:",
      "  · Attach leaves on availability group 1",
      "  · Detach leaves on availability group 2",
      "  · Restart leaves on availability group 2:",
      "  · Attach leaves on availability group 2",
      "  · Restart child aggregators:",
      "  · Restart master aggregator:",
      "  · Wait for all databases to recover.",
      "  · Rebalance partitions in the cluster",
      "✓ Cluster online and all databases recovered",
      "Operation completed successfully",
  };
  size_t at = 0;
  for (const std::string& item : items) {
    const size_t found = o.out.find(item, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << item << "\n" << o.out;
    at = found + item.size();
  }
  EXPECT_EQ(o.out.find("Install dravin-server"), std::string::npos);
  sim::World w = rig_->Read();
  EXPECT_EQ(w.cluster.variables["attach_rebalance_delay_seconds"], "120");
  EXPECT_EQ(w.cluster.variables["auto_attach"], "ON");
  EXPECT_EQ(w.cluster.variables["leaf_failure_detection"], "ON");
  EXPECT_EQ(CallsOf("stop-node"), 2u + 2u + 3u + 1u);  // two hosts per leaf group, three children, the master
}

TEST_F(OnlineRestartE2E, InJSONOnlyTheRecord) {
  Outcome o = Admin({"--all", "--online", "--yes", "--json"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "{}\n");
}

TEST_F(OnlineRestartE2E, FlagRulesAndADeclinedPlan) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--dravin-id", "ABC", "--online"}, 1, "restart-node: argument --online must used with argument --all"},
      {{"--online"}, 1, "restart-node: one of --dravin-id or --all is required"},
      {{"--all", "--online", "--json"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = Admin(c.args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
  EXPECT_EQ(CallsOf("stop-node"), 0u);
  EXPECT_EQ(CallsOf("update-config"), 0u);
}

// A failing detach of group 2: the online plan falls back to restarting
// the whole cluster, which succeeds.
TEST_F(OnlineRestartE2E, AFailedRollingRestartFallsBackToAWholeClusterRestart) {
  Outcome o = Admin({"--all", "--online", "--yes", "--force", "--wrench", "fail-detach-2"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const char* text : {"Upgrade failed. The cluster might be in an unhealthy state. The last error was: Simulating "
                           "failure",
                           "Online upgrade failed, but we will try to proceed with an offline upgrade",
                           "  · Restart entire cluster:",
                           "After failed online upgrade, the offline upgrade was successful"}) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
  }
  sim::World w = rig_->Read();
  EXPECT_EQ(w.cluster.variables["attach_rebalance_delay_seconds"], "120");
  EXPECT_EQ(w.cluster.variables["auto_attach"], "ON");
}

}  // namespace
}  // namespace rigkit::upgrade_steps
