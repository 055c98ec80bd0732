// The waits against the dravinctl simulator, whose states move on with
// every read: each wait is shown to succeed, to run out of time and to stop
// once its context is cancelled.
#include "rigkit/queries/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/dravinctl/world.h"
#include "io/manager.h"
#include "rigkit/queries/query_world.h"
#include "util/clock.h"

namespace rigkit::queries {
namespace {

using namespace std::chrono_literals;
using dravin::role::Role;
using rigkit::testing::SimSqlAnswer;
namespace sim = rigkit::testing::sim;

using testing::Bg;

constexpr const char* kTimedOut = "timeout while waiting for state to become 'true'";
// For waits that can never finish: a clock on which the wait's own
// time-out passes in 300ms. Every other wait runs on the system's clock, so
// one that polled on after a cancel would not end at all.
Context Hurried(std::chrono::nanoseconds own) {
  return WithClock(Bg(), util::NewFastClock(static_cast<double>(own / 300ms)));
}

class WaitsTest : public testing::StandardClusterTest {
 protected:
  // Sends a statement to the master aggregator behind the suite's back.
  void Sql(const std::string& statement) {
    auto r = World().Run("h1", {"--json", "--yes", "query", "--dravin-id", c_.master, "--sql", statement});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }
  sim::Node& NodeIn(sim::World& w, const std::string& host, const std::string& id) {
    sim::Node* n = sim::FindNode(w, host, id);
    EXPECT_NE(n, nullptr);
    return *n;
  }

  // Runs `wait` with a context that is cancelled once `sql` has been sent
  // `times` times; the wait must end with the context's error and send
  // nothing more afterwards.
  void ExpectStopsOnCancel(const std::string& sql, size_t times, const std::function<Status(const Context&)>& wait) {
    auto made = WithCancel(Bg());
    const Context ctx = made.first;
    const CancelFunc cancel = made.second;
    std::atomic<bool> stop{false};
    std::jthread canceller([&] {
      while (!stop && CountOf(sql) < times) std::this_thread::sleep_for(5ms);
      cancel();
    });
    Status st = wait(ctx);
    stop = true;
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().What();
    size_t sent = Statements().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Statements().size(), sent) << "the wait kept polling after it returned";
  }
};

TEST_F(WaitsTest, NodesOnlineOnceEveryResetIsTaken) {
  EXPECT_TRUE(WaitForNodesToBeOnline(Bg(), {}));
  EXPECT_TRUE(Statements().empty());

  EditWorld([&](sim::World& w) {
    NodeIn(w, "h2", c_.leaf1a).resetPolls = 2;
    NodeIn(w, "h3", c_.leaf2a).resetPolls = 1;
  });
  ASSERT_TRUE(WaitForNodesToBeOnline(Bg(), {Connector("h2", c_.leaf1a), Connector("h3", c_.leaf2a)}));
  // A try stops at the first node not done: h3's node is asked only once
  // h2's has taken its reset.
  auto calls = World().Calls();
  ASSERT_TRUE(calls);
  std::vector<std::string> hosts;
  for (const auto& c : *calls) {
    if (c.subcommand == "query") hosts.push_back(c.host);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"h2", "h2", "h2", "h3", "h2", "h3"}));
}

TEST_F(WaitsTest, NodesOnlineTimesOutAndStopsOnCancel) {
  EditWorld([&](sim::World& w) { NodeIn(w, "h2", c_.leaf1a).resetPolls = 1'000'000; });
  std::vector<NodeConnector> conns{Connector("h2", c_.leaf1a)};
  auto st = WaitForNodesToBeOnline(Hurried(kNodesOnlineTimeout), conns);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kTimedOut);

  ExpectStopsOnCancel("CLUSTER MEMBER RESET 0", CountOf("CLUSTER MEMBER RESET 0") + 2,
                      [&](const Context& ctx) { return WaitForNodesToBeOnline(ctx, conns); });
}

