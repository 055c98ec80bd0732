// Cluster start and stop, the connectable wait and the cluster-view check
// on three loopback SSH hosts whose dravinctl is the simulator: a master
// aggregator, a child aggregator and four leaves in two availability groups.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/cluster_ops.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster_checks/check_cluster_view.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/config/state_store.h"
#include "support/dravinctl_world.h"
#include "support/mem_state.h"
#include "support/process_state.h"
#include "support/ssh_hosts.h"
#include "support/text_match.h"
#include "world.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::cluster_ops {
namespace {

using cluster::RoleMap;
using dravin::role::Role;
using testing::DravinctlWorld;
using testing::SshHost;
using testing::SshLab;

using testing::Has;
using testing::HideHosts;
using testing::MemState;

// Runs the real start, stop, wait and check code against simulated nodes. The suite shares one set
// of sshd hosts through static members, while each test gets a fresh world with six stopped nodes
// and a fresh env_. Commands travel through env_.ConnectionManager over SSH to the simulator,
// which changes node states and records its calls in world_. A test calls Raise, drives the nodes
// with Start and Stop, then reads the result back with States and Calls.
class ClusterE2E : public ::testing::Test {
 protected:
  // A failure here is kept as text in setupError_, and SetUp then fails each test with that reason
  // instead of running it against a null lab_.
  static void SetUpTestSuite() {
    auto lab = SshLab::Create();
    if (!lab) {
      setupError_ = "the loopback sshd harness could not start: " + lab.error().What();
      return;
    }
    // lab_ takes ownership before the hosts start, so TearDownTestSuite still deletes the lab when
    // StartHosts fails.
    lab_ = lab->release();
    auto hosts = lab_->StartHosts(3);
    if (!hosts) {
      setupError_ = "could not start sshd hosts: " + hosts.error().What();
      return;
    }
    hosts_ = *hosts;
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    // HostThatGoesDownMidwayIsReported stops host2, so hosts that are down are started again here
    // and the tests can run in any sequence.
    for (SshHost* h : hosts_) {
      if (!h->Running()) {
        ASSERT_TRUE(h->Start());
      }
    }
    const passwd* pw = ::getpwnam(lab_->LoginUser().c_str());
    ASSERT_NE(pw, nullptr) << "no test login user " << lab_->LoginUser();
    loginUid_ = pw->pw_uid;

    // The world's files are shared with the SSH login user.
    mask_.emplace(0);
    // The umask is already zero at this point, so files made from here on keep the permission bits
    // they ask for.
    auto w = DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world_.emplace(std::move(*w));
    // Clearing the umask cannot widen a directory that was created with a narrow mode, so the mode
    // is set explicitly.
    ASSERT_EQ(::chmod(world_->Dir().c_str(), 0777), 0);
    system::HostList registered;
    for (SshHost* h : hosts_) {
      // The hosts share one simulator binary and one file system, so each gets its own config
      // file, named after it, to be told apart. The host must exist in the world before its config
      // line is requested.
      ASSERT_TRUE(world_->AddHost(h->Name()));
      std::string cfg = world_->Dir() + "/dravinctl-" + h->Name() + ".hcl";
      std::ofstream(cfg) << world_->ConfigLine(h->Name()) << "\n";
      system::Credentials creds{h->Port(), lab_->LoginUser(), h->Address(), lab_->IdentityFile()};
      auto host = system::NewRemoteHost(h->Name(), testing::DravinctlSimPath(), cfg, "", "", creds);
      hosts[h->Name()] = host;
      registered.push_back(host);
    }
    // ghost exists in the world but is left out of both hosts and registered. ClusterViewCheck
    // puts nodes on it that the cluster knows and the registered hosts cannot list.
    ASSERT_TRUE(world_->AddHost("ghost"));
    // dravinctl runs as the login user, so no sudo is needed at any level.
    ASSERT_TRUE(world_->Update([&](testing::sim::World& sw) {
      // This runs after the last AddHost, so ghost gets the login user's identity too.
      for (auto& [name, h] : sw.hosts) {
        h.env.uid = pw->pw_uid;
        h.env.gid = pw->pw_gid;
        h.env.user = lab_->LoginUser();
      }
      return Ok();
    }));
    ASSERT_TRUE(world_->SetApiVersion(11));
    // Ports must differ within a host: host1 and host2 hold an aggregator on 3306 and a leaf on
    // 3307. The tests rely on the order of leaves_: index 0 is on host1, 1 on host2, and 2 and 3
    // are both on host3.
    ma_ = Node("host1", "Master", 3306);
    ca_ = Node("host2", "Aggregator", 3306);
    leaves_ = {Node("host1", "Leaf", 3307, 1), Node("host2", "Leaf", 3307, 2), Node("host3", "Leaf", 3306, 1),
               Node("host3", "Leaf", 3307, 2)};

    // mkdtemp rewrites the X characters in place, so the template has to be a writable array. The
    // path stays short because Unix socket paths are limited to about a hundred bytes.
    char tmpl[] = "/tmp/rkcl.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    socketDir_ = tmpl;
    env_.Io = io::NewManager(std::make_shared<io::StringReader>(""), out_, log_);
    env_.Fs = std::make_shared<util::OsFileSystem>();
    env_.Exec = util::commander::LocalCommander();
    env_.Version = "1.4.4";
    env_.Parallelism = 8;
    env_.State = std::make_shared<MemState>(registered);
    env_.ConnectionManager =
        config::connection_manager::NewConnectionManager(env_.Fs, env_.Exec, env_.Io, lab_->SshPath(), socketDir_, 10);
    // The snapshot lists nodes through the connection manager, so it is built after it. It gets
    // the same registered list as the state store, without ghost.
    env_.Snapshot = std::make_shared<cluster::Snapshot>(env_.Io, env_.ConnectionManager, registered, env_.Parallelism,
                                                        cluster::DefaultNodeLister(env_.Io, env_.ConnectionManager));
  }

