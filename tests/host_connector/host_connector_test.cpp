// Node connectors over the management host, with the dravinctl simulator as
// the host's dravinctl.
#include "host_connector/host_connector.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "support/dravinctl_world.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::host_connector {
namespace {

using dravin::role::Role;
using testing::DravinctlWorld;

// The value following `flag` in a call's arguments, or nullopt.
std::optional<std::string> FlagValue(const testing::SimCall& c, const std::string& flag) {
  auto it = std::ranges::find(c.args, flag);
  // A flag standing last has no value, and this test keeps the dereference below inside the
  // vector.
  if (it == c.args.end() || it + 1 == c.args.end()) return std::nullopt;
  return *(it + 1);
}

// Gives each test a fresh simulated world with one local host, "mgmt". Tests add nodes and answers
// to world_, connect through env_, and then read back from world_ which dravinctl calls were made.
class HostConnector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    // The world can be made only once Create has succeeded, hence the optional; the assertion
    // above ends the set-up before an absent world is used.
    world_.emplace(std::move(*w));
    ASSERT_TRUE(world_->AddHost("mgmt"));
    cfg_ = world_->Dir() + "/dravinctl-mgmt.hcl";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before any dravinctl run reads it.
    std::ofstream(cfg_) << world_->ConfigLine("mgmt") << "\n";
    host_ = system::NewLocalHost("mgmt", testing::DravinctlSimPath(), cfg_, "", "");

    env_.Io = io::NewManager(std::make_shared<io::StringReader>(""), out_, log_);
    env_.Fs = std::make_shared<util::OsFileSystem>();
    env_.Exec = util::commander::LocalCommander();
    env_.Parallelism = 4;
    env_.ConnectionManager = config::connection_manager::NewConnectionManager(
        env_.Fs, env_.Exec, env_.Io, "ssh", world_->Dir(), 10);
    // Comes last because the snapshot is built from the Io, ConnectionManager and Parallelism set
    // above.
    UseLister(cluster::DefaultNodeLister(env_.Io, env_.ConnectionManager));
  }

  // Builds a new Snapshot instead of changing the present one, so nothing listed through an
  // earlier lister carries over. Script relies on this when a test calls it once per case.
  void UseLister(cluster::NodeLister lister) {
    env_.Snapshot = std::make_shared<cluster::Snapshot>(env_.Io, env_.ConnectionManager, system::HostList{host_},
                                                        env_.Parallelism, std::move(lister));
  }

  // A lister that answers with `nodes` for the one host.
  void Script(std::vector<cluster::Node> nodes) {
    // The nodes are captured by value, as the lister runs after Script has returned.
    UseLister([nodes](const Context&, const system::HostPtr&) -> Result<std::vector<cluster::Node>> { return nodes; });
  }

  // Picks the SQL runs out of the recorded calls, in the order they were made. An unreadable
  // record is a non-fatal failure and gives an empty list, because a fatal assertion cannot be
  // used in a function that returns a value.
  std::vector<testing::SimCall> QueryCalls() {
    auto calls = world_->Calls();
    EXPECT_TRUE(calls) << calls.error().What();
    std::vector<testing::SimCall> out;
    if (calls) std::ranges::copy_if(*calls, std::back_inserter(out), [](auto& c) { return c.subcommand == "query"; });
    return out;
  }

  std::optional<DravinctlWorld> world_;
  std::string cfg_;
  system::HostPtr host_;
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  config::Env env_;
  Context ctx_ = Context::Background();
};

// Sets the ID and role and leaves the other fields at their defaults; a test that passes the node
// straight to NewNodeConnector sets Host itself.
cluster::Node Listed(std::string id, Role role) {
  cluster::Node n;
  n.DravinID = std::move(id);
  n.Role = role;
  return n;
}

