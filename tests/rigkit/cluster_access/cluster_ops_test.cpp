// Cluster start and stop, the connectable wait and the version stamp, over
// several hosts played by the dravinctl simulator on the management host.
#include "rigkit/cluster/cluster_ops.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "rigkit/cluster_access/local_cluster.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "support/text_match.h"
#include "util/clock.h"
#include "world.h"

namespace rigkit::cluster_access_test {
namespace {

using cluster::HostNodes;
using cluster::RoleMap;
using dravin::role::Role;

using testing::Has;
using testing::HideHosts;

// Fixture that drives the cluster functions through the environment of one simulated cluster. A
// test calls Make first, since every other helper goes through c_; it then adds nodes, builds a
// RoleMap and compares the printed text, the commands run and the simulator's state.
class ClusterOps : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, so the new cluster is left in c_ instead of being
  // returned.
  void Make(const std::vector<std::string>& hosts) {
    auto c = LocalCluster::Create(hosts);
    ASSERT_TRUE(c) << c.error().What();
    c_ = std::move(*c);
  }
  // A stopped node.
  std::string Node(const std::string& host, const std::string& role, int64_t port, int64_t group = 0) {
    // The node begins as Stopped so that a start has work to do. A failed add is reported with
    // EXPECT_TRUE, which allows a return value, and gives an empty id.
    auto id = c_->World().AddNode(host, {.role = role, .port = port, .processState = "Stopped",
                                         .availabilityGroup = group});
    EXPECT_TRUE(id) << id.error().What();
    return id ? *id : "";
  }
  // The context is a parameter so that a test can put a deadline over the start and the wait that
  // follows it.
  Status Start(const RoleMap& m, bool upgrade = false, const Context& ctx = Context::Background()) {
    auto& env = c_->Env();
    return cluster::StartCluster(ctx, env.Io, *env.ConnectionManager, m, env.Parallelism, false, env.Version, upgrade);
  }
  Status Stop(const RoleMap& m) {
    auto& env = c_->Env();
    return cluster::StopCluster(Context::Background(), env.Io, *env.ConnectionManager, m, env.Parallelism);
  }
  Result<RoleMap> WholeCluster() { return c_->Env().Snapshot->GetRoleMap(Context::Background()); }
  // Keeps the order in which the commands ran, so tests can read the role order from the
  // positions.
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    for (auto& line : c_->Ran()) {
      if (line.starts_with("start-node")) out.push_back(line);
    }
    return out;
  }
  dravinctl::client::Client ClientOf(const std::string& host) {
    auto& env = c_->Env();
    auto cl = host_connector::ConnectPrivilegeClient(Context::Background(), env, c_->Host(host),
                                                     host_connector::Privilege::DravinctlUser);
    EXPECT_TRUE(cl) << cl.error().What();
    return *cl;
  }
  // A node without the key gives "<unset>", while an unknown node id is an error, so a removed key
  // can't be mistaken for a wrong id.
  Result<std::string> ConfigOf(const std::string& host, const std::string& id, const std::string& key) {
    auto w = c_->World().Read();
    if (!w) return Fail(w.error());
    for (const auto& n : w->hosts.at(host).nodes) {
      if (n.dravinId != id) continue;
      auto it = n.config.find(key);
      return it == n.config.end() ? std::string("<unset>") : it->second;
    }
    return Fail(Error("no such node"));
  }

  std::unique_ptr<LocalCluster> c_;
};

