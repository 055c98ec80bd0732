// Opening connections to many hosts at once: the suite's listing of every
// node against a parallel shell (pdsh) and a plain loop of one `ssh` per
// host, all cold, on N loopback sshd hosts whose dravinctl is the simulator
// with no delays. Needs root (it starts sshd); see bench/fanout_bench.sh.
//
//   fanout_bench run N CSV [SUITE-PROGRAM]   starts the hosts and times the three with hyperfine
//   fanout_bench restart N CSV ADMIN         times `restart-node --all --yes` on a small cluster
//   fanout_bench list <global flags>         the suite's side without a listing command of its
//                                            own: start-up, cold connects and the snapshot's
//                                            listing of every host, then close, as a program does
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "rigkit/config/state_manager.h"
#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"
#include "util/file_system.h"
#include "util/shell_quote.h"
#include "util/user_info.h"
#include "world.h"

namespace {

using namespace rigkit;
namespace fs = std::filesystem;

int Die(const std::string& what) {
  std::fprintf(stderr, "fanout_bench: %s\n", what.c_str());
  return 1;
}

// The suite's side through the real environment, as a program would run it.
int List(int argc, char** argv) {
  config::EnvOptions opts;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--config") opts.ConfigPath = value;
    else if (flag == "--state-file") opts.StateFilePath = value;
    else if (flag == "--cache-file") opts.CacheFilePath = value;
    else if (flag == "--runtime-dir") opts.RuntimeDir = value;
    else if (flag == "--parallelism") opts.Parallelism = std::atoi(value.c_str());
    else if (flag == "--verbosity") opts.Verbosity = std::atoi(value.c_str());
    else return Die("unknown flag " + flag);
  }
  opts.Yes = true;
  opts.JSON = true;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto env = config::NewEnv("bench", "");
  if (auto st = config::InitEnvFromOptions(*env, opts); !st) return Die(st.error().What());
  const auto t1 = Clock::now();
  auto [nodes, st] = env->Snapshot->ListNodesAllHosts(env->BackgroundCtx);
  const auto t2 = Clock::now();
  env->Close();
  const auto t3 = Clock::now();
  if (std::getenv("FANOUT_BENCH_PHASES") != nullptr) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::fprintf(stderr, "start-up %.1f ms, listing %.1f ms, close %.1f ms\n", ms(t1 - t0), ms(t2 - t1), ms(t3 - t2));
  }
  if (!st) return Die(st.error().What());
  std::printf("{\"nodes\": %zu}\n", nodes.size());
  return 0;
}

std::string Join(const std::vector<std::string>& words) { return util::ShellJoin(words); }