TEST_F(HostConnector, MasterConnectorSendsStatementsWholeToTheMaster) {
  // The leaf is added first, so the connector has to choose by role and cannot pass by taking the
  // first node.
  auto leaf = world_->AddNode("mgmt", {.role = "Leaf", .port = 3307});
  auto master = world_->AddNode("mgmt", {.role = "Master"});
  ASSERT_TRUE(leaf && master);
  // Single, double and back quotes, a newline and a command substitution are all things a shell
  // would split or expand. The statement must arrive as one unchanged --sql argument.
  const std::string sql = "SELECT 'it''s', `odd``name`, \"dq\"\nFROM t -- $(touch /tmp/x) `id`";
  ASSERT_TRUE(world_->AddSqlAnswer({.statement = sql, .columns = {"a"}, .rows = {{{"a", "1"}}}}));

  auto conn = NewMasterConnector(ctx_, env_, Privilege::DravinctlGroup);
  ASSERT_TRUE(conn) << conn.error().What();
  EXPECT_EQ(conn->DravinID, *master);

  // A copy is as good as the original.
  NodeConnector copy = *conn;
  auto q = copy.Query(ctx_, sql);
  ASSERT_TRUE(q) << q.error().What();
  EXPECT_EQ(q->Columns, std::vector<std::string>{"a"});
  ASSERT_EQ(q->Rows.size(), 1u);
  EXPECT_EQ(q->Rows[0].at("a"), "1");

  auto timed = conn->QueryWithTimeout(ctx_, sql, std::chrono::seconds(90));
  ASSERT_TRUE(timed) << timed.error().What();

  auto calls = QueryCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(FlagValue(c, "--dravin-id"), *master);
    EXPECT_EQ(FlagValue(c, "--sql"), sql);
  }
  // The first call came from the copy's plain Query and carries no timeout. The second asked for
  // 90 seconds, written as one minute and thirty seconds.
  EXPECT_EQ(FlagValue(calls[0], "--row-timeout"), std::nullopt);
  EXPECT_EQ(FlagValue(calls[1], "--row-timeout"), "1m30s");
}

// Every connector is a client of its own; the host's dravinctl is asked its
// API version once for all of them, and again once a package tool may have
// replaced it.
TEST_F(HostConnector, ConnectorsOfOneHostAskTheAPIVersionOnce) {
  auto leaf = world_->AddNode("mgmt", {.role = "Leaf", .port = 3307});
  auto master = world_->AddNode("mgmt", {.role = "Master"});
  ASSERT_TRUE(leaf && master);
  ASSERT_TRUE(world_->AddSqlAnswer({.statement = "SELECT 1", .columns = {"1"}, .rows = {{{"1", "1"}}}}));
  // Counts runs over the whole life of the world, so the expected numbers below are running
  // totals: 1, then 2, then 3.
  auto apiVersionRuns = [&] {
    auto calls = world_->Calls();
    EXPECT_TRUE(calls) << calls.error().What();
    return calls ? std::ranges::count_if(*calls, [](auto& c) { return c.subcommand == "api-version"; }) : 0;
  };
  auto node = env_.Snapshot->LookupNodeByDravinID(ctx_, *leaf);
  ASSERT_TRUE(node) << node.error().What();
  // A failed answer stays with its own connector, which counts it as 1.
  ASSERT_TRUE(world_->AddFault({.subcommand = "api-version", .times = 1, .stderrText = "busy", .exitCode = 1}));
  // The single fault hits this connector's first version request. Its second query adds no run,
  // and both go without --strict-mode, as version 1 is assumed.
  auto unlucky = NewNodeConnector(ctx_, env_, *node);
  ASSERT_TRUE(unlucky) << unlucky.error().What();
  ASSERT_TRUE(unlucky->Query(ctx_, "SELECT 1"));
  ASSERT_TRUE(unlucky->Query(ctx_, "SELECT 1"));
  EXPECT_EQ(std::ranges::count(QueryCalls().back().args, "--strict-mode"), 0);
  EXPECT_EQ(apiVersionRuns(), 1);
  // Three connectors, one for the master and two for the leaf, add one run between them: 1 + 1 =
  // 2. Had the failed answer been shared, the total would have stayed at 1 and strict mode would
  // be missing.
  for (int i = 0; i < 3; ++i) {
    auto conn = i == 0 ? NewMasterConnector(ctx_, env_, Privilege::DravinctlGroup) : NewNodeConnector(ctx_, env_, *node);
    ASSERT_TRUE(conn) << conn.error().What();
    ASSERT_TRUE(conn->Query(ctx_, "SELECT 1"));
  }
  EXPECT_EQ(apiVersionRuns(), 2);
  EXPECT_EQ(std::ranges::count(QueryCalls().back().args, "--strict-mode"), 1);

  // A dravinctl too old for strict mode takes the place of the old one.
  ASSERT_TRUE(world_->SetHostApiVersion("mgmt", 10));
  // Without this the new connector would go on using the version already known for the host, and
  // neither the third run nor the loss of --strict-mode would be seen.
  env_.ConnectionManager->ForgetDravinctl(host_);
  auto conn = NewNodeConnector(ctx_, env_, *node);
  ASSERT_TRUE(conn) << conn.error().What();
  ASSERT_TRUE(conn->Query(ctx_, "SELECT 1"));
  EXPECT_EQ(apiVersionRuns(), 3);
  EXPECT_EQ(std::ranges::count(QueryCalls().back().args, "--strict-mode"), 0);
}

