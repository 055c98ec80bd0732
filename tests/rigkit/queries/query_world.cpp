/*
 * Builds the simulated cluster that the query tests run against and reads back the statements sent
 * to it. SetUp creates the world first, because the other members dereference it. Adding a host
 * writes its configuration file into the world's directory, and connectors, nodes and the
 * environment all reach the host through that path. The environment is built on first use and then
 * kept, with the hosts known at that moment, so hosts have to be added before Env is first called.
 */
#include "rigkit/queries/query_world.h"

#include <sys/stat.h>

#include <fstream>

#include "dravinctl/client/client.h"
#include "fakes/dravinctl/world.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/host.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::queries::testing {

void QueryWorldTest::SetUp() {
  auto w = rigkit::testing::DravinctlWorld::Create();
  // A failed assertion returns from here, before the result is dereferenced below.
  ASSERT_TRUE(w.has_value()) << "the dravinctl simulator's world could not be made: " << w.error().What();
  world_.emplace(std::move(*w));
}

std::string QueryWorldTest::ConfigPath(const std::string& host) const {
  return world_->Dir() + "/dravinctl-" + host + ".hcl";
}

void QueryWorldTest::AddHost(const std::string& host) {
  ASSERT_TRUE(world_->AddHost(host));
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // client is started with its path.
  std::ofstream(ConfigPath(host)) << world_->ConfigLine(host) << "\n";
  hosts_.push_back(host);
}

StandardCluster QueryWorldTest::MakeStandardCluster() {
  for (const char* h : {"h1", "h2", "h3"}) AddHost(h);
  StandardCluster c;
  auto add = [&](const std::string& host, const std::string& role, int64_t port, int64_t group) {
    auto id = world_->AddNode(host, {.role = role, .port = port, .availabilityGroup = group});
    EXPECT_TRUE(id.has_value()) << id.error().What();
    // The lambda returns a string, so a failure is recorded without leaving it, and the node's id
    // stays empty.
    return id.value_or("");
  };
  // Tests rely on this order: node ids count up from 1 as nodes are added, so leaf1a is 3 and
  // leaf2b is 6.
  c.master = add("h1", "Master", 3306, 0);
  c.child = add("h1", "Aggregator", 3307, 0);
  c.leaf1a = add("h2", "Leaf", 3306, 1);
  c.leaf1b = add("h2", "Leaf", 3307, 1);
  c.leaf2a = add("h3", "Leaf", 3306, 2);
  c.leaf2b = add("h3", "Leaf", 3307, 2);
  EXPECT_TRUE(world_->AddDatabase("db", 4));
  EXPECT_TRUE(world_->Update([](rigkit::testing::sim::World& w) -> Status {
    w.cluster.redundancy = 2;
    return Ok();
  }));
  return c;
}

host_connector::NodeConnector QueryWorldTest::Connector(const std::string& host, const std::string& dravinId) const {
  auto client = dravinctl::client::Client::New(util::commander::LocalCommander(),
                                               {rigkit::testing::DravinctlSimPath(), ConfigPath(host)}, nullptr);
  return {dravinId, std::make_shared<const dravinctl::client::Client>(std::move(client))};
}

cluster::Node QueryWorldTest::NodeOn(const std::string& hostname, const std::string& dravinId, int64_t port) const {
  cluster::Node n;
  n.DravinID = dravinId;
  n.Port = port;
  n.Host = system::NewLocalHost(hostname, rigkit::testing::DravinctlSimPath(), ConfigPath(hostname), "", "");
  return n;
}

std::vector<std::string> QueryWorldTest::Statements() {
  std::vector<std::string> out;
  auto calls = world_->Calls();
  EXPECT_TRUE(calls.has_value());
  if (!calls) return out;
  for (const auto& c : *calls) {
    if (c.subcommand != "query") continue;
    // Comparing i + 1 with the size keeps the read of the next argument in range when "--sql"
    // comes last, and does not underflow when there are no arguments.
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--sql") out.push_back(c.args[i + 1]);
    }
  }
  return out;
}

size_t QueryWorldTest::CountOf(const std::string& sql) {
  size_t n = 0;
  for (const std::string& s : Statements()) n += s == sql ? 1 : 0;
  return n;
}

config::Env& QueryWorldTest::Env() {
  if (env_) return *env_;
  env_ = config::NewEnv("test", "0000");
  env_->Io = io::NewManager(std::make_shared<io::StringReader>(""), out_, std::make_shared<io::BufferWriter>());
  env_->Exec = util::commander::LocalCommander();
  env_->Fs = std::make_shared<util::OsFileSystem>();
  env_->Parallelism = 4;
  // The directory is created before the connection manager is given its path, with access for the
  // owner alone.
  std::string session = world_->Dir() + "/session";
  ::mkdir(session.c_str(), 0700);
  // Fs, Exec and Io are passed on here, so they must be set before this line.
  env_->ConnectionManager = config::connection_manager::NewConnectionManager(env_->Fs, env_->Exec, env_->Io, "ssh",
                                                                             session, 10);
  system::HostList hosts;
  for (const std::string& h : hosts_) {
    hosts.push_back(system::NewLocalHost(h, rigkit::testing::DravinctlSimPath(), ConfigPath(h), "", ""));
  }
  env_->Snapshot = cluster::LoadSnapshotFromDisk(*env_->Fs, world_->Dir() + "/cache.hcl", env_->Io,
                                                 env_->ConnectionManager, hosts, 4);
  return *env_;
}

const Context& Bg() {
  // The static local is built once, on the first call, so the returned reference stays valid
  // between tests.
  static const Context ctx = Context::Background();
  return ctx;
}

void StandardClusterTest::SetUp() {
  // The base creates the world that the cluster is then added to, so it has to run first.
  QueryWorldTest::SetUp();
  c_ = MakeStandardCluster();
}

void StandardClusterTest::EditWorld(const std::function<void(rigkit::testing::sim::World&)>& fn) {
  ASSERT_TRUE(World().Update([&](rigkit::testing::sim::World& w) -> Status {
    fn(w);
    return Ok();
  }));
}

}  // namespace rigkit::queries::testing
