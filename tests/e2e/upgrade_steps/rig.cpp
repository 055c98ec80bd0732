/*
 * Sets up and drives an environment for end-to-end plan tests, all of it kept under one temporary
 * root directory. Create starts the lab's hosts and registers them in a state file; Cluster or
 * HighAvailabilityCluster then fills the simulated world and keeps the node ids for the tests. Run
 * and RunProgram start a child process whose config, state, runtime and home paths point into that
 * root, wait for it and return its exit code and output. Read and CallsOf look at the simulator's
 * side. The root goes away with the object.
 */
#include "e2e/upgrade_steps/rig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rigkit/config/state_manager.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::upgrade_steps::plans {

namespace fs = std::filesystem;
namespace sim = rigkit::testing::sim;

Result<std::unique_ptr<Rig>> Rig::Create(int hosts, int maxSessions, Hosts kind) {
  std::vector<testing::PackageView> views;
  // One view per host for Deb; for the other kinds the list stays empty.
  if (kind == Hosts::Deb) views.assign(static_cast<size_t>(hosts), testing::PackageView{.dpkg = true, .rpm = false});
  auto lab = e2e::env::Lab::Create(hosts, maxSessions, views);
  if (!lab) return Fail(lab.error());
  std::unique_ptr<Rig> rig(new Rig());
  rig->lab_ = std::move(*lab);
  char tmpl[] = "/tmp/rigkit_plans_e2eXXXXXX";
  rig->root_ = ::mkdtemp(tmpl);
  fs::create_directories(rig->root_ + "/run");
  fs::create_directories(rig->root_ + "/tmp");
  std::ofstream(rig->root_ + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  system::HostList registered;
  const testing::SudoUser& user =
      kind == Hosts::Deb ? rig->lab_->Users().without_password : rig->lab_->Users().login;
  for (int i = 0; i < hosts; ++i) {
    // Comes before the split by kind, because every kind needs its user set on the host.
    if (auto st = rig->lab_->SetDravinctlUser(i, user); !st) return Fail(st.error());
    if (kind == Hosts::Simulator) {
      registered.push_back(rig->lab_->Host(i, user.name));
      continue;
    }
    const testing::SshHost* h = rig->lab_->SshHosts().at(static_cast<size_t>(i));
    std::string dir;
    if (kind == Hosts::Tar) {
      dir = rig->root_ + "/tar/" + h->Name();
      fs::create_directories(dir);
      // The test process made the directory, so it is handed to the login user; giving a file to
      // another user needs privilege, and a failure ends Create.
      if (::chown(dir.c_str(), user.uid, user.gid) != 0) return Fail(Errorf("cannot chown {}", dir));
    }
    registered.push_back(system::NewRemoteHost(h->Name(), "", "", dir, "",
                                               system::Credentials{.Port = h->Port(),
                                                                   .Username = user.name,
                                                                   .Host = h->Address(),
                                                                   .IdentityFile = rig->lab_->Ssh().IdentityFile()}));
  }
  // The login user reaches the tar directories and the package files.
  fs::permissions(rig->root_, fs::perms(0755));
  // Sets the mode outright, since the one create_directories leaves depends on the umask and could
  // keep the login user from passing through to tar/hostN.
  if (kind == Hosts::Tar) fs::permissions(rig->root_ + "/tar", fs::perms(0755));
  std::ofstream(rig->StatePath()) << "";
  config::StateManager sm;
  sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), rig->StatePath(), util::GetCurrentUserInfo());
  if (auto st = sm.Reload(); !st) return Fail(st.error());
  // The callback ignores the list it is given and returns the full set of new hosts, so this
  // replaces rather than appends.
  if (auto st = sm.Transaction(Context::Background(), [&](const system::HostList&) -> Result<system::HostList> { return registered; });
      !st) {
    return Fail(st.error());
  }
  return rig;
}