TEST_F(ClusterOps, WholeClusterStartsRoleByRoleAndStopsMasterFirst) {
  Make({"h1", "h2", "h3"});
  std::string ma = Node("h1", "Master", 3306);
  std::string ca = Node("h1", "Aggregator", 3307);
  std::string l1 = Node("h2", "Leaf", 3306, 1), l2 = Node("h2", "Leaf", 3307, 2);
  std::string l3 = Node("h3", "Leaf", 3306, 1), l4 = Node("h3", "Leaf", 3307, 2);
  // Makes started nodes refuse connections for one poll, so each role's wait has to poll again
  // before the next role may start.
  ASSERT_TRUE(c_->World().SetStartupPolls(1));
  auto m = WholeCluster();
  ASSERT_TRUE(m) << m.error().What();

  ASSERT_TRUE(Start(*m));
  // Host names are hidden because the two leaf hosts may finish in either order. The counters
  // count hosts, not nodes: four leaves on h2 and h3 give (1/2) and (2/2). Each role must be
  // connectable before the next one starts.
  EXPECT_EQ(HideHosts(c_->Out()),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on * (1/2)\n"
            "✓ Started Leaf nodes on * (2/2)\n"
            "✓ Successfully started Leaf nodes on 2 hosts\n"
            "Waiting for Leaf nodes to accept connections\n"
            "✓ Successfully connected to Leaf nodes\n"
            "Starting Aggregator node\n"
            "✓ Started Aggregator nodes on * (1/1)\n"
            "✓ Successfully started Aggregator nodes on 1 host\n"
            "Waiting for Aggregator node to accept connections\n"
            "✓ Successfully connected to Aggregator node\n"
            "Starting Master node\n"
            "✓ Started Master node on * (1/1)\n"
            "✓ Successfully started Master node on 1 host\n"
            "Waiting for Master node to accept connections\n"
            "✓ Successfully connected to Master node\n");
  // The comparison above hid the names, so this makes sure that both leaf hosts were reported and
  // not one of them twice.
  EXPECT_TRUE(Has(c_->Out(), "on h2 (") && Has(c_->Out(), "on h3 (")) << c_->Out();
  // One start per host and role, leaves first; the server is new enough and
  // this is no upgrade, so no stamp is written.
  auto starts = Starts();
  // Six nodes need four commands: one for both leaves on h2, one for both on h3, then one each for
  // the aggregator and the master.
  ASSERT_EQ(starts.size(), 4u);
  // Either leaf host may come first. If l1 is in the first command, l2 must be there too;
  // otherwise it has to hold both l3 and l4.
  EXPECT_TRUE(Has(starts[0], l1) ? Has(starts[0], l2) : (Has(starts[0], l3) && Has(starts[0], l4))) << starts[0];
  EXPECT_EQ(starts[2], "start-node --dravin-id " + ca);
  EXPECT_EQ(starts[3], "start-node --dravin-id " + ma);
  for (const auto& line : c_->Ran()) EXPECT_FALSE(line.starts_with("update-config")) << line;

  c_->ClearOut();
  ASSERT_TRUE(Stop(*m));
  // The roles go down in the reverse of the start order. There is no wait here; a line without a
  // host closes each role after its summary.
  EXPECT_EQ(HideHosts(c_->Out()),
            "Stopping Master node\n"
            "✓ Stopped Master node on * (1/1)\n"
            "✓ Successfully stopped Master node on 1 host\n"
            "✓ Stopped Master node\n"
            "Stopping Aggregator node\n"
            "✓ Stopped Aggregator nodes on * (1/1)\n"
            "✓ Successfully stopped Aggregator nodes on 1 host\n"
            "✓ Stopped Aggregator node\n"
            "Stopping Leaf nodes\n"
            "✓ Stopped Leaf nodes on * (1/2)\n"
            "✓ Stopped Leaf nodes on * (2/2)\n"
            "✓ Successfully stopped Leaf nodes on 2 hosts\n"
            "✓ Stopped Leaf nodes\n");
  // Printed success is not enough, so the state of each node is read back from the simulator.
  auto w = c_->World().Read();
  ASSERT_TRUE(w);
  for (const auto& [name, h] : w->hosts) {
    for (const auto& n : h.nodes) EXPECT_EQ(n.processState, "Stopped") << name << " " << n.dravinId;
  }
}

TEST_F(ClusterOps, ChosenNodesOfUnknownRoleComeLastAndJSONPrintsNothing) {
  Make({"h1", "h2"});
  std::string leaf = Node("h1", "Leaf", 3306);
  std::string loose = Node("h2", "Unknown", 3306);
  RoleMap m;
  // Unknown goes into the map before Leaf, yet the leaf is expected to start first, so the order
  // of insertion doesn't matter.
  m[Role::Unknown][c_->Host("h2")] = {loose};
  m[Role::Leaf][c_->Host("h1")] = {leaf};

  ASSERT_TRUE(Start(m));
  // With one host per role the order of lines is fixed, so real host names are compared. The start
  // leaves the role name out for Unknown nodes.
  EXPECT_EQ(c_->Out(),
            "Starting Leaf node\n"
            "✓ Started Leaf nodes on h1 (1/1)\n"
            "✓ Successfully started Leaf nodes on 1 host\n"
            "Waiting for Leaf node to accept connections\n"
            "✓ Successfully connected to Leaf node\n"
            "Starting node\n"
            "✓ Started nodes on h2 (1/1)\n"
            "✓ Successfully started nodes on 1 host\n"
            "Waiting for node to accept connections\n"
            "✓ Successfully connected to node\n");
  c_->ClearOut();
  ASSERT_TRUE(Stop(m));
  // Only the tail is compared, which is enough to show that Unknown also comes last on a stop.
  // Here the role name is printed, unlike in the start's messages.
  EXPECT_TRUE(c_->Out().ends_with("Stopping Unknown node\n"
                                  "✓ Stopped Unknown nodes on h2 (1/1)\n"
                                  "✓ Successfully stopped Unknown nodes on 1 host\n"
                                  "✓ Stopped Unknown node\n"))
      << c_->Out();

  c_->ClearOut();
  c_->SetJSON(true);
  ASSERT_TRUE(Start(m));
  ASSERT_TRUE(Stop(m));
  EXPECT_EQ(c_->Out(), "");

  // Nothing to do: nothing printed, nothing run.
  c_->SetJSON(false);
  // The log already holds the commands of the runs above, so the check below compares its size
  // instead of expecting it to be empty.
  auto before = c_->Ran().size();
  RoleMap empty;
  // Indexing creates a Leaf entry with no hosts. The next line adds a real node under Unspecified,
  // which must be passed over as well.
  empty[Role::Leaf];
  empty[Role::Unspecified][c_->Host("h1")] = {leaf};
  ASSERT_TRUE(Start(empty));
  ASSERT_TRUE(Stop(empty));
  EXPECT_EQ(c_->Out(), "");
  EXPECT_EQ(c_->Ran().size(), before);
}

