// Lookups that connect leaves through a real environment: its snapshot
// lists the simulated hosts, its connection manager connects them.
#include "rigkit/queries/lookups.h"

#include <gtest/gtest.h>

#include <set>

#include "fakes/dravinctl/world.h"
#include "rigkit/queries/query_world.h"

namespace rigkit::queries {
namespace {

namespace sim = rigkit::testing::sim;

using testing::Bg;

// Scripted answers are matched by the statement's text, so this has to equal what the lookup sends
// for "db" character for character; otherwise the simulator would answer from its world and the
// failure tests would get valid partitions.
const char* kPartitionsOfDb =
    "SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID FROM information_schema.distributed_partitions WHERE "
    "DATABASE_NAME='db'";

class LookupsTest : public testing::StandardClusterTest {
 protected:
  // The hosts on which anything ran, apart from the master's.
  std::set<std::string> HostsAsked() {
    // Each recorded call adds its host, h1 included, and the set folds repeated calls on one host
    // into a single entry.
    std::set<std::string> out;
    auto calls = World().Calls();
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed read therefore marks
    // the test as failed here and yields an empty set.
    EXPECT_TRUE(calls);
    if (calls) {
      for (const auto& c : *calls) out.insert(c.host);
    }
    return out;
  }
};

TEST_F(LookupsTest, EveryPartitionWithTheConnectorOfItsLeaf) {
  auto all = ConnectorsForAllPartitions(Bg(), Env(), "db", AllPartitions);
  ASSERT_TRUE(all) << all.error().What();
  std::vector<std::pair<std::string, std::string>> got;
  for (const PartitionConnector& p : *all) {
    // This has to stop the test, because the next line dereferences the connector.
    ASSERT_NE(p.NodeConnector, nullptr);
    got.emplace_back(p.Partition, p.NodeConnector->DravinID);
  }
  // Redundancy 2 gives each of the 4 partitions two copies, hence 8 pairs, the group 1 copy before
  // the group 2 copy. Even ordinals lie on the leaves at port 3306, odd ones on those at 3307.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"db_0", c_.leaf1a},
                                                                   {"db_0", c_.leaf2a},
                                                                   {"db_1", c_.leaf1b},
                                                                   {"db_1", c_.leaf2b},
                                                                   {"db_2", c_.leaf1a},
                                                                   {"db_2", c_.leaf2a},
                                                                   {"db_3", c_.leaf1b},
                                                                   {"db_3", c_.leaf2b}}));
  // The connectors reach their leaves.
  auto reached = (*all)[3].NodeConnector->Query(Bg(), "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES");
  ASSERT_TRUE(reached) << reached.error().What();
  // Entry 3 is the second copy of db_1, on leaf2b. That leaf was the sixth node added to the
  // cluster, so its node id is 6.
  EXPECT_EQ(reached->Rows.at(0).at("NODE_ID"), "6");

  auto replicas = ConnectorsForAllPartitions(Bg(), Env(), "db", SlavePartitions);
  ASSERT_TRUE(replicas) << replicas.error().What();
  // Of the 8 copies 4 are replicas. The size is asserted first because front() on an empty vector
  // is undefined.
  ASSERT_EQ(replicas->size(), 4u);
  EXPECT_EQ(replicas->front().NodeConnector->DravinID, c_.leaf2a);
}

// Group 1 holds every master; the leaves of group 2 on h3 are connected
// all the same.
TEST_F(LookupsTest, EveryLeafIsConnectedWhateverTheFilter) {
  auto masters = ConnectorsForAllPartitions(Bg(), Env(), "db", MasterPartitions);
  ASSERT_TRUE(masters) << masters.error().What();
  ASSERT_EQ(masters->size(), 4u);
  for (const PartitionConnector& p : *masters) {
    EXPECT_TRUE(p.NodeConnector->DravinID == c_.leaf1a || p.NodeConnector->DravinID == c_.leaf1b) << p.Partition;
  }
  // h3 holds replicas only, so none of the returned connectors leads there, yet it must appear
  // among the hosts asked.
  EXPECT_EQ(HostsAsked(), (std::set<std::string>{"h1", "h2", "h3"}));
}

// An id that no node has is quoted in the message. "leaf-x" is not a number, so the partition read
// has already turned it into an empty string, which leaves two spaces in the second message.
TEST_F(LookupsTest, APartitionOnAnUnknownNode) {
  for (const auto& [nodeId, message] : std::vector<std::pair<std::string, std::string>>{
           {"99", "Unable to find node with id 99 in node lookup"},
           {"leaf-x", "Unable to find node with id  in node lookup"}}) {
    // With times = 1 the answer is used up by the lookup below, so the second round gets its own
    // row and not the first one again.
    ASSERT_TRUE(World().AddSqlAnswer({.statement = kPartitionsOfDb,
                                      .columns = {"DATABASE_NAME", "ORDINAL", "ROLE", "NODE_ID"},
                                      .rows = {{{"DATABASE_NAME", "db"}, {"ORDINAL", "0"}, {"ROLE", "Master"},
                                                {"NODE_ID", nodeId}}},
                                      .times = 1}));
    auto got = ConnectorsForAllPartitions(Bg(), Env(), "db", AllPartitions);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), message);
  }
}

TEST_F(LookupsTest, FailuresEndTheLookup) {
  // "x" is not a role the partition read accepts. Its error comes out of the lookup with the same
  // text as from ShowPartitions itself.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = kPartitionsOfDb, .columns = {"ROLE"}, .rows = {{{"ROLE", "x"}}}}));
  auto bad = ConnectorsForAllPartitions(Bg(), Env(), "db", AllPartitions);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Read invalid role for partition 'x'");
}

TEST_F(LookupsTest, EnsureNodeIDsAsksOnlyNodesWithoutOne) {
  cluster::Node known = NodeOn("h3", c_.leaf2a, 3306);
  // NodeOn leaves the id unset, so a node that already has one must be given it by hand.
  known.NodeID = "5";
  auto same = EnsureNodeIDs(Bg(), Env(), {known});
  ASSERT_TRUE(same) << same.error().What();
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ(same->front().NodeID, "5");
  EXPECT_TRUE(HostsAsked().empty()) << "a host was connected";

  cluster::Node unknown = NodeOn("h2", c_.leaf1b, 3307);
  // The node without an id goes first, so the checks below also show that the result keeps the
  // order of the input.
  auto filled = EnsureNodeIDs(Bg(), Env(), {unknown, known});
  ASSERT_TRUE(filled) << filled.error().What();
  ASSERT_EQ(filled->size(), 2u);
  EXPECT_EQ((*filled)[0].DravinID, c_.leaf1b);
  // leaf1b was the fourth node added to the cluster.
  EXPECT_EQ((*filled)[0].NodeID, "4");
  EXPECT_EQ((*filled)[1].NodeID, "5");
  EXPECT_EQ(HostsAsked(), (std::set<std::string>{"h2"}));

  // The answer has the column but no rows, and the id read needs exactly one row. One node that
  // cannot be resolved fails the whole call, even though the other already has its id.
  ASSERT_TRUE(World().AddSqlAnswer(
      {.host = "h2", .statement = "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES", .columns = {"NODE_ID"}}));
  auto failed = EnsureNodeIDs(Bg(), Env(), {known, unknown});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "Could not get node id");
}

}  // namespace
}  // namespace rigkit::queries
