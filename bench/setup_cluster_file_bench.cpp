// `dravin-deploy setup-cluster --cluster-file <file> --yes` re-applying an
// unchanged cluster of 8 network-namespace hosts with 16 simulated nodes
// (skip_install, so the plan is empty): every run starts cold (no SSH master
// survives a run). Each run is split by the time its output lines arrive:
// from "Generating an action plan" to the report that the cluster matches is
// the existing-cluster read (with the planning, which contacts no host
// here); the rest is the start-up before it and the empty execution and the
// final listing after it. Needs root (sshd, network namespaces, test users);
// see bench/setup_cluster_file_bench.sh.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/core.h>

#include "e2e/env/lab.cpp"  // NOLINT(bugprone-suspicious-include): WriteRegistry of the e2e tests
#include "support/dravinctl_world.h"
#include "support/program_home.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "world.h"

namespace {

using namespace rigkit;
using Clock = std::chrono::steady_clock;
constexpr int kHosts = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "setup_cluster_file_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Setup {
  std::unique_ptr<testing::SshLab> ssh;
  std::optional<testing::DravinctlWorld> world;
  std::vector<testing::SshHost*> hosts;
  std::string root;
  std::string file;
};

Setup* g_setup = nullptr;

// The hosts, their namespaces and every directory of the run go at exit,
// also after a failure.
void Teardown() {
  if (g_setup == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(g_setup->root, ec);
  delete g_setup;
  g_setup = nullptr;
}

Setup& Get() {
  static Setup* s = [] {
    auto* s = new Setup();
    g_setup = s;
    std::atexit(Teardown);
    auto ssh = testing::SshLab::Create();
    if (!ssh) die(ssh.error().What());
    s->ssh = std::move(*ssh);
    auto users = testing::EnsureSudoUsers();
    if (!users) die(users.error().What());
    auto world = testing::DravinctlWorld::Create();
    if (!world) die(world.error().What());
    s->world.emplace(std::move(*world));
    auto& w = *s->world;
    char tmpl[] = "/tmp/rigkit_scf_benchXXXXXX";
    s->root = ::mkdtemp(tmpl);
    for (const char* d : {"/run", "/tmp", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      std::filesystem::create_directories(s->root + d);
    }
    ::chmod(s->root.c_str(), 0755);
    std::ofstream(s->root + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";

    system::HostList registry;
    std::string yaml = "high_availability: true\nskip_install: true\nroot_password: benchpw\nhosts:\n";
    for (int i = 0; i < kHosts; ++i) {
      const std::string name = fmt::format("host{}", i + 1);
      auto h = s->ssh->AddHost({.name = name, .set_env = w.SetEnvFor(name), .in_netns = true});
      if (!h) die("hosts in network namespaces of their own: " + h.error().What());
      s->hosts.push_back(*h);
      const std::string addr = (*h)->Address();
      if (auto st = w.AddHost(name, {addr}); !st) die(st.error().What());
      const std::string cfg = fmt::format("{}/{}-dravinctl.hcl", s->root, name);
      std::ofstream(cfg) << w.ConfigLine(name) << "\n";
      ::chmod(cfg.c_str(), 0644);
      registry.push_back(
          system::NewRemoteHost(addr, testing::DravinctlSimPath(), cfg, "", "", system::Credentials{.Host = addr}));
      // Two nodes a host: the master and the child aggregator on the first
      // two hosts, leaves everywhere else.
      const char* first = i == 0 ? "Master" : (i == 1 ? "Aggregator" : "Leaf");
      yaml += fmt::format("  - hostname: {}\n    nodes:\n", addr);
      for (int k = 0; k < 2; ++k) {
        const std::string role = k == 0 ? first : "Leaf";
        auto id = w.AddNode(name, {.role = role, .port = 3306 + k, .availabilityGroup = 1 + (i + k) % 2,
                                   .password = "benchpw", .memberHost = addr});
        if (!id) die(id.error().What());
        yaml += fmt::format("      - role: {}\n        config:\n          port: {}\n", role, 3306 + k);
      }
    }
    // dravinctl's user is the SSH user (no sudo for its levels), and the
    // cluster is already in high availability.
    if (auto st = w.Update([&](testing::sim::World& sw) -> Status {
          for (auto& [n, host] : sw.hosts) {
            host.env.user = users->login.name;
            host.env.uid = users->login.uid;
            host.env.gid = users->login.gid;
          }
          sw.cluster.redundancy = 2;
          return Ok();
        });
        !st) {
      die(st.error().What());
    }
    if (auto st = e2e::env::WriteRegistry(s->root + "/data/dravin-rigkit/rigkit-state.hcl", registry); !st) {
      die(st.error().What());
    }
    s->file = s->root + "/cluster.yaml";
    std::ofstream(s->file) << yaml;
    s->ssh->PrependBinDirToPath();
    for (const auto& [k, v] : testing::ProgramHomeEnv(s->root)) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    return s;
  }();
  return *s;
}

struct Timed {
  double total = 0;
  double read = 0;  // from the plan's start to the empty plan's report
};

// Runs the program, noting when each line of its output arrives.
Timed RunOnce(const Setup& s) {
  const std::string program = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy";
  const std::string cmd = fmt::format("'{}' setup-cluster --cluster-file '{}' --yes 2>&1", program, s.file);
  auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot start dravin-deploy");
  std::string out;
  Clock::time_point planStart{}, planEnd{};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = buf;
    out += line;
    if (line.find("Generating an action plan") != std::string::npos) planStart = Clock::now();
    if (line.find("The existing cluster matches") != std::string::npos) planEnd = Clock::now();
  }
  const int rc = ::pclose(p);
  auto t1 = Clock::now();
  if (rc != 0 || planEnd == Clock::time_point{} || planStart == Clock::time_point{}) {
    die("the run failed or planned something:\n" + out);
  }
  return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(planEnd - planStart).count()};
}

void ReapplyUnchangedClusterFile(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    Timed t = RunOnce(s);
    state.SetIterationTime(t.total);
    state.counters["read_ms"] = t.read * 1000;
    state.counters["rest_ms"] = (t.total - t.read) * 1000;
  }
}
BENCHMARK(ReapplyUnchangedClusterFile)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace
