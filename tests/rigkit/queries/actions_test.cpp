// Cluster statements against the dravinctl simulator, whose world they change.
#include "rigkit/queries/actions.h"

#include <gtest/gtest.h>

#include "fakes/dravinctl/world.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/queries/query_world.h"
#include "rigkit/wrench/wrench.h"

namespace rigkit::queries {
namespace {

namespace sim = rigkit::testing::sim;

using testing::Bg;

// Tests send a statement through a connector and then look at two things: the text that was sent,
// from Statements(), and the simulated cluster it changed, from Read().
class ActionsTest : public testing::StandardClusterTest {
 protected:
  // Returns a copy of the world as it is now, so it has to be read again after each statement. If
  // reading fails, the failure is recorded and the test goes on with an empty world.
  sim::World Read() {
    auto w = World().Read();
    EXPECT_TRUE(w.has_value());
    return w.value_or(sim::World{});
  }
  // The result refers into w. Passing Read() directly works only while the reference is used
  // within the same expression; it must not be stored. An unknown ID records a failure and returns
  // an empty static member, since ASSERT cannot be used in a function that returns a value.
  const sim::Member& Member(const sim::World& w, const std::string& id) {
    for (const sim::Member& m : w.cluster.members) {
      if (m.dravinId == id) return m;
    }
    static const sim::Member none;
    ADD_FAILURE() << "no member " << id;
    return none;
  }
};

TEST_F(ActionsTest, DetachAndAttachALeafByItsHostnameAndPort) {
  cluster::Node leaf = NodeOn("h2", c_.leaf1b, 3307);
  ASSERT_TRUE(DetachLeaf(Bg(), Master(), leaf));
  // The host is a quoted literal and the port a bare number.
  EXPECT_EQ(Statements().back(), "DETACH LEAF 'h2':3307");
  EXPECT_EQ(Member(Read(), c_.leaf1b).state, "detached");

  ASSERT_TRUE(AttachLeaf(Bg(), Master(), leaf));
  // An attached member has an empty state, and NO REBALANCE keeps attaching apart from moving
  // partitions, which Rebalance requests separately.
  EXPECT_EQ(Statements().back(), "ATTACH LEAF 'h2':3307 NO REBALANCE");
  EXPECT_EQ(Member(Read(), c_.leaf1b).state, "");

  // The server's refusal comes back as it is.
  auto again = AttachLeaf(Bg(), Master(), leaf);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().What().find("is already attached"), std::string::npos) << again.error().What();
  // The ID belongs to a real leaf, yet the call is refused, because the statement identifies a
  // leaf by host and port alone.
  auto stranger = DetachLeaf(Bg(), Master(), NodeOn("h9", c_.leaf1b, 3307));
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().What().find("Leaf h9:3307 is not part of the cluster"), std::string::npos);
}

// Each quote inside the host is doubled, so the whole input stays one literal. The server's answer
// repeats the original name, which shows that it was read back as a single host, and no member
// changed state.
TEST_F(ActionsTest, AHostnameIsALiteralInTheStatement) {
  auto st = DetachLeaf(Bg(), Master(), NodeOn("h2' OR '1'='1", c_.leaf1a, 3306));
  ASSERT_FALSE(st);
  EXPECT_EQ(Statements().back(), "DETACH LEAF 'h2'' OR ''1''=''1':3306");
  EXPECT_NE(st.error().What().find("Leaf h2' OR '1'='1:3306 is not part of the cluster"), std::string::npos)
      << st.error().What();
  // Kept in a named variable because a temporary in the loop header would be destroyed before its
  // members are visited.
  const sim::World w = Read();
  for (const sim::Member& m : w.cluster.members) EXPECT_EQ(m.state, "") << m.dravinId;
}

TEST_F(ActionsTest, DatabaseStatements) {
  // Starts with three pending moves so that the effect of the rebalance is visible when the count
  // drops to 0.
  ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
    w.cluster.databases[0].rebalanceMoves = 3;
    return Ok();
  }));
  ASSERT_TRUE(SnapshotDatabase(Bg(), Master(), "db"));
  ASSERT_TRUE(SyncSnapshotDatabase(Bg(), Master(), "db"));
  ASSERT_TRUE(RestoreRedundancy(Bg(), Master(), "db"));
  ASSERT_TRUE(Rebalance(Bg(), Master(), "db"));
  // Database names are quoted with backticks as identifiers, unlike hosts. The list is compared in
  // full, so it must be checked before the refused calls below add to it.
  EXPECT_EQ(Statements(), (std::vector<std::string>{"SNAPSHOT DATABASE `db`", "SYNC_SNAPSHOT DATABASE `db`",
                                                    "RESTORE REDUNDANCY on `db`", "REBALANCE PARTITIONS on `db`"}));
  const sim::World w = Read();
  const sim::Database& db = w.cluster.databases[0];
  // The plain and the synchronous snapshot each add one.
  EXPECT_EQ(db.snapshots, 2);
  EXPECT_EQ(db.redundancyRestores, 1);
  EXPECT_EQ(db.rebalanceMoves, 0);

  auto unknown = SnapshotDatabase(Bg(), Master(), "nodb");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().What().find("Unknown database 'nodb'"), std::string::npos);
  // Only the master aggregator takes cluster statements.
  auto child = Rebalance(Bg(), Connector("h1", c_.child), "db");
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().What().find("only be run on the master aggregator"), std::string::npos);
}

