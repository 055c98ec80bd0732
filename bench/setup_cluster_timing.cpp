// Times `dravin-deploy setup-cluster --yes` over hosts in network namespaces
// of their own (each with its own home): a master, a child aggregator and
// the rest leaves, from a tar package, at parallelism 8, with the
// simulator's `create-node` taking DELAY_MS. Every round starts from an
// empty host registry, an empty simulated cluster, no node cache and no
// tar install on any host. Prints each round's wall time and the suite's
// own share: the wall time less the delays on the critical path (the
// master's create-node, then one for the aggregators and one for the
// leaves, each phase creating its nodes at once). Needs root.
//
//   setup_cluster_timing HOSTS ROUNDS DELAY_MS
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dravinctl_world.h"
#include "support/program_home.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using namespace rigkit;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "setup_cluster_timing: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r) {
  if (!r) die(r.error().What());
  return std::move(*r);
}

void must(const Status& st) {
  if (!st) die(st.error().What());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOSTS ROUNDS DELAY_MS\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const int64_t delayMs = std::atoll(argv[3]);
  if (n < 3 || rounds < 1 || delayMs < 0) return 2;

  auto ssh = must(testing::SshLab::Create());
  auto world = must(testing::DravinctlWorld::Create());
  const testing::SudoUsers users = must(testing::EnsureSudoUsers());
  std::vector<testing::SshHost*> hosts;
  for (int i = 1; i <= n; ++i) {
    const std::string name = "node" + std::to_string(i);
    auto* h = must(ssh->AddHost({.name = name, .set_env = world.SetEnvFor(name), .in_netns = true, .own_home = true}));
    must(world.AddHost(name, {h->Address()}));
    hosts.push_back(h);
  }
  // The SSH user is dravinctl's user: the tar install needs no sudo.
  must(world.Update([&](testing::sim::World& w) -> Status {
    for (auto& [name, host] : w.hosts) {
      host.env.user = users.login.name;
      host.env.uid = users.login.uid;
      host.env.gid = users.login.gid;
    }
    w.faults.push_back({.subcommand = "create-node", .delayMs = delayMs});
    return Ok();
  }));
  ssh->PrependBinDirToPath();

  char tmpl[] = "/tmp/rigkit_setup_benchXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (const char* d : {"/run", "/tmp", "/pkgs", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
    fs::create_directories(root + d);
  }
  fs::permissions(root, fs::perms(0755));
  std::ofstream(root + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  const std::string pkg = must(testing::BuildTarGz(
      root + "/pkgs",
      {.name = "dravin-server-7.0.15", .files = testing::SimDravinctlFiles("7.0.15", world.Dir(), "node1")}));
  fs::permissions(root + "/pkgs", fs::perms(0755));

  std::string leaves;
  for (int i = 2; i < n; ++i) leaves += (leaves.empty() ? "" : ",") + hosts[i]->Address();
  const std::vector<std::string> args = {"setup-cluster", "--master-host", hosts[0]->Address(), "--aggregator-hosts",
                                         hosts[1]->Address(), "--leaf-hosts", leaves, "--password", "benchpw",
                                         "--file-path", pkg, "--force-package-format", "tar", "--parallelism", "8",
                                         "--yes"};
  const auto env = testing::ProgramHomeEnv(root);
  // SETUP_BENCH_PROGRAM runs the rounds through another program (a tracing
  // wrapper that ends by running dravin-deploy), for profiling.
  const char* wrapper = std::getenv("SETUP_BENCH_PROGRAM");
  const std::string program = wrapper != nullptr && *wrapper != '\0'
                                  ? std::string(wrapper)
                                  : std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy";
  // Master, aggregator phase, leaf phase: each waits for one delay.
  const double scripted = 3.0 * static_cast<double>(delayMs);

  std::vector<double> walls;
  std::vector<double> shares;
  for (int r = 0; r < rounds; ++r) {
    std::error_code ec;
    fs::remove(root + "/data/dravin-rigkit/rigkit-state.hcl", ec);
    fs::remove_all(root + "/cache", ec);
    for (const auto* h : hosts) fs::remove_all(h->HomeOf(users.login.name) + "/dravin", ec);
    must(world.Update([](testing::sim::World& w) -> Status {
      for (auto& [name, host] : w.hosts) host.nodes.clear();
      w.cluster.members.clear();
      w.cluster.redundancy = 1;
      return Ok();
    }));
    const auto start = std::chrono::steady_clock::now();
    auto run = testing::RunProcess(program, args, {.env = env});
    const auto end = std::chrono::steady_clock::now();
    if (run.code != 0) die("exit " + std::to_string(run.code) + "\n" + run.out + run.err);
    walls.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    shares.push_back((walls.back() - scripted) / walls.back());
    std::printf("round %d: wall %.0f ms, own share %.1f%%\n", r + 1, walls.back(), 100 * shares.back());
  }
  std::printf("median wall %.0f ms\nmedian own share %.1f%%\n", median(walls), 100 * median(shares));
  // SETUP_BENCH_KEEP: a directory that receives the simulator's timed call
  // log of every round, to see where the time goes.
  if (const char* keep = std::getenv("SETUP_BENCH_KEEP"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (const char* f : {"calls.jsonl", "call_ends.jsonl"}) {
      fs::copy_file(world.Dir() + "/" + f, std::string(keep) + "/" + f, fs::copy_options::overwrite_existing, ec);
    }
  }
  fs::remove_all(root);
  return 0;
}
