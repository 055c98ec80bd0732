// Cluster membership and SQL through the simulator, across two hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/dravinctl_world.h"
#include "world.h"

namespace rigkit::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Each test gets a fresh world with two hosts, so a command run on one host can be checked for its
// effect on the other.
class SimClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world_.emplace(std::move(*w));
    ASSERT_TRUE(world_->AddHost("ma", {"127.0.0.11"}));
    ASSERT_TRUE(world_->AddHost("leafhost", {"127.0.0.12"}));
  }

  // Puts the two global flags first, where the simulator demands them, and leaves the exit status
  // to Ok and Err. A program that could not be run at all is recorded as a failure and gives an
  // empty SimRun, so the caller goes on.
  SimRun Call(const std::string& host, std::vector<std::string> sub) {
    std::vector<std::string> args{"--json", "--yes"};
    args.insert(args.end(), sub.begin(), sub.end());
    auto r = world_->Run(host, args);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : SimRun{};
  }

  json Ok(const std::string& host, std::vector<std::string> sub) {
    SimRun r = Call(host, std::move(sub));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Output that is not JSON becomes a null value instead of an exception from parse; a later
    // at() on it throws and so ends the test.
    return json::accept(r.out) ? json::parse(r.out) : json();
  }

  std::string Err(const std::string& host, std::vector<std::string> sub) {
    SimRun r = Call(host, std::move(sub));
    EXPECT_NE(r.exitCode, 0) << r.out;
    return r.err;
  }

  // The result can be opened with the key of the named host alone, so a caller has to name the
  // host the command will run on, not the one the password is for.
  std::string Sealed(const std::string& host, const std::string& pw) {
    auto s = world_->SealFor(host, pw);
    EXPECT_TRUE(s) << s.error().What();
    return s ? *s : "";
  }

  // A master on "ma" made through the simulator's own subcommands.
  std::string Bootstrap() {
    std::string id = Ok("ma", {"create-node", "--secure-password", Sealed("ma", "rootpw")}).value("dravinId", "");
    Ok("ma", {"bootstrap-aggregator", "--host", "127.0.0.11", "--dravin-id", id});
    return id;
  }

  std::optional<DravinctlWorld> world_;
};

TEST_F(SimClusterTest, LeafAddedOnTheMasterShowsInShowLeavesAndOnItsHost) {
  std::string master = Bootstrap();
  std::string leaf = Ok("leafhost", {"create-node", "--port", "3307", "--secure-password", Sealed("leafhost", "leafpw")})
                         .value("dravinId", "");

  // The leaf's password is sealed under the master host's key.
  EXPECT_THAT(Err("ma", {"add-leaf", "--host", "127.0.0.12", "--port", "3307", "--secure-password",
                         Sealed("ma", "wrong")}),
              HasSubstr("Access denied"));
  // The same call as the refused one but for the password and the group, so the refusal has left
  // no half-added leaf behind.
  Ok("ma", {"add-leaf", "--host", "127.0.0.12", "--port", "3307", "--secure-password", Sealed("ma", "leafpw"),
            "--availability-group", "2"});

  json leaves = Ok("ma", {"show-leaves"});
  ASSERT_EQ(leaves.at("leaves").size(), 1u);
  const json& l = leaves["leaves"][0];
  EXPECT_EQ(l.at("host"), "127.0.0.12");
  // show-leaves gives ports and groups as strings, whereas list-nodes below gives the group as the
  // number 2.
  EXPECT_EQ(l.at("port"), "3307");
  EXPECT_EQ(l.at("availabilityGroup"), "2");
  EXPECT_EQ(l.at("state"), "online");
  // A leaf has no pair until high availability is enabled.
  EXPECT_TRUE(l.at("pairHost").is_null());

  // Adding the leaf on the master has to change the node's role and group on the leaf's own host
  // as well.
  json nodes = Ok("leafhost", {"list-nodes"});
  EXPECT_EQ(nodes["nodes"][0].at("role"), "Leaf");
  EXPECT_EQ(nodes["nodes"][0].at("availabilityGroup"), 2);
  EXPECT_EQ(Ok("ma", {"list-nodes", "--role", "Master"}).at("nodes").size(), 1u);

  json aggs = Ok("ma", {"show-aggregators"});
  ASSERT_EQ(aggs.at("aggregators").size(), 1u);
  EXPECT_EQ(aggs["aggregators"][0].at("masterAggregator"), "1");
  EXPECT_TRUE(aggs["aggregators"][0].at("averageRoundtripLatency").is_null());

  EXPECT_THAT(Err("ma", {"add-leaf", "--host", "127.0.0.12", "--port", "3307", "--secure-password",
                         Sealed("ma", "leafpw")}),
              HasSubstr("already part of the cluster"));
  EXPECT_THAT(Err("leafhost", {"show-leaves"}), HasSubstr("No online master aggregator found on this host"));
  // No --port is given, so the message shows the default 3306, and no host of this world has the
  // address.
  EXPECT_THAT(Err("ma", {"add-leaf", "--host", "127.0.0.99"}), HasSubstr("Cannot connect to node @127.0.0.99:3306"));

  Ok("leafhost", {"stop-node", "--all"});
  // The master sees the stopped node as offline but keeps it as a member. Removing an unreachable
  // leaf takes --force, and the plain call has to leave the list as it was for the forced one to
  // succeed.
  EXPECT_EQ(Ok("ma", {"show-leaves"})["leaves"][0].at("state"), "offline");
  EXPECT_THAT(Err("ma", {"remove-leaf", "--host", "127.0.0.12", "--port", "3307"}), HasSubstr("--force"));
  Ok("ma", {"remove-leaf", "--host", "127.0.0.12", "--port", "3307", "--force"});
  EXPECT_EQ(Ok("ma", {"show-leaves"}).at("leaves").size(), 0u);
  // Removal reaches across hosts too: the node still exists on leafhost but no longer has a role.
  EXPECT_EQ(Ok("leafhost", {"list-nodes"})["nodes"][0].at("role"), "Unknown");
  (void)master;
}

TEST_F(SimClusterTest, HighAvailabilityPairsLeavesAcrossGroups) {
  // The nodes are written straight into the world, so this test does not depend on create-node,
  // bootstrap-aggregator or add-leaf.
  auto master = world_->AddNode("ma", {.role = "Master"});
  ASSERT_TRUE(master);
  ASSERT_TRUE(world_->AddNode("leafhost", {.role = "Leaf", .port = 3307, .memberHost = "127.0.0.12"}));
  ASSERT_TRUE(world_->AddNode("leafhost", {.role = "Leaf", .port = 3308, .memberHost = "127.0.0.12"}));
  ASSERT_TRUE(world_->SetApiVersion(6));
  // At version 6 this flag is unknown while --skip-disk-check is accepted. The refused call must
  // change nothing, or the next one would report that high availability is already enabled.
  EXPECT_THAT(Err("ma", {"enable-high-availability", "--skip-colocate-check"}),
              HasSubstr("unknown flag: --skip-colocate-check"));
  Ok("ma", {"enable-high-availability", "--skip-disk-check"});
  json leaves = Ok("ma", {"show-leaves"})["leaves"];
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].at("availabilityGroup"), "1");
  EXPECT_EQ(leaves[1].at("availabilityGroup"), "2");
  // The pairs cross over: port 3307 in group 1 points to 3308, and 3308 in group 2 points back to
  // 3307.
  EXPECT_EQ(leaves[0].at("pairPort"), "3308");
  EXPECT_EQ(leaves[1].at("pairPort"), "3307");

  // One redundancy: what enable-high-availability and update-config set is
  // what the variable reads.
  auto level = [&] {
    json r = Ok("ma", {"query", "--dravin-id", *master, "--sql", "SHOW VARIABLES LIKE 'redundancy_level'"});
    return r["rows"][0].value("Value", "");
  };
  EXPECT_EQ(level(), "2");
  EXPECT_THAT(Err("ma", {"enable-high-availability"}), HasSubstr("high availability is already enabled"));
  Ok("ma", {"update-config", "--set-global", "--key", "redundancy_level", "--value", "1"});
  EXPECT_EQ(level(), "1");
}

TEST_F(SimClusterTest, QueriesAreAnsweredFromTheWorld) {
  auto master = world_->AddNode("ma", {.role = "Master", .memberHost = "127.0.0.11"});
  ASSERT_TRUE(master);
  ASSERT_TRUE(world_->AddNode("leafhost", {.role = "Leaf", .port = 3307, .memberHost = "127.0.0.12"}));
  ASSERT_TRUE(world_->AddDatabase("db1", 16));
  // Goes through Ok, so a statement sent this way has to succeed; those expected to fail are
  // spelled out with Err.
  auto q = [&](const std::string& sql) { return Ok("ma", {"query", "--dravin-id", *master, "--sql", sql}); };

  // Values come back as strings, the number 1 included.
  EXPECT_EQ(q("SELECT 1"), json::parse(R"({"columns": ["1"], "rows": [{"1": "1"}]})"));
  EXPECT_EQ(q("select @@cluster_name as cluster_name")["rows"][0]["cluster_name"], "dravin-sim");
  EXPECT_EQ(q("select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='db1'")["rows"][0]
                ["NUM_PARTITIONS"],
            "16");
  // A result without rows leaves the "rows" key out instead of giving an empty array.
  EXPECT_EQ(q("select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='nope'").contains("rows"),
            false);
  json nodes = q("SELECT * FROM INFORMATION_SCHEMA.MV_NODES");
  ASSERT_EQ(nodes.at("rows").size(), 2u);
  EXPECT_EQ(nodes["rows"][1]["TYPE"], "LEAF");
  EXPECT_EQ(nodes["rows"][1]["AVAILABILITY_GROUP"], "1");

  // A cluster statement changes the world.
  EXPECT_EQ(q("DETACH LEAF '127.0.0.12':3307"), json::object());
  EXPECT_EQ(Ok("ma", {"show-leaves"})["leaves"][0]["state"], "detached");
  q("ATTACH LEAF '127.0.0.12':3307 NO REBALANCE");
  EXPECT_EQ(Ok("ma", {"show-leaves"})["leaves"][0]["state"], "online");

  ASSERT_TRUE(world_->Update([&](sim::World& w) -> Status {
    w.hosts["ma"].nodes[0].variables["max_connection_threads"] = "192";
    // Qualified because a plain Ok would find the fixture's member function of that name.
    return rigkit::Ok();
  }));
  // The statement reads max\_connection%: the escaped underscore is matched literally and the
  // percent sign takes the rest, so it finds max_connection_threads.
  EXPECT_EQ(q("SHOW VARIABLES LIKE 'max\\_connection%'")["rows"][0]["Value"], "192");

  ASSERT_TRUE(world_->AddSqlAnswer({.statement = "SHOW CLUSTER STATUS", .columns = {"NodeID", "State"},
                                    .rows = {{{"NodeID", "2"}}}, .times = 1}));
  // The scripted row gives no State, and the missing column comes back as the text "NULL".
  EXPECT_EQ(q("SHOW CLUSTER STATUS"), json::parse(R"({"columns": ["NodeID", "State"],
                                                      "rows": [{"NodeID": "2", "State": "NULL"}]})"));
  // Once the scripted answer is used up, the world answers: 16 partitions
  // on the one leaf, and the database's reference copy there.
  json status = q("SHOW CLUSTER STATUS");
  // 16 partitions, numbered from db1_0 in row 0, and one reference copy in row 16 make 17.
  ASSERT_EQ(status.at("rows").size(), 17u);
  EXPECT_EQ(status["rows"][0]["Database"], "db1_0");
  EXPECT_EQ(status["rows"][0]["Host"], "127.0.0.12");
  EXPECT_EQ(status["rows"][16]["MetadataRole"], "Reference");
  // A statement the world does not know is an error, so a new query in the client cannot pass
  // unnoticed with an empty result.
  EXPECT_THAT(Err("ma", {"query", "--dravin-id", *master, "--sql", "SHOW PROCESSLIST"}),
              HasSubstr("no answer for the statement \"SHOW PROCESSLIST\""));
  ASSERT_TRUE(world_->AddSqlAnswer({.pattern = "SNAPSHOT DATABASE .*", .error = "ERROR 1049: Unknown database"}));
  EXPECT_THAT(Err("ma", {"query", "--dravin-id", *master, "--sql", "SNAPSHOT DATABASE `x`"}),
              HasSubstr("Unknown database"));

  EXPECT_THAT(Err("ma", {"query", "--dravin-id", *master}), HasSubstr("query must be run with --sql"));
  // "soon" is not a duration and is refused by flag name, while 1m30s below is taken.
  EXPECT_THAT(Err("ma", {"query", "--dravin-id", *master, "--sql", "SELECT 1", "--row-timeout", "soon"}),
              HasSubstr("--row-timeout"));
  Ok("ma", {"query", "--dravin-id", *master, "--sql", "SELECT 1", "--row-timeout", "1m30s", "--strict-mode"});
  // The node still exists after this, so the refusal that follows is about its state and not about
  // an unknown ID.
  Ok("ma", {"stop-node", "--all"});
  EXPECT_THAT(Err("ma", {"query", "--dravin-id", *master, "--sql", "SELECT 1"}), HasSubstr("not online"));
}

TEST_F(SimClusterTest, RootPasswordsStaySealedUnderTheHostKey) {
  auto id = world_->AddNode("ma", {.password = "first"});
  ASSERT_TRUE(id);
  json sealed = Ok("ma", {"print-secure-node-password", "--dravin-id", *id});
  auto key = world_->SecureKey("ma");
  ASSERT_TRUE(key);
  // With a key already on the host, upsert-secure-key returns that key and makes no new one;
  // otherwise passwords sealed earlier could not be opened.
  EXPECT_EQ(Ok("ma", {"print-secure-key"}).at("secure"), Ok("ma", {"upsert-secure-key"}).at("secure"));
  Ok("ma", {"change-root-password", "--dravin-id", *id, "--secure-password", Sealed("ma", "second")});
  auto pw = world_->NodePassword("ma", *id);
  ASSERT_TRUE(pw);
  // NodePassword gives the plain text, which shows that the sealed argument was opened with the
  // host's key.
  EXPECT_EQ(*pw, "second");
  EXPECT_TRUE(sealed.contains("cipherText"));
  EXPECT_THAT(Err("ma", {"change-root-password", "--fix-secure-key", "--dravin-id", *id}),
              HasSubstr("--fix-secure-key may not be used with argument --dravin-id"));
}

}  // namespace
}  // namespace rigkit::testing