TEST_F(ClusterOps, FailingHostsAreAllNamedAndLaterRolesUntouched) {
  Make({"h1", "h2", "h3", "h4"});
  std::string ma = Node("h1", "Master", 3306);
  std::string l2 = Node("h2", "Leaf", 3306), l3 = Node("h3", "Leaf", 3306), l4 = Node("h4", "Leaf", 3306);
  RoleMap m;
  m[Role::Master][c_->Host("h1")] = {ma};
  m[Role::Leaf][c_->Host("h2")] = {l2};
  m[Role::Leaf][c_->Host("h3")] = {l3};

  // The second host to report fails.
  ASSERT_TRUE(c_->World().AddFault(
      {.host = "h3", .subcommand = "start-node", .delayMs = 300, .stderrText = "disk full", .exitCode = 1}));
  auto st = Start(m);
  ASSERT_FALSE(st);
  // The 300 ms delay on h3 lets h2 report first, so the lines have a fixed order. The summary
  // counts only hosts that succeeded, here one of two, and no waiting line follows.
  EXPECT_EQ(c_->Out(),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on h2 (1/2)\n"
            "✘ Failed to start Leaf node on h3 (2/2)\n"
            "✓ Successfully started Leaf nodes on 1 host\n");
  EXPECT_TRUE(Has(st.error().What(), "failed to start nodes on host h3: ")) << st.error().What();
  EXPECT_TRUE(Has(st.error().What(), "disk full")) << st.error().What();
  // The wait polls with list-nodes, so a single such command would mean that it ran despite the
  // failed host.
  for (const auto& line : c_->Ran()) EXPECT_FALSE(line.starts_with("list-nodes")) << "a wait ran";
  // The two commands are those for h2 and h3, the failed one included. A third would be the
  // master's.
  EXPECT_EQ(Starts().size(), 2u) << "the master was started";

  // Every host fails: each is named, in JSON too, and no summary is printed.
  ASSERT_TRUE(c_->World().ClearFaults());
  // With no host named, the fault applies to stop-node on all hosts.
  ASSERT_TRUE(c_->World().AddFault({.subcommand = "stop-node", .stderrText = "busy", .exitCode = 1}));
  m[Role::Leaf][c_->Host("h4")] = {l4};
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    c_->SetJSON(json);
    c_->ClearOut();
    st = Stop(m);
    ASSERT_FALSE(st);
    // The master stops first and sits on h1, so its failure must open the error text, and the
    // output ends before any leaf is mentioned.
    EXPECT_EQ(st.error().What().find("failed to stop nodes on host h1: "), 0u) << st.error().What();
    EXPECT_EQ(HideHosts(c_->Out()), json ? "" : "Stopping Master node\n✘ Failed to stop Master node on * (1/1)\n");
  }
  // Two of three leaf hosts fail: both are named with their own causes.
  ASSERT_TRUE(c_->World().ClearFaults());
  ASSERT_TRUE(c_->World().AddFault({.host = "h2", .subcommand = "stop-node", .stderrText = "busy", .exitCode = 1}));
  ASSERT_TRUE(c_->World().AddFault({.host = "h4", .subcommand = "stop-node", .stderrText = "gone", .exitCode = 1}));
  c_->SetJSON(true);
  // The master's host has no fault now, so the stop gets past h1 and reaches the three leaf hosts.
  st = Stop(m);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  EXPECT_TRUE(Has(text, "failed to stop nodes on host h2: ") && Has(text, "busy")) << text;
  EXPECT_TRUE(Has(text, "failed to stop nodes on host h4: ") && Has(text, "gone")) << text;
  EXPECT_FALSE(Has(text, "host h3")) << text;
}

