// The node restart and leaf rotation steps against the dravinctl simulator:
// what is stopped and started in which order, what is asked, what is sent
// to the master aggregator, and where the failure points stop them.
#include <gtest/gtest.h>

#include <algorithm>

#include "rigkit/cluster/snapshot.h"
#include "upgrade_steps/node_steps.h"
#include "upgrade_steps/step_world.h"
#include "util/clock.h"

namespace rigkit::upgrade_steps {
namespace {

using io::output::Format;
using queries::testing::Bg;
namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;

constexpr const char* kRestartQuestion = "Rigkit is about to restart the following nodes:";

class NodeStepsTest : public testing::StepWorldTest {
 protected:
  // h1: master (3306) and a child aggregator (3307); h2: the leaves of
  // group 1 on 3306 and 3307; h3: those of group 2; redundancy 2; database
  // "db". Every node restarted refuses a few member resets and recovers for
  // a few reads before it is back.
  void SetUp() override {
    StepWorldTest::SetUp();
    c_ = MakeStandardCluster();
    Edit([](sim::World& w) {
      w.resetPolls = 2;
      w.recoveryPolls = 1;
    });
  }
  std::vector<cluster::Node> Nodes(const std::function<bool(const cluster::Node&)>& keep) {
    auto [nodes, st] = E().Snapshot->ListNodesAllHosts(Bg());
    EXPECT_TRUE(st) << st.error().What();
    std::vector<cluster::Node> out;
    for (const cluster::Node& n : nodes) {
      if (keep(n)) out.push_back(n);
    }
    return out;
  }
  std::string ProcessState(const std::string& host, const std::string& id) {
    auto w = World().Read();
    EXPECT_TRUE(w);
    for (const sim::Node& n : w->hosts[host].nodes) {
      if (n.dravinId == id) return n.processState;
    }
    return "";
  }
  // The number of nodes each stop-node or start-node call named, in call
  // order.
  std::vector<size_t> IdsPerCall(const std::string& subcommand) {
    auto w = World().Read();
    EXPECT_TRUE(w);
    std::vector<size_t> out;
    for (const std::string& line : CallsOf(subcommand)) {
      size_t n = 0;
      for (const auto& [name, host] : w->hosts) {
        for (const sim::Node& node : host.nodes) n += line.find(node.dravinId) != std::string::npos ? 1 : 0;
      }
      out.push_back(n);
    }
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The lines of a rendered description, sorted (listings come in no fixed
  // order).
  static std::vector<std::string> Lines(const std::optional<util::outline::Tree>& d) {
    std::vector<std::string> out;
    std::string text = d ? d->Render() : "";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  queries::testing::StandardCluster c_;
};

// Masters stop first and start last; one host's two leaves share one call
// each way; the suite's version is stamped for the upgrade; each node's
// recovery is awaited.
TEST_F(NodeStepsTest, UpgradeNodesStopsMasterFirstStartsLeavesFirstAndAwaitsRecovery) {
  Operator(Format::Human);
  auto nodes = Nodes([](const cluster::Node&) { return true; });
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const cluster::Node& n) {
    return n.DravinID == c_.leaf2a || n.DravinID == c_.leaf2b;
  }), nodes.end());
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_TRUE(UpgradeNodes(Bg(), E(), false, nodes));

  EXPECT_NE(Out().find(std::string(kRestartQuestion) + "\n    - '"), std::string::npos) << Out();
  for (const char* node : {"'h1':3306", "'h1':3307", "'h2':3306", "'h2':3307"}) {
    EXPECT_NE(Out().find(std::string("    - ") + node + "\n"), std::string::npos) << Out();
  }
  EXPECT_NE(Out().find("Would you like to continue? [y]: "), std::string::npos) << Out();

  auto calls = World().Calls();
  ASSERT_TRUE(calls);
  std::vector<std::string> order;
  for (const auto& c : *calls) {
    if (c.subcommand == "stop-node" || c.subcommand == "start-node") order.push_back(c.subcommand + " " + c.host);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stop-node h1", "stop-node h1", "stop-node h2", "start-node h2",
                                             "start-node h1", "start-node h1"}));
  EXPECT_EQ(IdsPerCall("stop-node"), (std::vector<size_t>{1, 1, 2}));
  for (const std::string& line : CallsOf("update-config")) {
    EXPECT_NE(line.find("--key rigkit_version --value test"), std::string::npos) << line;
  }
  EXPECT_EQ(CallsOf("update-config").size(), 3u);
  // Two refusals, then accepted while recovering and once recovered.
  EXPECT_EQ(CountOf("CLUSTER MEMBER RESET 0"), 16u);
  EXPECT_EQ(ProcessState("h3", c_.leaf2a), "Running");
}