  // googletest calls this even when SetUp stopped halfway, so both members are checked first.
  // Connections are closed before the directory given to their manager is removed.
  void TearDown() override {
    if (env_.ConnectionManager) (void)env_.ConnectionManager->Close(Context::Background());
    if (!socketDir_.empty()) std::filesystem::remove_all(socketDir_);
  }

  // Adds a stopped node and returns its ID. The check is non-fatal because a fatal assertion
  // cannot be used in a function that returns a value; on failure the ID is empty.
  std::string Node(const std::string& host, const std::string& role, int64_t port, int64_t group = 0) {
    auto id = world_->AddNode(host, {.role = role, .port = port, .processState = "Stopped",
                                     .availabilityGroup = group});
    EXPECT_TRUE(id) << id.error().What();
    return id ? *id : "";
  }

  // What the commands do first: connect every host and raise it to the
  // level starting and stopping nodes needs.
  void Raise() {
    for (const auto& [name, h] : hosts) {
      // The returned client is used only for the check. Start and Stop go through
      // env_.ConnectionManager afterwards.
      auto c = host_connector::ConnectPrivilegeClient(Context::Background(), env_, h,
                                                      host_connector::Privilege::DravinctlUser);
      ASSERT_TRUE(c) << name << ": " << c.error().What();
    }
  }

  Status Start(const RoleMap& m, const Context& ctx = Context::Background()) {
    return cluster::StartCluster(ctx, env_.Io, *env_.ConnectionManager, m, env_.Parallelism, false, env_.Version,
                                 false);
  }
  Status Stop(const RoleMap& m) {
    return cluster::StopCluster(Context::Background(), env_.Io, *env_.ConnectionManager, m, env_.Parallelism);
  }

  // Maps node ID to process state, read from the world itself and not through the commands under
  // test. A failed read marks the test as failed and gives an empty map, so loops over the result
  // then check nothing further.
  std::map<std::string, std::string> States() {
    std::map<std::string, std::string> out;
    auto w = world_->Read();
    EXPECT_TRUE(w);
    if (!w) return out;
    for (const auto& [name, h] : w->hosts) {
      for (const auto& n : h.nodes) out[n.dravinId] = n.processState;
    }
    return out;
  }

  // Keeps the recorded order. The world lives for one test, so the result covers all matching
  // calls since SetUp, including those of earlier Start or Stop calls in the same test.
  std::vector<testing::SimCall> Calls(const std::string& sub) {
    auto calls = world_->Calls();
    EXPECT_TRUE(calls);
    std::vector<testing::SimCall> out;
    if (calls) std::ranges::copy_if(*calls, std::back_inserter(out), [&](auto& c) { return c.subcommand == sub; });
    return out;
  }