TEST_F(ActionsTest, UpgradeStatements) {
  // The steps run in upgrade order: prepare, wait, upgrade variables, unlock. Unlocking is what
  // clears the prepared flag again.
  ASSERT_TRUE(PrepareForOnlineUpgrade(Bg(), Master()));
  EXPECT_TRUE(Read().cluster.upgradePrepared);
  // Preparing twice is refused by the server and not held back by the client, so the statement
  // shows up twice in the list below.
  auto twice = PrepareForOnlineUpgrade(Bg(), Master());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().What().find("already prepared"), std::string::npos);
  ASSERT_TRUE(WaitForUpgrade(Bg(), Master()));
  ASSERT_TRUE(UpgradeVariables(Bg(), Master()));
  ASSERT_TRUE(UnlockUpgrade(Bg(), Master()));
  sim::World w = Read();
  EXPECT_FALSE(w.cluster.upgradePrepared);
  EXPECT_EQ(w.cluster.upgradeWaits, 1);
  EXPECT_TRUE(w.cluster.variablesUpgraded);
  EXPECT_EQ(Statements(), (std::vector<std::string>{"PREPARE FOR UPGRADE", "PREPARE FOR UPGRADE", "WAIT FOR UPGRADE",
                                                    "UPGRADE VARIABLES", "UNLOCK UPGRADE FORCE"}));
}

// An enabled failure point fails its statement before anything runs.
TEST_F(ActionsTest, FailurePointsSendNothing) {
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  struct Case {
    std::string point;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"fail-final-rebalance", [&] { return Rebalance(Bg(), Master(), "db"); }},
      {"fail-wait-for-upgrade", [&] { return WaitForUpgrade(Bg(), Master()); }},
      {"fail-upgrade-variables", [&] { return UpgradeVariables(Bg(), Master()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    wrench::Init(io.get(), {c.point});
    auto st = c.run();
    // Failure points outlive the call, so they are cleared before the assertions; an early return
    // from ASSERT would otherwise leave one enabled for later tests.
    wrench::Init(io.get(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "Simulating failure");
    // Callers can recognise a simulated failure by the error itself, not just by its text.
    EXPECT_TRUE(Is(st.error(), wrench::ErrSimulatingFailure));
  }
  // Has to come before the successful Rebalance below, which does run dravinctl.
  auto calls = World().Calls();
  ASSERT_TRUE(calls);
  EXPECT_TRUE(calls->empty()) << "dravinctl ran " << calls->size() << " times";
  // Another point enabled leaves the statements alone.
  wrench::Init(io.get(), {"fail-attach-1"});
  EXPECT_TRUE(Rebalance(Bg(), Master(), "db"));
  wrench::Init(io.get(), {});
}

TEST_F(ActionsTest, SafeRestartIsDoneOnceTheNodeTakesTheReset) {
  ASSERT_TRUE(World().Update([&](sim::World& w) -> Status {
    // The node turns down the reset twice, so the third check is the first to report done.
    sim::FindNode(w, "h2", c_.leaf1a)->resetPolls = 2;
    return Ok();
  }));
  NodeConnector leaf = Connector("h2", c_.leaf1a);
  EXPECT_FALSE(IsSafeRestartDone(Bg(), leaf));
  EXPECT_FALSE(IsSafeRestartDone(Bg(), leaf));
  EXPECT_TRUE(IsSafeRestartDone(Bg(), leaf));
  // Each check is itself a reset statement and not a passive query, so polling three times sends
  // three of them.
  EXPECT_EQ(CountOf("CLUSTER MEMBER RESET 0"), 3u);
  // A node that cannot be reached is not done either, and no error.
  EXPECT_FALSE(IsSafeRestartDone(Bg(), Connector("h2", "NO-SUCH-NODE")));
}

TEST_F(ActionsTest, UpdateConfigSetsTheKeyOnTheNodeAndGlobally) {
  NodeConnector leaf = Connector("h2", c_.leaf1a);
  // Goes through the update-config subcommand of dravinctl and not through an SQL statement, which
  // is why the recorded calls are examined here.
  ASSERT_TRUE(UpdateConfig(Bg(), leaf, "max_connection_threads", "256"));
  auto calls = World().Calls();
  ASSERT_TRUE(calls);
  ASSERT_FALSE(calls->empty());
  const auto& args = calls->back().args;
  EXPECT_EQ(calls->back().subcommand, "update-config");
  // Joining the arguments with spaces lets one search check that every flag is followed by its own
  // value, in this order.
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  EXPECT_NE(joined.find("--dravin-id " + c_.leaf1a + " --key max_connection_threads --value 256 --set-global"),
            std::string::npos)
      << joined;
  sim::World w = Read();
  // One call changes two places: the node's stored configuration and, through --set-global, its
  // variables. The pointer refers into w, which must stay alive while it is used.
  const sim::Node* n = sim::FindNode(w, "h2", c_.leaf1a);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->config.at("max_connection_threads"), "256");
  EXPECT_EQ(n->variables.at("max_connection_threads"), "256");

  // An empty value is reported as an error.
  EXPECT_FALSE(UpdateConfig(Bg(), leaf, "max_connection_threads", ""));
}

}  // namespace
}  // namespace rigkit::queries