TEST_F(NodeStepsTest, UpgradeNodesInJSONAsksAndPrintsNothing) {
  Operator(Format::JSON);
  ASSERT_TRUE(UpgradeNodes(Bg(), E(), false, Nodes([&](const cluster::Node& n) { return n.DravinID == c_.child; })));
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(CallsOf("start-node").size(), 1u);
}

TEST_F(NodeStepsTest, FailurePointsOfARestart) {
  struct Case {
    std::string point;
    size_t stops;
    std::string leafState;  // afterwards
  };
  for (const Case& c : std::vector<Case>{{"fail-stop-leaf", 0, "Running"}, {"fail-start-leaf", 2, "Stopped"}}) {
    SCOPED_TRACE(c.point);
    Edit([](sim::World& w) {
      for (auto& [name, host] : w.hosts) {
        for (sim::Node& n : host.nodes) sim::StartProcess(w, n);
      }
    });
    const size_t stopsBefore = CallsOf("stop-node").size();
    Operator(Format::Human);
    Wrench({c.point});
    auto nodes = Nodes([&](const cluster::Node& n) { return n.DravinID == c_.child || n.DravinID == c_.leaf1a; });
    ExpectError(UpgradeNodes(Bg(), E(), false, nodes), "Simulating failure");
    EXPECT_EQ(CallsOf("stop-node").size() - stopsBefore, c.stops);
    EXPECT_EQ(CallsOf("start-node").size(), 0u);
    EXPECT_EQ(ProcessState("h2", c_.leaf1a), c.leafState);
    EXPECT_EQ(ProcessState("h1", c_.child), c.leafState);
  }
}

// Child aggregators restart in two halves, the first the larger, each with
// its own question.
TEST_F(NodeStepsTest, ChildAggregatorsRestartInTwoBatches) {
  struct Case {
    int children;
    std::vector<size_t> batches;  // nodes per start-node call
  };
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {1}}, {2, {1, 1}}, {3, {2, 1}}}) {
    SCOPED_TRACE(c.children);
    Edit([&](sim::World& w) {
      // The standard cluster's child, then more on h1.
      std::erase_if(w.cluster.members, [&](const sim::Member& m) { return m.role == "Aggregator"; });
      std::erase_if(w.hosts["h1"].nodes, [&](const sim::Node& n) { return n.dravinId != c_.master; });
      w.sql.clear();
    });
    for (int i = 0; i < c.children; ++i) Add("h1", "Aggregator", 3310 + i);
    E().Snapshot->ClearCache();
    const size_t startsBefore = CallsOf("start-node").size();
    Operator(Format::Human);
    StepUpgradeAggregators step;
    ASSERT_TRUE(Execute(step));
    EXPECT_EQ(Occurrences(kRestartQuestion), c.batches.size()) << Out();
    std::vector<size_t> batches = IdsPerCall("start-node");
    batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(startsBefore));
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(step.Description()->Render().empty(), c.children == 0);
  }
}

TEST_F(NodeStepsTest, DescriptionsNameEveryNode) {
  StepUpgradeLeaves leaves;
  leaves.Group = 1;
  ASSERT_TRUE(leaves.Init(Bg(), E()));
  EXPECT_EQ(leaves.Name(), "Restart leaves on availability group 1");
  EXPECT_EQ(Lines(leaves.Description()), (std::vector<std::string>{"Start leaf 'h2':3306", "Start leaf 'h2':3307",
                                                                    "Stop leaf 'h2':3306", "Stop leaf 'h2':3307"}));
  EXPECT_TRUE(leaves.Description()->Render().starts_with("Stop leaf"));
  StepUpgradeMaster master;
  ASSERT_TRUE(master.Init(Bg(), E()));
  EXPECT_EQ(master.Description()->Render(), "Stop master aggregator 'h1':3306\nStart master aggregator 'h1':3306");
  StepUpgradeCluster cluster;
  EXPECT_EQ(cluster.Description()->Render(), "Stop all nodes\nStart all nodes");
  StepDetachLeaves detach;
  detach.Group = 2;
  EXPECT_EQ(detach.Name(), "Detach leaves on availability group 2");
  EXPECT_FALSE(detach.Description());
  StepAttachLeaves attach;
  EXPECT_EQ(attach.Name(), "Attach leaves on availability group 1");
  EXPECT_FALSE(attach.Description());
}