// A cancelled context sends nothing at all: the check comes before the try.
TEST_F(WaitsTest, ACancelledContextEndsEveryWaitBeforeItsFirstTry) {
  auto [ctx, cancel] = WithCancel(Bg());
  cancel();
  NodeConnector leaf = Connector("h2", c_.leaf1a);
  for (const Status& st : {WaitForNodesToBeOnline(ctx, {leaf}),
                           WaitForLocalRecovery(ctx, leaf, Role::Leaf),
                           WaitForPartitionRecovery(ctx, Master(), 60s)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().What();
  }
  EXPECT_TRUE(Statements().empty());
}

TEST_F(WaitsTest, LocalRecoveryOfARestartedNode) {
  EditWorld([](sim::World& w) {
    w.resetPolls = 2;
    w.recoveryPolls = 2;
  });
  auto restarted = World().Run("h2", {"--json", "--yes", "restart-node", "--dravin-id", c_.leaf1a});
  ASSERT_TRUE(restarted);
  ASSERT_EQ(restarted->exitCode, 0) << restarted->err;

  ASSERT_TRUE(WaitForLocalRecovery(Bg(), Connector("h2", c_.leaf1a), Role::Leaf));
  auto statements = Statements();
  // Two refused resets, then databases recovering twice, then online.
  ASSERT_GE(statements.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(statements.begin(), statements.begin() + 3),
            std::vector<std::string>(3, "CLUSTER MEMBER RESET 0"));
  EXPECT_EQ(CountOf("SHOW DATABASES EXTENDED"), 3u);
}

TEST_F(WaitsTest, LocalRecoveryAcceptsStatesByRole) {
  struct Case {
    std::string name;
    Role role;
    std::vector<std::string> states;
    std::string error;  // empty: done
  };
  const std::vector<Case> cases = {
      {"aggregator online and replicating", Role::Aggregator, {"online", "replicating"}, ""},
      {"master replicating", Role::Master, {"online", "replicating"}, kTimedOut},
      {"leaf pending and replicating", Role::Leaf, {"pending", "replicating"}, ""},
      {"aggregator pending", Role::Aggregator, {"pending"}, kTimedOut},
      {"no databases", Role::Master, {}, ""},
      // The walk stops at the first unacceptable row.
      {"aggregator pending before unrecoverable", Role::Aggregator, {"pending", "unrecoverable"}, kTimedOut},
      {"leaf pending before unrecoverable", Role::Leaf, {"pending", "unrecoverable"}, "Database d1 is unrecoverable"},
      {"unrecoverable first", Role::Master, {"unrecoverable", "pending"}, "Database d0 is unrecoverable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSqlAnswer a{.host = "h1", .statement = "SHOW DATABASES EXTENDED", .columns = {"Database", "State"}};
    for (size_t i = 0; i < c.states.size(); ++i) a.rows.push_back({{"Database", "d" + std::to_string(i)}, {"State", c.states[i]}});
    EditWorld([](sim::World& w) { w.sql.clear(); });
    ASSERT_TRUE(World().AddSqlAnswer(a));
    // Only a wait that can never finish is given the short time-out.
    auto st = WaitForLocalRecovery(c.error == kTimedOut ? Hurried(kLocalRecoveryTimeout) : Bg(), Connector("h1", c_.child), c.role);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

TEST_F(WaitsTest, LocalRecoveryWaitsOnAPendingDatabaseUntilItMovesOn) {
  EditWorld([](sim::World& w) {
    w.cluster.databases[0].state = "pending";
    w.cluster.databases[0].nextStates = {"pending", "online"};
  });
  ASSERT_TRUE(WaitForLocalRecovery(Bg(), Connector("h1", c_.child), Role::Aggregator));
  EXPECT_EQ(CountOf("SHOW DATABASES EXTENDED"), 3u);
}

TEST_F(WaitsTest, LocalRecoveryReadsNoDatabasesBeforeTheResetIsTaken) {
  EditWorld([&](sim::World& w) { NodeIn(w, "h2", c_.leaf1a).resetPolls = 1'000'000; });
  NodeConnector leaf = Connector("h2", c_.leaf1a);
  auto st = WaitForLocalRecovery(Hurried(kLocalRecoveryTimeout), leaf, Role::Leaf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kTimedOut);
  EXPECT_EQ(CountOf("SHOW DATABASES EXTENDED"), 0u);

  ExpectStopsOnCancel("CLUSTER MEMBER RESET 0", CountOf("CLUSTER MEMBER RESET 0") + 2,
                      [&](const Context& ctx) { return WaitForLocalRecovery(ctx, leaf, Role::Leaf); });
}

TEST_F(WaitsTest, LocalRecoveryEndsOnAFailedDatabaseRead) {
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "SHOW DATABASES EXTENDED", .error = "ERROR 2002: lost connection"}));
  auto st = WaitForLocalRecovery(Bg(), Connector("h2", c_.leaf1a), Role::Leaf);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("ERROR 2002: lost connection"), std::string::npos) << st.error().What();
  EXPECT_EQ(CountOf("SHOW DATABASES EXTENDED"), 1u);
}

TEST_F(WaitsTest, PartitionRecoveryAfterALeafIsAttachedAgain) {
  EditWorld([](sim::World& w) { w.cluster.attachRecoveryPolls = 3; });
  Sql("DETACH LEAF 'h2':3307");
  // A detached leaf's pending partitions do not hold the wait up.
  ASSERT_TRUE(WaitForPartitionRecovery(Bg(), Master(), 60s));
  EXPECT_EQ(CountOf("SHOW CLUSTER STATUS"), 1u);

  Sql("ATTACH LEAF 'h2':3307 NO REBALANCE");
  ASSERT_TRUE(WaitForPartitionRecovery(Bg(), Master(), 60s));
  EXPECT_EQ(CountOf("SHOW CLUSTER STATUS"), 1u + 4u);
}

