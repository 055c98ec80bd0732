// Reading the running cluster back into a cluster-file record, on local
// hosts whose dravinctl is the simulator.
#include <gtest/gtest.h>

#include "deploy/cmd/existing_cluster.h"
#include "rigkit/cluster_access/local_cluster.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::deploy::cmd {
namespace {

using cluster_access_test::LocalCluster;
using dravin::role::Role;
using testing::Has;

// Gives every test its own simulated three-host cluster. A test first changes the world through
// Update, AddFault or AddSqlAnswer, then calls Read and compares the record, and looks at
// c_->Out() for what was told to the operator.
class ExistingCluster : public ::testing::Test {
 protected:
  // h1: master aggregator and a leaf; h2: child aggregator (auto-restart
  // off) and a leaf that does not report auto-restart; h3: nothing.
  void SetUp() override {
    auto c = LocalCluster::Create({"h1", "h2", "h3"});
    ASSERT_TRUE(c) << c.error().What();
    c_ = std::move(*c);
    auto& w = c_->World();
    // The two versions differ so that a test can tell which host answered. h3 is given none.
    ASSERT_TRUE(w.SetHostVersion("h1", "8.5.12"));
    ASSERT_TRUE(w.SetHostVersion("h2", "8.7.1"));
    // The master's ID is kept because the expected paths and the describe fault are built from it.
    ma_ = *w.AddNode("h1", {.role = "Master", .port = 3306});
    ASSERT_TRUE(w.AddNode("h1", {.role = "Leaf", .port = 3307, .availabilityGroup = 1}));
    ASSERT_TRUE(w.AddNode("h2", {.role = "Aggregator", .port = 3306, .autoRestart = false}));
    ASSERT_TRUE(w.AddNode("h2", {.role = "Leaf", .port = 3307, .availabilityGroup = 2, .omitAutoRestart = true}));
    // Two is the level that counts as high availability, so tests start from a cluster that has
    // it.
    SetRedundancy("2");
  }
  // A number is the cluster's redundancy; any other text is what the next
  // read of the variable answers.
  void SetRedundancy(const std::string& value) {
    // The empty text has to be tested for separately: it contains no non-digit either, and would
    // otherwise reach stoll, which throws on it.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      ASSERT_TRUE(c_->World().Update([&](testing::sim::World& sw) {
        sw.cluster.redundancy = std::stoll(value);
        return Ok();
      }));
      return;
    }
    ASSERT_TRUE(c_->World().AddSqlAnswer({.statement = "SHOW VARIABLES LIKE 'redundancy_level'",
                                          .columns = {"Variable_name", "Value"},
                                          .rows = {{{"Variable_name", "redundancy_level"}, {"Value", value}}},
                                          .times = 1}));
  }
  // The snapshot is dropped first, so a second Read in the same test sees what the test changed in
  // between and not what the earlier read gathered.
  Result<ClusterConfig> Read(bool quiet = false) {
    c_->ResetSnapshot();
    return GetClusterConfig(Context::Background(), c_->Env(), quiet);
  }
  // Finds a node by port, which is unique on each host of this fixture, and returns null if there
  // is none. The pointer leads into the given record, so it is good only while that record lives
  // and its node list is unchanged.
  const Node* NodeOn(const ClusterConfig& c, size_t host, std::int64_t port) {
    for (const auto& n : c.Hosts.at(host).Nodes) {
      if (n.Config.Port == port) return &n;
    }
    return nullptr;
  }

  std::unique_ptr<LocalCluster> c_;
  std::string ma_;
};