// `restart`: the cluster of the restart benchmark (two leaves per host, a
// master aggregator on host1 and a child aggregator on host2) and only
// `restart-node --all --yes` of `suiteProgram` timed.
int Run(int n, const std::string& csv, const std::string& suiteProgram, bool restart) {
  auto lab = testing::SshLab::Create();
  if (!lab) return Die(lab.error().What());
  auto world = testing::DravinctlWorld::Create();
  if (!world) return Die(world.error().What());
  const std::string root = (*lab)->Dir() + "/bench";
  for (const char* d : {"", "/run", "/tmp", "/config", "/data", "/cache"}) fs::create_directories(root + d);

  system::HostList hosts;
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) {
    std::string name = fmt::format("host{}", i);
    if (auto st = world->AddHost(name); !st) return Die(st.error().What());
    std::vector<testing::SimNode> nodes{{.role = "Leaf", .port = 3306, .password = "bench"}};
    if (restart) {
      nodes.push_back({.role = "Leaf", .port = 3307, .availabilityGroup = 2, .password = "bench"});
      if (i <= 2) nodes.push_back({.role = i == 1 ? "Master" : "Aggregator", .port = 3308, .password = "bench"});
    }
    for (const auto& node : nodes) {
      auto id = world->AddNode(name, node);
      if (!id) return Die(id.error().What());
    }
    auto h = (*lab)->AddHost({.name = name, .set_env = world->SetEnvFor(name)});
    if (!h) return Die(h.error().What());
    std::string cfg = fmt::format("{}/{}-dravinctl.hcl", world->Dir(), name);
    std::ofstream(cfg) << world->ConfigLine(name) << "\n";
    ::chmod(cfg.c_str(), 0644);
    hosts.push_back(system::NewRemoteHost(name, testing::DravinctlSimPath(), cfg, "", "",
                                          system::Credentials{.Port = (*h)->Port(),
                                                              .Username = (*lab)->LoginUser(),
                                                              .Host = (*h)->Address(),
                                                              .IdentityFile = (*lab)->IdentityFile()}));
    names.push_back(name);
  }
  // dravinctl's user is the login user on every host: listing needs no sudo.
  const passwd* login = ::getpwnam((*lab)->LoginUser().c_str());
  if (login == nullptr) return Die("no user " + (*lab)->LoginUser());
  if (auto st = world->Update([&](testing::sim::World& w) -> Status {
        for (const auto& name : names) {
          auto& env = w.hosts[name].env;
          env.user = login->pw_name;
          env.uid = login->pw_uid;
          env.gid = login->pw_gid;
        }
        return Ok();
      });
      !st) {
    return Die(st.error().What());
  }
  (*lab)->PrependBinDirToPath();

  const std::string cfgPath = root + "/rigkit.hcl", statePath = root + "/rigkit-state.hcl";
  std::ofstream(cfgPath) << "version = 1\n\nuser = \"root\"\n";
  std::ofstream(statePath) << "";
  std::ofstream(root + "/cache.hcl") << "";
  {
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), statePath, util::GetCurrentUserInfo());
    if (auto st = sm.Reload(); !st) return Die(st.error().What());
    if (auto st = sm.Transaction(Context::Background(), [&](const system::HostList&) -> Result<system::HostList> { return hosts; }); !st) {
      return Die(st.error().What());
    }
  }
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", root}, {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_DATA_HOME", root + "/data"},
           {"XDG_CACHE_HOME", root + "/cache"}, {"TMPDIR", root + "/tmp"}}) {
    ::setenv(k.c_str(), v.c_str(), 1);
  }

  const std::vector<std::string> flags{"--config",    cfgPath,        "--state-file",  statePath,
                                       "--cache-file", root + "/cache.hcl", "--runtime-dir", root + "/run",
                                       "--parallelism", std::to_string(n)};
  std::vector<std::string> suite;
  if (suiteProgram.empty()) {
    suite = {fs::canonical("/proc/self/exe").string(), "list"};
  } else {
    suite = {suiteProgram, "list-nodes", "--json", "--yes"};
  }
  suite.insert(suite.end(), flags.begin(), flags.end());
  const std::string sim = testing::DravinctlSimPath();
  std::string hostList = fmt::format("{}", fmt::join(names, ","));
  std::vector<std::string> pdsh{"pdsh", "-R", "ssh", "-f", "64", "-l", (*lab)->LoginUser(), "-w", hostList,
                                sim, "--json", "--yes", "list-nodes"};
  std::string loop = fmt::format("for h in {}; do ssh \"$h\" {} --json --yes list-nodes || exit 1; done",
                                 fmt::join(names, " "), util::ShellQuote(sim));
  // The simulator's own time per call, on the management host with the
  // world of this run.
  std::string local = fmt::format("env DRAVINCTL_SIM_WORLD={} DRAVINCTL_SIM_HOST=host1 {} --json --yes list-nodes",
                                  util::ShellQuote(world->Dir()), util::ShellQuote(sim));

  if (csv == "-") {  // keeps the hosts up for runs by hand until standard input ends
    std::printf("export PATH=%s HOME=%s XDG_CONFIG_HOME=%s/config XDG_DATA_HOME=%s/data XDG_CACHE_HOME=%s/cache "
                "TMPDIR=%s/tmp\n%s\n%s\n%s\n",
                util::ShellQuote(std::getenv("PATH")).c_str(), root.c_str(), root.c_str(), root.c_str(), root.c_str(),
                root.c_str(), Join(suite).c_str(), Join(pdsh).c_str(), loop.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  if (restart) {
    std::vector<std::string> cmd{suiteProgram, "restart-node", "--all", "--yes"};
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    if (std::system((Join(cmd) + " >/dev/null").c_str()) != 0) return Die("does not run: " + Join(cmd));
    std::vector<std::string> hf{"hyperfine", "--style", "basic", "--warmup", "1", "--runs", "10", "--export-csv",
                                csv, "-n", "restart-node", Join(cmd)};
    return std::system(Join(hf).c_str()) == 0 ? 0 : Die("hyperfine failed");
  }
  // Each command must work before it is timed.
  for (const auto& cmd : {Join(suite), Join(pdsh), loop, local}) {
    if (std::system((cmd + " >/dev/null").c_str()) != 0) return Die("does not run: " + cmd);
  }
  std::vector<std::string> hf{"hyperfine", "--style", "basic", "--warmup", "1", "--runs", "10", "--export-csv",
                              csv,         "-n",      "suite", Join(suite), "-n",   "pdsh", Join(pdsh),
                              "-n",        "ssh-loop", loop,   "-n",       "simulator-call", local};
  int rc = std::system(Join(hf).c_str());
  return rc == 0 ? 0 : Die("hyperfine failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "list") return List(argc - 2, argv + 2);
  if (argc >= 4 && std::string(argv[1]) == "run") {
    return Run(std::atoi(argv[2]), argv[3], argc >= 5 ? argv[4] : "", false);
  }
  if (argc >= 5 && std::string(argv[1]) == "restart") return Run(std::atoi(argv[2]), argv[3], argv[4], true);
  return Die("usage: fanout_bench run N CSV [SUITE-PROGRAM] | fanout_bench restart N CSV ADMIN-PROGRAM | "
             "fanout_bench list <global flags>");
}