TEST_F(ClusterOps, VersionStampFollowsServerVersionAndUpgrade) {
  Make({"h1"});
  std::string id = Node("h1", "Leaf", 3306);
  struct Case {
    std::string server;
    bool upgrade;
    std::string want;  // the key's value afterwards
  };
  // The turning point is 7.0.6. Below it the key is removed, upgrade or not, and 7.0.6-rc1 counts
  // as below because a pre-release sorts before its release. From 7.0.6 on, an upgrade writes the
  // stamp and a plain start leaves the key alone. "v7.1" shows that a leading v and a missing
  // patch number are accepted.
  const std::vector<Case> cases = {
      {"7.0.5", false, "<unset>"},     {"7.0.5", true, "<unset>"},  {"7.0.6-rc1", true, "<unset>"},
      {"7.0.6", true, "1.4.4"},        {"8.5.12", false, "keep"},   {"v7.1", true, "1.4.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + (c.upgrade ? " upgrade" : ""));
    // Each case puts "keep" back first, so an untouched key can be told from one that was removed
    // or rewritten by this case.
    ASSERT_TRUE(c_->World().Update([&](testing::sim::World& w) {
      w.hosts.at("h1").version = c.server;
      for (auto& n : w.hosts.at("h1").nodes) n.config["rigkit_version"] = "keep";
      return Ok();
    }));
    auto before = c_->Ran().size();
    ASSERT_TRUE(cluster::WriteRigkitVersionToCnf(Context::Background(), ClientOf("h1"), {id}, "1.4.4", c.upgrade));
    EXPECT_EQ(ConfigOf("h1", id, "rigkit_version"), c.want);
    auto ran = c_->Ran();
    // Looks only at commands logged since this case began; earlier cases have left their own
    // update-config lines.
    bool updated = std::any_of(ran.begin() + static_cast<long>(before), ran.end(),
                               [](const std::string& l) { return l.starts_with("update-config"); });
    // Removing the key also takes an update-config, so only the "keep" case runs none.
    EXPECT_EQ(updated, c.want != "keep");
  }

  // A version that is not a semantic version fails that host's start.
  ASSERT_TRUE(c_->World().SetHostVersion("h1", "seven"));
  RoleMap m;
  m[Role::Leaf][c_->Host("h1")] = {id};
  c_->ClearOut();
  auto st = Start(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Has(st.error().What(), "Could not parse Dravin version: ")) << st.error().What();
  EXPECT_EQ(c_->Out(), "Starting Leaf node\n✘ Failed to start Leaf node on h1 (1/1)\n");
  // The cases above write the stamp without starting anything, so an empty list shows that the
  // version is parsed before start-node is run.
  EXPECT_TRUE(Starts().empty());
}

// Calls the wait directly, without StartCluster around it, on one leaf on each of two hosts. The
// nodes are still stopped after SetUp, so each test decides how they get started.
class ConnectableWait : public ClusterOps {
 protected:
  void SetUp() override {
    Make({"h1", "h2"});
    a_ = Node("h1", "Leaf", 3306);
    b_ = Node("h2", "Leaf", 3306);
    nodes_[c_->Host("h1")] = {a_};
    nodes_[c_->Host("h2")] = {b_};
  }
  Status Wait(const Context& ctx, const HostNodes& nodes, int parallelism = 1) {
    return cluster::WaitForNodesConnectable(ctx, *c_->Env().ConnectionManager, nodes, parallelism);
  }
  // Counts over the whole log, one list-nodes per host and round, so callers compare two readings.
  size_t Polls() {
    auto ran = c_->Ran();
    return static_cast<size_t>(std::ranges::count_if(ran, [](auto& l) { return l.starts_with("list-nodes"); }));
  }
  std::string a_, b_;
  HostNodes nodes_;
};

// The system's clock, counting the pauses taken on it.
class PauseCounter final : public util::Clock {
 public:
  TimePoint Now() const override { return util::SystemClock().Now(); }
  // Still sleeps for real and passes the result on, so the wait behaves as it does on the system
  // clock.
  bool SleepFor(const Context& ctx, Duration d) const override {
    ++pauses;
    return util::SystemClock().SleepFor(ctx, d);
  }
  // Mutable because SleepFor is const, and atomic so that pauses may be counted from several
  // threads.
  mutable std::atomic<int> pauses{0};
};

TEST_F(ConnectableWait, SucceedsOnceEveryNodeAcceptsConnections) {
  ASSERT_TRUE(c_->World().SetStartupPolls(2));
  // Started through the simulator itself, because StartCluster would do its own waiting and use up
  // the startup polls.
  ASSERT_TRUE(c_->World().Run("h1", {"--json", "--yes", "start-node", "--dravin-id", a_}));
  ASSERT_TRUE(c_->World().Run("h2", {"--json", "--yes", "start-node", "--dravin-id", b_}));
  auto clock = std::make_shared<PauseCounter>();
  const size_t start = Polls();
  auto st = Wait(WithClock(Context::Background(), clock), nodes_, 2);
  ASSERT_TRUE(st) << st.error().What();
  // Each host refuses two polls and accepts on the third, so two hosts need at least 2 * 3 = 6.
  EXPECT_GE(Polls() - start, 6u);
  // With r rounds there are 2r polls and r - 1 pauses. Three rounds give 2 pauses, and 2 * 2 + 2 =
  // 6 polls.
  EXPECT_EQ(static_cast<size_t>(clock->pauses) * 2 + 2, Polls() - start)
      << "a pause between every two polls, none before the first";

  // Nodes that accept connections already: one poll per host, no pause.
  const size_t before = Polls();
  clock->pauses = 0;
  st = Wait(WithClock(Context::Background(), clock), nodes_, 2);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Polls(), before + 2);
  EXPECT_EQ(clock->pauses, 0);
}