TEST_F(ExistingCluster, HostsNodesVersionAndHighAvailability) {
  auto c = Read();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_TRUE(c->HighAvailability);
  // h2 runs 8.7.1, but the record has room for one version, and h1 is asked first.
  EXPECT_EQ(c->DravinServerVersion, "8.5.12");
  ASSERT_EQ(c->Hosts.size(), 3u);
  EXPECT_EQ(c->Hosts[0].Hostname, "h1");
  EXPECT_EQ(c->Hosts[2].Hostname, "h3");
  EXPECT_TRUE(c->Hosts[0].Localhost);
  EXPECT_EQ(c->Hosts[0].DravinctlConfigPath, c_->Host("h1")->DravinctlConfigPath());
  // A host without nodes still gets its entry in the record.
  EXPECT_TRUE(c->Hosts[2].Nodes.empty());

  const Node* ma = NodeOn(*c, 0, 3306);
  ASSERT_NE(ma, nullptr);
  EXPECT_EQ(ma->DravinID, ma_);
  EXPECT_EQ(ma->Role, Role::Master);
  EXPECT_EQ(ma->Config.BindAddress, "0.0.0.0");
  // The node's files lie under the host's install directory in a folder named by the node's ID,
  // and the paths below follow from that.
  const std::string dir = c_->World().InstallDir("h1") + "/" + ma_;
  EXPECT_EQ(ma->Config.ConfigPath, dir + "/dravind.cnf");
  EXPECT_EQ(ma->Config.DataDir, dir + "/data");
  EXPECT_EQ(ma->Config.AuditlogsDir, dir + "/auditlogs");
  EXPECT_FALSE(ma->Config.DisableAutoRestart);

  const Node* leaf = NodeOn(*c, 0, 3307);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->Role, Role::Leaf);
  // The simulator has this leaf in availability group 1, yet the record keeps 0: the group is not
  // carried over.
  EXPECT_EQ(leaf->AvailabilityGroup, 0);
  const Node* ca = NodeOn(*c, 1, 3306);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->Role, Role::Aggregator);
  // Only an explicit "off" sets DisableAutoRestart. This node reports false and gets true here,
  // while the leaf on port 3307, which reports nothing, keeps the default of false.
  EXPECT_TRUE(ca->Config.DisableAutoRestart);
  const Node* silent = NodeOn(*c, 1, 3307);
  ASSERT_NE(silent, nullptr);
  EXPECT_FALSE(silent->Config.DisableAutoRestart);

  // Only reads: nothing that changes a node was run.
  for (const auto& line : c_->Ran()) {
    // This is a list of permitted commands. A read that starts to use another subcommand fails
    // here until the subcommand is added, which should happen only if it changes nothing on the
    // node.
    EXPECT_TRUE(line.starts_with("list-nodes") || line.starts_with("describe-node") || line.starts_with("query") ||
                line.starts_with("version") || line.starts_with("env") || line.starts_with("api-version"))
        << line;
  }
}

TEST_F(ExistingCluster, RedundancyLevelTwoExactlyIsHighAvailability) {
  struct Case {
    const char* value;
    bool ha;
  };
  // "20" is there to catch a comparison that looks only at the first character. The first three
  // values become the cluster's real level; the empty one goes in as a canned answer to the query.
  for (const Case& k : {Case{"2", true}, Case{"1", false}, Case{"20", false}, Case{"", false}}) {
    SCOPED_TRACE(k.value);
    SetRedundancy(k.value);
    auto c = Read();
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(c->HighAvailability, k.ha);
  }
  // No row at all.
  ASSERT_TRUE(c_->World().AddSqlAnswer(
      {.statement = "SHOW VARIABLES LIKE 'redundancy_level'", .columns = {"Variable_name", "Value"}, .times = 1}));
  // An answer with columns but no rows counts as no high availability and does not fail the read.
  auto c = Read();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_FALSE(c->HighAvailability);
}

// A failure to learn the redundancy level never ends the read: the flag stays false and the
// operator gets a message, which quiet suppresses. The error is armed for two queries because two
// reads follow; with one, the quiet read would meet no error and its silence would show nothing.
TEST_F(ExistingCluster, HighAvailabilityFailuresAreReportedUnlessQuiet) {
  ASSERT_TRUE(c_->World().AddSqlAnswer(
      {.statement = "SHOW VARIABLES LIKE 'redundancy_level'", .error = "variables are gone", .times = 2}));
  auto c = Read();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_FALSE(c->HighAvailability);
  EXPECT_TRUE(Has(c_->Out(), "✘ unable to gather if High Availability is enabled from pre existing setup: "))
      << c_->Out();
  c_->ClearOut();
  c = Read(/*quiet=*/true);
  ASSERT_TRUE(c);
  EXPECT_FALSE(Has(c_->Out(), "High Availability")) << c_->Out();

  // Without a master aggregator.
  ASSERT_TRUE(c_->World().Update([](testing::sim::World& sw) {
    // Emptying the member list takes the master out of the cluster's own view, so there is no node
    // left to ask for the variable.
    sw.cluster.members.clear();
    return Ok();
  }));
  c_->ClearOut();
  c = Read();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->HighAvailability);
  EXPECT_TRUE(Has(c_->Out(), "✘ cannot get High Availability status: No MA found in the cluster\n")) << c_->Out();
}