// A group without leaves: the restart still asks, with no node named, and
// changes nothing; the detach still waits on the other group; the attach
// does nothing.
TEST_F(NodeStepsTest, AGroupWithoutLeaves) {
  Edit([&](sim::World& w) {
    std::erase_if(w.cluster.members, [](const sim::Member& m) { return m.availabilityGroup == 2; });
    w.hosts["h3"].nodes.clear();
  });
  Operator(Format::Human);
  StepUpgradeLeaves leaves;
  leaves.Group = 2;
  ASSERT_TRUE(Execute(leaves));
  EXPECT_EQ(Occurrences(kRestartQuestion), 1u);
  EXPECT_NE(Out().find("Restarting leaves on availability group 2\n"), std::string::npos) << Out();
  EXPECT_TRUE(CallsOf("stop-node").empty());
  EXPECT_TRUE(CallsOf("start-node").empty());

  StepDetachLeaves detach;
  detach.Group = 2;
  const size_t statusReads = CountOf("SHOW CLUSTER STATUS");
  ASSERT_TRUE(Execute(detach));
  EXPECT_TRUE(StatementsStarting("DETACH").empty());
  EXPECT_GT(CountOf("SHOW CLUSTER STATUS"), statusReads);

  StepAttachLeaves attach;
  attach.Group = 2;
  ASSERT_TRUE(Execute(attach));
  EXPECT_TRUE(StatementsStarting("ATTACH").empty());
}