TEST_F(WaitsTest, PartitionRecoveryTimesOutOnADownLeafAndStopsOnCancel) {
  EditWorld([&](sim::World& w) { sim::StopProcess(NodeIn(w, "h3", c_.leaf2b)); });
  auto st = WaitForPartitionRecovery(Bg(), Master(), 300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kTimedOut);

  ExpectStopsOnCancel("SHOW CLUSTER STATUS", CountOf("SHOW CLUSTER STATUS") + 2,
                      [&](const Context& ctx) { return WaitForPartitionRecovery(ctx, Master(), 60s); });
}

TEST_F(WaitsTest, PartitionRecoveryEndsOnAFailedRead) {
  auto st = WaitForPartitionRecovery(Bg(), Connector("h2", c_.leaf1a), 60s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("only be run on an aggregator"), std::string::npos) << st.error().What();
}

class PromotionsTest : public WaitsTest {
 protected:
  void Detach(const std::string& address) { Sql("DETACH LEAF " + address); }
};

TEST_F(PromotionsTest, ReplicasOfTheOtherGroupArePromotedOnceItsLeavesAreDetached) {
  EditWorld([](sim::World& w) { w.cluster.promotionPolls = 2; });
  Detach("'h2':3306");
  Detach("'h2':3307");
  ASSERT_TRUE(WaitForPromotions(Bg(), Env(), 2));
  EXPECT_EQ(Out(), "Waiting for all partitions in AG 2 to be promoted\n");
  EXPECT_EQ(CountOf("SHOW CLUSTER STATUS"), 3u);
  EXPECT_EQ(CountOf("SELECT * FROM INFORMATION_SCHEMA.MV_NODES"), 1u);
}

TEST_F(PromotionsTest, TimesOutWhileALeafStillHoldsReplicasAndStopsOnCancel) {
  Detach("'h2':3306");  // h2:3307's pair on h3 keeps its replicas
  auto st = WaitForPromotions(Hurried(kPromotionsTimeout), Env(), 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kTimedOut);

  ExpectStopsOnCancel("SHOW CLUSTER STATUS", CountOf("SHOW CLUSTER STATUS") + 2,
                      [&](const Context& ctx) { return WaitForPromotions(ctx, Env(), 2); });
}

TEST_F(PromotionsTest, NoLineInJSON) {
  Env().Io->SetFormat(io::output::Format::JSON);
  ASSERT_TRUE(WaitForPromotions(Bg(), Env(), 1));  // group 1 holds the masters
  EXPECT_EQ(Out(), "");
}

// Which status rows keep the wait going: only replica partitions of user
// databases on leaves of the group that were online when it began.
TEST_F(PromotionsTest, WhichRowsCount) {
  // Leaf 6 (group 2) is down from the start.
  EditWorld([&](sim::World& w) { sim::StopProcess(NodeIn(w, "h3", c_.leaf2b)); });
  struct Case {
    std::string name;
    std::map<std::string, std::string> row;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"replica on a watched leaf", {{"NodeID", "5"}, {"Database", "db_1"}, {"Role", "async slave"}}, true},
      {"sync replica on a watched leaf", {{"NodeID", "5"}, {"Database", "db_1"}, {"Role", "sync slave"}}, true},
      {"leaf of the other group", {{"NodeID", "3"}, {"Database", "db_1"}, {"Role", "sync slave"}}, false},
      {"leaf not online when the wait began", {{"NodeID", "6"}, {"Database", "db_1"}, {"Role", "sync slave"}}, false},
      {"system database", {{"NodeID", "5"}, {"Database", "cluster"}, {"Role", "sync slave"}}, false},
      {"system database by prefix", {{"NodeID", "5"}, {"Database", "sharding_3"}, {"Role", "sync slave"}}, false},
      {"reference database",
       {{"NodeID", "5"}, {"Database", "db"}, {"Role", "sync slave"}, {"MetadataRole", "Reference"}},
       false},
      {"master partition", {{"NodeID", "5"}, {"Database", "db_1"}, {"Role", "master"}}, false},
      {"other replica-like role", {{"NodeID", "5"}, {"Database", "db_1"}, {"Role", "slave"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditWorld([](sim::World& w) { w.sql.clear(); });
    ASSERT_TRUE(World().AddSqlAnswer({.statement = "SHOW CLUSTER STATUS",
                                      .columns = {"NodeID", "Database", "Role", "MetadataRole"},
                                      .rows = {c.row}}));
    auto st = WaitForPromotions(c.waits ? Hurried(kPromotionsTimeout) : Bg(), Env(), 2);
    if (c.waits) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), kTimedOut);
    } else {
      EXPECT_TRUE(st) << st.error().What();
    }
  }
}

}  // namespace
}  // namespace rigkit::queries