// Uses the error_code overload so that a failed removal does not throw out of the destructor. The
// body runs before the members are destroyed, so the lab still exists while the root is removed.
Rig::~Rig() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// The subcommand comes first and `extra` last. With an empty plan no --plan flag is passed at all,
// and the plan's steps have to come from `extra`, such as --main and --final.
std::vector<std::string> Rig::Args(const std::string& plan, const std::vector<std::string>& extra) const {
  std::vector<std::string> args{"run"};
  if (!plan.empty()) args.insert(args.end(), {"--plan", plan});
  args.insert(args.end(), {"--config", root_ + "/rigkit.hcl", "--state-file", StatePath(), "--runtime-dir",
                           root_ + "/run"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::map<std::string, std::string> Rig::EnvVars() const {
  return {{"HOME", root_},
          {"XDG_CONFIG_HOME", root_ + "/config"},
          {"XDG_DATA_HOME", root_ + "/data"},
          {"XDG_CACHE_HOME", root_ + "/cache"},
          {"TMPDIR", root_ + "/tmp"}};
}

Outcome Rig::RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                        const std::map<std::string, std::string>& extraEnv,
                        const std::function<void(pid_t)>& onStarted) {
  std::vector<std::string> all = args;
  // Here the rig's flags follow the caller's arguments, so `args` can begin with a subcommand;
  // Args puts them before `extra` instead.
  all.insert(all.end(), {"--config", root_ + "/rigkit.hcl", "--state-file", StatePath(), "--runtime-dir",
                         root_ + "/run"});
  auto cmd = util::commander::LocalCommander()(Context::Background(), program, all);
  for (const auto& [k, v] : EnvVars()) cmd->SetEnv(k, v);
  for (const auto& [k, v] : extraEnv) cmd->SetEnv(k, v);
  cmd->SetStdin(std::make_shared<util::commander::StringReader>(input));
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  // A program that could not be started yields code -1 with the reason in `err`, so callers check
  // a single Outcome for both kinds of failure.
  if (!pid) return {-1, "", pid.error().What()};
  // Runs on this thread before Wait, so a callback that blocks holds up the collection of the
  // result.
  if (onStarted) onStarted(static_cast<pid_t>(*pid));
  auto result = cmd->Wait();
  return {result.code, out->Contents(), err->Contents()};
}

Outcome Rig::Run(const std::string& plan, const std::vector<std::string>& extra,
                 const std::function<void(pid_t, const util::commander::BufferWriter& err)>& onStarted) {
  auto cmd = util::commander::LocalCommander()(Context::Background(), kDriver, Args(plan, extra));
  for (const auto& [k, v] : EnvVars()) cmd->SetEnv(k, v);
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  if (!pid) return {-1, "", pid.error().What()};
  // The callback gets the same buffer that standard error is written to, so it can look at what
  // the driver has printed so far before it signals the process.
  if (onStarted) onStarted(static_cast<pid_t>(*pid), *err);
  auto result = cmd->Wait();
  return {result.code, out->Contents(), err->Contents()};
}

void Rig::Cluster() {
  master_ = Add("host1", "Master", 3306, 0);
  leafA_ = Add("host1", "Leaf", 3307, 1);
  leafB_ = Add("host2", "Leaf", 3306, 2);
  ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
    // Touches only the nodes present now, so it has to follow the three Add calls; a node added
    // later would lack the variable.
    for (auto& [name, host] : w.hosts) {
      for (sim::Node& n : host.nodes) n.variables["transaction_buffer"] = "64m";
    }
    return Ok();
  }));
}

void Rig::HighAvailabilityCluster() {
  master_ = Add("host1", "Master", 3306, 0);
  children_ = {Add("host1", "Aggregator", 3307, 0), Add("host2", "Aggregator", 3306, 0),
               Add("host3", "Aggregator", 3306, 0)};
  for (int64_t group : {1, 2}) {
    for (const char* host : {"host2", "host3"}) {
      // Group 1 gets 3310 and 3311, group 2 gets 3320 and 3321. Each id list is ordered by host
      // and then port: for group 1 host2:3310, host2:3311, host3:3310, host3:3311.
      for (int64_t port : {3300 + 10 * group, 3301 + 10 * group}) {
        (group == 1 ? group1_ : group2_).push_back(Add(host, "Leaf", port, group));
      }
    }
  }
  ASSERT_TRUE(World().AddDatabase("db", 8));
  ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
    // Redundancy is held twice, as a number in the simulated cluster and as a variable's text;
    // change both together.
    w.cluster.redundancy = 2;
    w.cluster.variables["redundancy_level"] = "2";
    w.cluster.variables["attach_rebalance_delay_seconds"] = "120";
    w.cluster.variables["auto_attach"] = "ON";
    w.cluster.variables["leaf_failure_detection"] = "ON";
    return Ok();
  }));
}

void Rig::AddColumnstoreDatabase(const std::string& name, int64_t partitions) {
  ASSERT_TRUE(World().AddDatabase(name, partitions));
  ASSERT_TRUE(World().Update([&](sim::World& w) -> Status {
    // Relies on the database just added being the last in the list, so nothing may add another
    // between the two calls.
    w.cluster.databases.back().tables.push_back({.name = "t", .columnstore = true, .rows = 1000});
    return Ok();
  }));
}

// A failed read is recorded as a test failure and gives an empty world, so the caller's later
// checks run against no hosts.
sim::World Rig::Read() {
  auto w = World().Read();
  EXPECT_TRUE(w) << w.error().What();
  return w.value_or(sim::World{});
}

// When the log can't be read the result is 0 along with a recorded failure, so a zero means "no
// calls" only if the test has not failed here.
size_t Rig::CallsOf(const std::string& subcommand) {
  auto calls = World().Calls();
  EXPECT_TRUE(calls) << calls.error().What();
  size_t n = 0;
  for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) n += c.subcommand == subcommand ? 1 : 0;
  return n;
}

// Uses EXPECT because ASSERT would not compile in a function that returns a value. After a failure
// the id is empty and the setup goes on.
std::string Rig::Add(const std::string& host, const std::string& role, int64_t port, int64_t group) {
  auto id = World().AddNode(host, {.role = role, .port = port, .availabilityGroup = group});
  EXPECT_TRUE(id) << id.error().What();
  return id.value_or("");
}

}  // namespace rigkit::upgrade_steps::plans