// One DETACH LEAF per leaf of the group, then the wait until the other
// group holds no replica; then one ATTACH LEAF ... NO REBALANCE per leaf.
TEST_F(NodeStepsTest, DetachThenAttachAGroup) {
  Edit([](sim::World& w) { w.cluster.promotionPolls = 3; });
  Operator(Format::Human);
  StepDetachLeaves detach;
  detach.Group = 1;
  ASSERT_TRUE(Execute(detach));
  EXPECT_EQ(Sorted(StatementsStarting("DETACH")),
            (std::vector<std::string>{"DETACH LEAF 'h2':3306", "DETACH LEAF 'h2':3307"}));
  EXPECT_NE(Out().find("Detaching leaf 'h2':3306\n✓ Detached leaf 'h2':3306\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("Detaching leaf 'h2':3307\n✓ Detached leaf 'h2':3307\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("Waiting for partitions in availability group 1 to be promoted\n"), std::string::npos);
  // The other group's leaves now hold every master partition.
  auto w = World().Read();
  ASSERT_TRUE(w);
  for (const sim::Member& m : w->cluster.members) {
    if (m.role == "Leaf" && m.availabilityGroup == 2) {
      EXPECT_EQ(m.partitions, "masters") << m.dravinId;
    }
  }

  StepAttachLeaves attach;
  attach.Group = 1;
  ASSERT_TRUE(Execute(attach));
  EXPECT_EQ(Sorted(StatementsStarting("ATTACH")),
            (std::vector<std::string>{"ATTACH LEAF 'h2':3306 NO REBALANCE", "ATTACH LEAF 'h2':3307 NO REBALANCE"}));
  EXPECT_NE(Out().find("✓ Attached leaf 'h2':3307\n"), std::string::npos) << Out();
}

TEST_F(NodeStepsTest, AFailingAttachIsReportedAndWrapped) {
  Edit([](sim::World& w) {
    for (sim::Member& m : w.cluster.members) {
      if (m.availabilityGroup == 1) m.state = "detached";
    }
  });
  ASSERT_TRUE(World().AddSqlAnswer({.pattern = "ATTACH LEAF .*", .error = "ERROR 1777 (HY000): no room"}));
  Operator(Format::Human);
  StepAttachLeaves attach;
  Status st = Execute(attach);
  ASSERT_FALSE(st);
  const std::string leaf = st.error().What().substr(0, st.error().What().find(": "));
  EXPECT_TRUE(leaf == "Failed to attach leaf 'h2':3306" || leaf == "Failed to attach leaf 'h2':3307") << leaf;
  EXPECT_TRUE(st.error().What().ends_with("ERROR 1777 (HY000): no room")) << st.error().What();
  EXPECT_NE(Out().find("✘ " + leaf + "\n"), std::string::npos) << Out();
  EXPECT_EQ(StatementsStarting("ATTACH").size(), 1u);
}

TEST_F(NodeStepsTest, FailurePointsOfTheRotation) {
  Operator(Format::Human);
  Wrench({"fail-detach-2", "fail-attach-1"});
  StepDetachLeaves one;
  one.Group = 1;
  ASSERT_TRUE(Execute(one));
  StepAttachLeaves attachOne;
  attachOne.Group = 1;
  ExpectError(Execute(attachOne), "Simulating failure");
  EXPECT_NE(Out().find("Attaching leaf 'h2':330"), std::string::npos) << Out();
  StepDetachLeaves two;
  two.Group = 2;
  ExpectError(Execute(two), "Simulating failure");
  EXPECT_NE(Out().find("Detaching leaf 'h3':330"), std::string::npos) << Out();
  EXPECT_EQ(Sorted(StatementsStarting("DETACH")),
            (std::vector<std::string>{"DETACH LEAF 'h2':3306", "DETACH LEAF 'h2':3307"}));
  EXPECT_TRUE(StatementsStarting("ATTACH").empty());
}

// Without a master aggregator to talk to, the rotation sends nothing and
// the plan goes on, but the run's warnings say what was left undone.
TEST_F(NodeStepsTest, TheRotationWithoutAMasterWarns) {
  ASSERT_TRUE(World().AddFault({.host = "h1", .subcommand = "list-nodes", .stderrText = "host down", .exitCode = 1}));
  Operator(Format::Human);
  for (int kind = 0; kind < 2; ++kind) {
    WarningTracker warnings;
    std::unique_ptr<Step> step;
    if (kind == 0) {
      step = std::make_unique<StepDetachLeaves>();
    } else {
      step = std::make_unique<StepAttachLeaves>();
    }
    ASSERT_TRUE(Execute(*step, warnings));
    ASSERT_TRUE(warnings.HasWarnings());
    const std::string text = warnings.Render("W");
    EXPECT_NE(text.find("\"" + step->Name() + "\" sent nothing, because the master aggregator could not be reached: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no master aggregator found"), std::string::npos) << text;
  }
  EXPECT_TRUE(Statements().empty());
}

TEST_F(NodeStepsTest, TheWholeClusterRestartsAndMustComeBackInTime) {
  Operator(Format::Human);
  StepUpgradeCluster step;
  ASSERT_TRUE(Execute(step));
  // Master, child, then the leaves of h2 and h3; back in reverse.
  EXPECT_EQ(CallsOf("stop-node").size(), 4u);
  EXPECT_EQ(CallsOf("start-node").size(), 4u);
  EXPECT_NE(Out().find("Waiting for cluster to come back online\n"), std::string::npos) << Out();
  EXPECT_EQ(Occurrences(kRestartQuestion), 0u);

  // A node that never finishes its safe restart: the 20 minutes run out on
  // a clock where they pass in moments.
  Edit([](sim::World& w) { w.resetPolls = 1'000'000; });
  StepUpgradeCluster stuck;
  ASSERT_TRUE(stuck.Init(Bg(), E()));
  WarningTracker warnings;
  const Context hurried = WithClock(Bg(), util::NewFastClock(static_cast<double>(20min / 500ms)));
  ExpectError(stuck.Execute(hurried, E(), warnings),
              "Cluster did not come back online: timeout while waiting for state to become 'true'");
}

TEST_F(NodeStepsTest, TheWholeClusterRestartFailsWhileThePlanIsBuiltWhenAHostCannotList) {
  ASSERT_TRUE(World().AddFault({.host = "h3", .subcommand = "list-nodes", .stderrText = "no way", .exitCode = 1}));
  StepUpgradeCluster step;
  Status st = step.Init(Bg(), E());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("no way"), std::string::npos) << st.error().What();
}

}  // namespace
}  // namespace rigkit::upgrade_steps