TEST_F(ExistingCluster, UnlistableHostIsAssumedEmpty) {
  ASSERT_TRUE(c_->World().AddFault({.host = "h2", .subcommand = "list-nodes", .stderrText = "listing broke",
                                    .exitCode = 3}));
  auto c = Read();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_TRUE(Has(c_->Out(), "failed to list nodes on host h2: "));
  EXPECT_TRUE(Has(c_->Out(), "listing broke"));
  EXPECT_TRUE(Has(c_->Out(), "\n Assuming dravin-server is not installed on these nodes and proceeding\n"))
      << c_->Out();
  ASSERT_EQ(c->Hosts.size(), 3u);
  EXPECT_EQ(c->Hosts[0].Nodes.size(), 2u);
  // h2 does have two nodes in the simulator. They are missing from the record because the host
  // could not list them, and the host itself remains.
  EXPECT_TRUE(c->Hosts[1].Nodes.empty());
}

// Unlike a failed listing, a failed describe is fatal: the node is known to exist, and a record
// without its details would be wrong. The fault is aimed at the master's ID.
TEST_F(ExistingCluster, FailingDescribeEndsTheRead) {
  ASSERT_TRUE(c_->World().AddFault({.host = "h1", .subcommand = "describe-node", .match = ma_,
                                    .stderrText = "describe broke", .exitCode = 4}));
  auto c = Read();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Has(c.error().What(), "describe broke")) << c.error().What();
}

TEST_F(ExistingCluster, VersionOfTheFirstHostThatAnswers) {
  ASSERT_TRUE(c_->World().AddFault({.host = "h1", .subcommand = "version", .exitCode = 1}));
  EXPECT_EQ(GetDravinServerVersion(Context::Background(), c_->Env()), "8.7.1");
  // This fault names no host, so it hits all of them. With no answer from anywhere the result is
  // an empty string, as the function returns no error.
  ASSERT_TRUE(c_->World().AddFault({.subcommand = "version", .exitCode = 1}));
  EXPECT_EQ(GetDravinServerVersion(Context::Background(), c_->Env()), "");
}

// Needs no cluster, since getHostConfig only copies what the host object holds. Username becomes
// User and IdentityFile becomes PrivateKey, and nodes are left for others to fill in.
TEST(ExistingClusterHost, RegisteredHostFields) {
  auto remote = system::NewRemoteHost("db1", "/opt/dravinctl", "/etc/d.hcl", "/opt/tar", "/opt/tar/state.hcl",
                                      system::Credentials{.Port = 2222, .Username = "ops", .Host = "10.0.0.5",
                                                          .IdentityFile = "/k"});
  Host h = getHostConfig(*remote);
  EXPECT_EQ(h.Hostname, "db1");
  EXPECT_FALSE(h.Localhost);
  EXPECT_EQ(h.DravinctlPath, "/opt/dravinctl");
  EXPECT_EQ(h.DravinctlConfigPath, "/etc/d.hcl");
  EXPECT_EQ(h.TarInstallDir, "/opt/tar");
  EXPECT_EQ(h.TarInstallState, "/opt/tar/state.hcl");
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(h.Ssh, (SSH{.User = "ops", .Host = "10.0.0.5", .Port = 2222, .PrivateKey = "/k"}));
  EXPECT_TRUE(h.Nodes.empty());
  // A local host has no credentials, and its ssh record stays at the default.
  EXPECT_EQ(getHostConfig(*system::NewLocalHost("mgmt", "", "", "", "")).Ssh, SSH{});
}

}  // namespace
}  // namespace rigkit::deploy::cmd