TEST_F(ConnectableWait, EndsWithTheContextsErrorAndPollsNoMore) {
  // Far more polls than the test can make, so the nodes never accept connections and only the
  // context can end the waits.
  ASSERT_TRUE(c_->World().SetStartupPolls(1000000));
  RoleMap m;
  m[Role::Leaf] = nodes_;
  {
    // The deadline spans the start as well, and has to leave time for it: the output must end with
    // the wait's lines, not with a failed start.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(2500));
    auto st = Start(m, false, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().What();
    EXPECT_TRUE(c_->Out().ends_with("Waiting for Leaf nodes to accept connections\n✘ Leaf nodes did not come online\n"))
        << c_->Out();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels from another thread while Wait blocks this one. The jthread is joined when the block
    // ends, before the polls are counted.
    std::jthread interrupt([cancel](std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      cancel();
    });
    auto st = Wait(ctx, nodes_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().What();
  }
  auto polls = Polls();
  // A polling loop left running would have this long to add to the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Polls(), polls) << "the wait kept polling after it ended";

  // Already over before the first try: nothing is polled.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = Wait(done, nodes_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(Polls(), polls);
}

TEST_F(ConnectableWait, NodeMissingFromItsHostOrFailedPollEndsTheWait) {
  HostNodes lost = nodes_;
  lost[c_->Host("h2")].push_back("0123456789ABCDEF");
  ASSERT_TRUE(c_->World().Run("h1", {"--json", "--yes", "start-node", "--dravin-id", a_}));
  ASSERT_TRUE(c_->World().Run("h2", {"--json", "--yes", "start-node", "--dravin-id", b_}));
  // This context has no deadline, so the wait must give up by itself when an id isn't listed
  // instead of treating the node as slow to start.
  auto st = Wait(Context::Background(), lost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "node 0123456789ABCDEF is no longer listed on host h2");

  // Hosts polled at once still end the wait with the first host's failure.
  HostNodes bothLost = nodes_;
  for (auto& [host, ids] : bothLost) ids.push_back("0123456789ABCDEF");
  // A parallelism of 4 covers both hosts at once, so either may fail first. The error must still
  // name the first host in map order, and repeating the run makes a dependence on timing more
  // likely to show.
  for (int run = 0; run < 3; ++run) {
    st = Wait(Context::Background(), bothLost, 4);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              "node 0123456789ABCDEF is no longer listed on host " + bothLost.begin()->first->Hostname());
  }

  // All ids in nodes_ exist, so only the failing command can end this wait. The error has to carry
  // the command's own text.
  ASSERT_TRUE(c_->World().AddFault({.host = "h1", .subcommand = "list-nodes", .stderrText = "broken", .exitCode = 3}));
  st = Wait(Context::Background(), nodes_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Has(st.error().What(), "broken")) << st.error().What();
}

}  // namespace
}  // namespace rigkit::cluster_access_test
