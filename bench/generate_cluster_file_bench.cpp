// `dravin-deploy generate-cluster-file --yes` as a whole process over 8
// loopback sshd hosts with 4 simulated nodes each: every run starts cold
// (no SSH master survives a run), lists all hosts, describes every node one
// after another, asks the master for the redundancy level and the first
// host for its version, and writes the file. Needs root (sshd, test users);
// see bench/generate_cluster_file_bench.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/env/lab.cpp"  // NOLINT(bugprone-suspicious-include): the lab of the e2e tests
#include "rigkit/config/state_manager.h"
#include "support/program_home.h"
#include "support/subprocess.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace {

using namespace rigkit;
constexpr int kHosts = 8;
constexpr int kNodesPerHost = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "generate_cluster_file_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Setup {
  std::unique_ptr<e2e::env::Lab> lab;
  std::string root;
  std::map<std::string, std::string> env;
};

Setup& Get() {
  static Setup* s = [] {
    auto* s = new Setup();
    auto lab = e2e::env::Lab::Create(kHosts);
    if (!lab) die(lab.error().What());
    s->lab = std::move(*lab);
    auto& w = s->lab->World();
    system::HostList hosts;
    for (int i = 0; i < kHosts; ++i) {
      if (auto st = s->lab->SetDravinctlUser(i, s->lab->Users().login); !st) die(st.error().What());
      const std::string name = fmt::format("host{}", i + 1);
      for (int k = 0; k < kNodesPerHost; ++k) {
        std::string role = i == 0 && k == 0 ? "Master" : (k == 0 ? "Aggregator" : "Leaf");
        auto id = w.AddNode(name, {.role = role, .port = 3306 + k, .availabilityGroup = 1 + k % 2});
        if (!id) die(id.error().What());
      }
      hosts.push_back(s->lab->Host(i, s->lab->Users().login.name));
    }
    if (auto st = w.Update([](testing::sim::World& sw) {
          sw.cluster.variables["redundancy_level"] = "2";
          return Ok();
        });
        !st) {
      die(st.error().What());
    }
    char tmpl[] = "/tmp/rigkit_gcf_benchXXXXXX";
    s->root = ::mkdtemp(tmpl);
    for (const char* d : {"/out", "/run", "/tmp", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      std::filesystem::create_directories(s->root + d);
    }
    std::ofstream(s->root + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
    if (auto st = e2e::env::WriteRegistry(s->root + "/data/dravin-rigkit/rigkit-state.hcl", hosts); !st) {
      die(st.error().What());
    }
    s->env = testing::ProgramHomeEnv(s->root);
    return s;
  }();
  return *s;
}

void GenerateClusterFile(benchmark::State& state) {
  Setup& s = Get();
  const std::string program = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::RunProcess(program, {"generate-cluster-file", "--yes", "--output-path", s.root + "/out"},
                                 {.env = s.env});
    auto t1 = std::chrono::steady_clock::now();
    if (r.code != 0) die("the run failed: " + r.out + r.err);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(GenerateClusterFile)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

}  // namespace