// The cluster has no master here, which shows that connecting to a given node does not depend on
// finding one.
TEST_F(HostConnector, NodeConnectorTargetsTheGivenNode) {
  auto leaf = world_->AddNode("mgmt", {.role = "Leaf", .port = 3307});
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(world_->AddSqlAnswer({.statement = "SELECT 1", .columns = {"1"}, .rows = {{{"1", "1"}}}}));
  auto node = env_.Snapshot->LookupNodeByDravinID(ctx_, *leaf);
  ASSERT_TRUE(node) << node.error().What();

  auto conn = NewNodeConnector(ctx_, env_, *node);
  ASSERT_TRUE(conn) << conn.error().What();
  EXPECT_EQ(conn->DravinID, *leaf);
  ASSERT_TRUE(conn->Query(ctx_, "SELECT 1"));

  // A statement the server rejects comes back as the client's error.
  ASSERT_TRUE(world_->AddSqlAnswer({.statement = "SELECT bad", .error = "Unknown column 'bad'"}));
  // The same connector has just answered a good query, so this failure belongs to the statement
  // and not to the connection.
  auto bad = conn->Query(ctx_, "SELECT bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("Unknown column 'bad'"), std::string::npos) << bad.error().What();
}

TEST_F(HostConnector, MasterLookupEdgeCases) {
  struct Case {
    std::string name;
    std::vector<cluster::Node> nodes;
    std::string want_id;   // when the call succeeds
    std::string want_err;  // else the whole error text
  };
  // A master without an ID is passed over, not counted: an unnamed master beside "M2" yields M2
  // instead of the "several" error. An unnamed master alone gives the bare message, while a list
  // with no master at all gives it behind the "failed to find host with master" prefix.
  const std::vector<Case> cases = {
      {"no master", {Listed("L1", Role::Leaf)}, "",
       "failed to find host with master: no master aggregator found in this cluster"},
      {"two masters", {Listed("M1", Role::Master), Listed("M2", Role::Master)}, "",
       "found several master aggregators in this cluster"},
      {"only master has no ID", {Listed("", Role::Master), Listed("L1", Role::Leaf)}, "",
       "no master aggregator found in this cluster"},
      {"master without ID, then one with", {Listed("", Role::Master), Listed("M2", Role::Master)}, "M2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own snapshot, so the previous case's nodes cannot answer for this one.
    Script(c.nodes);
    auto conn = NewMasterConnector(ctx_, env_, Privilege::DravinctlGroup);
    if (c.want_err.empty()) {
      ASSERT_TRUE(conn) << conn.error().What();
      EXPECT_EQ(conn->DravinID, c.want_id);
      EXPECT_TRUE(conn->Ctl);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().What(), c.want_err);
    }
  }
}

TEST_F(HostConnector, PathResolutionFailureNamesHostAndCause) {
  // A tar installation whose install database is missing: where dravinctl
  // lives cannot be told.
  auto tarHost = system::NewLocalHost("tarhost", "", "", world_->Dir() + "/no-such-install", "");
  cluster::Node node = Listed("N1", Role::Leaf);
  node.Host = tarHost;

  // The client call reports the bare cause; NewNodeConnector below puts the host's name in front
  // of the same text. Only the beginnings are compared, leaving the underlying detail free.
  auto client = ConnectPrivilegeClient(ctx_, env_, tarHost, Privilege::DravinctlGroup);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().What().starts_with("could not resolve dravinctl paths: ")) << client.error().What();

  auto conn = NewNodeConnector(ctx_, env_, node);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().What().starts_with("failed to connect to host tarhost: could not resolve dravinctl paths: "))
      << conn.error().What();
}

TEST_F(HostConnector, ConnectFailureIsWrappedWithTheHostname) {
  // A remote host with no ssh program to reach it by.
  auto mgr = config::connection_manager::NewConnectionManager(env_.Fs, env_.Exec, env_.Io, "", world_->Dir(), 10);
  // The snapshot still belongs to the earlier manager. That does not matter here, because the node
  // is built by hand and never looked up.
  env_.ConnectionManager = mgr;
  cluster::Node node = Listed("N1", Role::Leaf);
  node.Host = system::NewRemoteHost("faraway", "", "", "", "", std::nullopt);
  auto conn = NewNodeConnector(ctx_, env_, node);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().What(),
            "failed to connect to host faraway: could not find ssh client binary on $PATH.  Install an ssh client to "
            "connect to remote hosts");
}

}  // namespace
}  // namespace rigkit::host_connector