  static inline SshLab* lab_ = nullptr;
  static inline std::vector<SshHost*> hosts_;
  static inline std::string setupError_;

  uid_t loginUid_ = 0;
  // Put back when the test ends, however it ends.
  std::optional<rigkit::testing::ScopedUmask> mask_;
  // Declared after mask_, so it is destroyed before the umask is put back.
  std::optional<DravinctlWorld> world_;
  // The same host objects as in the registered list, keyed by name. Tests that build a role map by
  // hand take their keys from here.
  std::map<std::string, system::HostPtr> hosts;
  std::string ma_, ca_;
  std::vector<std::string> leaves_;
  std::string socketDir_;
  // Shared with env_.Io, so tests read what was printed and clear it between steps to compare one
  // step at a time.
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  config::Env env_;
};

TEST_F(ClusterE2E, WholeClusterStartsAndStopsRoleByRoleOverSSH) {
  // A small count lets the wait end quickly; WaitTimesOutAndStopsOnCancellation uses a huge one to
  // keep it from ending.
  ASSERT_TRUE(world_->SetStartupPolls(1));
  auto m = env_.Snapshot->GetRoleMap(Context::Background());
  ASSERT_TRUE(m) << m.error().What();
  Raise();

  ASSERT_TRUE(Start(*m));
  // Leaf hosts may finish in any order, so their names are masked while the counter stays exact.
  // It counts hosts, not nodes: four leaves on three hosts give 1/3 to 3/3.
  EXPECT_EQ(HideHosts(out_->Contents()),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on * (1/3)\n"
            "✓ Started Leaf nodes on * (2/3)\n"
            "✓ Started Leaf nodes on * (3/3)\n"
            "✓ Successfully started Leaf nodes on 3 hosts\n"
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
  for (const auto& [id, state] : States()) EXPECT_EQ(state, "Running") << id;
  // Every start ran on its host, through SSH as the login user; the master
  // came last.
  auto starts = Calls("start-node");
  // Six nodes need five calls, because the two leaves of host3 share one. Calls 0 to 2 are the
  // leaf hosts in any order, call 3 is the aggregator and call 4 the master.
  ASSERT_EQ(starts.size(), 5u);
  for (const auto& c : starts) EXPECT_EQ(c.uid, static_cast<int64_t>(loginUid_)) << c.host;
  EXPECT_EQ(starts.back().host, "host1");
  EXPECT_EQ(starts[3].host, "host2");

  out_->Clear();
  // Stopping runs the roles in reverse, master first and leaves last, from the same role map.
  ASSERT_TRUE(Stop(*m));
  EXPECT_EQ(HideHosts(out_->Contents()),
            "Stopping Master node\n"
            "✓ Stopped Master node on * (1/1)\n"
            "✓ Successfully stopped Master node on 1 host\n"
            "✓ Stopped Master node\n"
            "Stopping Aggregator node\n"
            "✓ Stopped Aggregator nodes on * (1/1)\n"
            "✓ Successfully stopped Aggregator nodes on 1 host\n"
            "✓ Stopped Aggregator node\n"
            "Stopping Leaf nodes\n"
            "✓ Stopped Leaf nodes on * (1/3)\n"
            "✓ Stopped Leaf nodes on * (2/3)\n"
            "✓ Stopped Leaf nodes on * (3/3)\n"
            "✓ Successfully stopped Leaf nodes on 3 hosts\n"
            "✓ Stopped Leaf nodes\n");
  for (const auto& [id, state] : States()) EXPECT_EQ(state, "Stopped") << id;
  EXPECT_EQ(Calls("stop-node").front().host, "host1");

  // JSON: the same work, no progress lines.
  out_->Clear();
  env_.Io->SetFormat(io::output::Format::JSON);
  // The previous Stop left all nodes stopped, so this start has real work to do and the empty
  // output is not just a sign of nothing happening.
  ASSERT_TRUE(Start(*m));
  ASSERT_TRUE(Stop(*m));
  EXPECT_EQ(out_->Contents(), "");
}

TEST_F(ClusterE2E, ChosenNodesStartAndStopAlone) {
  Raise();
  RoleMap m;
  m[Role::Leaf][hosts.at("host3")] = {leaves_[2], leaves_[3]};
  // ca_ is filed under Unknown although it is an aggregator, to cover nodes whose role was not
  // looked up.
  m[Role::Unknown][hosts.at("host2")] = {ca_};
  ASSERT_TRUE(Start(m));
  auto states = States();
  EXPECT_EQ(states[leaves_[2]], "Running");
  EXPECT_EQ(states[leaves_[3]], "Running");
  EXPECT_EQ(states[ca_], "Running");
  EXPECT_EQ(states[ma_], "Stopped");
  EXPECT_EQ(states[leaves_[0]], "Stopped");
  EXPECT_TRUE(Has(out_->Contents(), "✓ Started Leaf nodes on host3 (1/1)\n")) << out_->Contents();
  // Unknown nodes come after the leaves, and their wait message carries no role name.
  EXPECT_TRUE(out_->Contents().ends_with("✓ Successfully connected to node\n")) << out_->Contents();
  auto starts = Calls("start-node");
  // One call for both leaves of host3 and one for ca_ on host2. The order of the two IDs within
  // the first call is left open.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].host, "host3");
  EXPECT_TRUE(Has(starts[0].args.back(), leaves_[2] + "," + leaves_[3]) ||
              Has(starts[0].args.back(), leaves_[3] + "," + leaves_[2]))
      << starts[0].args.back();

  out_->Clear();
  ASSERT_TRUE(Stop(m));
  EXPECT_EQ(States()[leaves_[2]], "Stopped");
  // Unknown nodes come last when stopping as well; the order is not simply the reverse of
  // starting.
  EXPECT_TRUE(out_->Contents().ends_with("✓ Stopped Unknown node\n")) << out_->Contents();
}

TEST_F(ClusterE2E, HostThatGoesDownMidwayIsReported) {
  // The role map is read while host2 still answers, so its nodes are part of the plan that later
  // fails.
  auto m = env_.Snapshot->GetRoleMap(Context::Background());
  ASSERT_TRUE(m) << m.error().What();
  Raise();
  // host2 goes down after the commands connected: its master dies with it.
  ASSERT_TRUE(hosts_[1]->Stop());
  // The second pass starts the cluster again without a stop in between. The leaves of host1 and
  // host3 already run by then, and the error must still be the one from host2.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    out_->Clear();
    env_.Io->SetFormat(json ? io::output::Format::JSON : io::output::Format::Human);
    auto st = Start(*m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with("failed to start nodes on host host2: ")) << st.error().What();
    if (json) {
      EXPECT_EQ(out_->Contents(), "");
    } else {
      // The match ends at the parenthesis because the counter after it depends on when host2 fails
      // relative to the other hosts.
      EXPECT_TRUE(Has(out_->Contents(), "✘ Failed to start Leaf node on host2 (")) << out_->Contents();
      // This being the last line shows that neither the connectable wait nor the aggregator start
      // followed.
      EXPECT_TRUE(out_->Contents().ends_with("✓ Successfully started Leaf nodes on 2 hosts\n")) << out_->Contents();
    }
  }
  // The leaves of the other hosts started; the aggregators did not.
  auto states = States();
  EXPECT_EQ(states[leaves_[0]], "Running");
  EXPECT_EQ(states[leaves_[1]], "Stopped");
  EXPECT_EQ(states[ca_], "Stopped");
  EXPECT_EQ(states[ma_], "Stopped");
}

TEST_F(ClusterE2E, WaitTimesOutAndStopsOnCancellation) {
  Raise();
  ASSERT_TRUE(world_->SetStartupPolls(1000000));
  RoleMap m;
  m[Role::Leaf][hosts.at("host1")] = {leaves_[0]};
  m[Role::Leaf][hosts.at("host3")] = {leaves_[2]};
  {
    // The start must finish within the three seconds and only the wait may run out, which the "did
    // not come online" line confirms. The block keeps this ctx and cancel apart from the pair
    // below.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    auto st = Start(m, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().What();
    EXPECT_TRUE(out_->Contents().ends_with("✘ Leaf nodes did not come online\n")) << out_->Contents();
  }
  cluster::HostNodes nodes;
  nodes[hosts.at("host1")] = {leaves_[0]};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from another thread while the wait below is blocking. The jthread joins when it goes
  // out of scope, also when an assertion returns early, and before ctx is destroyed.
  std::jthread interrupt([cancel](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
  });
  auto st = cluster::WaitForNodesConnectable(ctx, *env_.ConnectionManager, nodes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().What();
  // Counted after the wait has returned. An equal count 1.5 seconds later shows that no poller was
  // left running.
  auto polls = Calls("list-nodes").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Calls("list-nodes").size(), polls) << "the wait kept polling after it ended";
}

TEST_F(ClusterE2E, ClusterViewCheck) {
  // Nodes must run for the master to answer.
  auto m = env_.Snapshot->GetRoleMap(Context::Background());
  ASSERT_TRUE(m);
  Raise();
  env_.Io->SetFormat(io::output::Format::JSON);
  ASSERT_TRUE(Start(*m));
  auto st = cluster_checks::CheckMAClusterView(Context::Background(), env_);
  EXPECT_TRUE(st) << st.error().What();

  // Port 3307 is added before 3306, yet the expected message lists 3306 first, so the report is
  // sorted and does not follow insertion order.
  auto g1 = world_->AddNode("ghost", {.role = "Leaf", .port = 3307, .availabilityGroup = 1});
  auto g2 = world_->AddNode("ghost", {.role = "Leaf", .port = 3306, .availabilityGroup = 2});
  ASSERT_TRUE(g1 && g2);
  st = cluster_checks::CheckMAClusterView(Context::Background(), env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "Discovered 2 Dravin nodes in the cluster which do not appear in 'dravin-admin list-nodes'.\n"
            "Make sure all nodes in the cluster are visible and online.\n"
            "The following nodes need to be added to the rigkit:\n"
            "  · ghost:3306 [Leaf]\n"
            "  · ghost:3307 [Leaf]");

  // The ghost nodes are still there, so this also shows that an unsupported API version on one
  // host is reported ahead of the nodes that are not listed.
  ASSERT_TRUE(world_->SetHostApiVersion("host3", 8));
  st = cluster_checks::CheckMAClusterView(Context::Background(), env_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameIdentity(dravinctl::client::ErrDravinctlAPIVersionNotSupported)) << st.error().What();
}

TEST_F(ClusterE2E, ConnectorsReachNodesThroughTheirHostsMaster) {
  auto m = env_.Snapshot->GetRoleMap(Context::Background());
  ASSERT_TRUE(m);
  Raise();
  env_.Io->SetFormat(io::output::Format::JSON);
  ASSERT_TRUE(Start(*m));
  // Single quotes, doubled backticks, a newline and a command substitution all have to pass
  // through the remote shell unchanged. With wrong quoting, $(id) would be expanded or the
  // statement split.
  const std::string sql = "SELECT 'a''b' AS `x``y`,\n\"$(id)\" AS z";
  ASSERT_TRUE(world_->AddSqlAnswer({.statement = sql, .columns = {"x`y"}, .rows = {{{"x`y", "a'b"}}}}));

  auto master = host_connector::NewMasterConnector(Context::Background(), env_, host_connector::Privilege::DravinctlGroup);
  ASSERT_TRUE(master) << master.error().What();
  EXPECT_EQ(master->DravinID, ma_);
  auto q = master->Query(Context::Background(), sql);
  ASSERT_TRUE(q) << q.error().What();
  ASSERT_EQ(q->Rows.size(), 1u);
  EXPECT_EQ(q->Rows[0].at("x`y"), "a'b");

  // This leaf is on host3, which has no aggregator, so the second query must be answered by a
  // different host than the first.
  auto leaf = env_.Snapshot->LookupNodeByDravinID(Context::Background(), leaves_[3]);
  ASSERT_TRUE(leaf) << leaf.error().What();
  auto conn = host_connector::NewNodeConnector(Context::Background(), env_, *leaf);
  ASSERT_TRUE(conn) << conn.error().What();
  ASSERT_TRUE(conn->Query(Context::Background(), sql));

  auto queries = Calls("query");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].host, "host1");
  EXPECT_EQ(queries[1].host, "host3");
  for (const auto& c : queries) {
    EXPECT_EQ(c.uid, static_cast<int64_t>(loginUid_));
    auto it = std::ranges::find(c.args, "--sql");
    // Checked before it + 1 is read, since the statement is the argument right after the flag.
    ASSERT_NE(it, c.args.end());
    EXPECT_EQ(*(it + 1), sql);
    // API 11 and above take strict mode.
    EXPECT_NE(std::ranges::find(c.args, "--strict-mode"), c.args.end());
  }
}

}  // namespace
}  // namespace rigkit::e2e::cluster_ops
