// `dravin-deploy install --all --yes` of a .tar.gz server package as a whole
// process over 8 loopback tar hosts at parallelism 8 and 1, and over one
// host alone. Every run starts cold (no SSH master survives a run) and from
// empty install directories. Needs root (sshd, test users); see
// bench/deploy_install_bench.sh.
#include <pwd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/env/lab.cpp"  // NOLINT(bugprone-suspicious-include): the lab of the e2e tests
#include "rigkit/config/state_manager.h"
#include "support/server_packages.h"
#include "support/subprocess.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace {

namespace fs = std::filesystem;
using namespace rigkit;
// Times whole runs of the deploy program installing one generated server package on lab hosts
// reached over SSH, and reports the wall time through Google Benchmark. The first call of Get
// builds the lab, the package and two host registries; later calls share them. Install picks the
// registry by the number of hosts, empties the install directories before each run and times only
// the child process.
constexpr int kHosts = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "deploy_install_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Setup {
  std::unique_ptr<e2e::env::Lab> lab;
  std::string root;
  std::string package;
  std::map<std::string, std::string> env;
  uid_t uid = 0;
  gid_t gid = 0;
};

// For 8 hosts this is data8/dravin-rigkit/rigkit-state.hcl under the root. Install sets
// XDG_DATA_HOME to the same data8 directory, so a change to the path has to be made in both
// places.
std::string stateFile(const Setup& s, int hosts) {
  return fmt::format("{}/data{}/dravin-rigkit/rigkit-state.hcl", s.root, hosts);
}

Setup& Get() {
  static Setup* s = [] {
    auto* s = new Setup();
    auto lab = e2e::env::Lab::Create(kHosts);
    if (!lab) die(lab.error().What());
    s->lab = std::move(*lab);
    char tmpl[] = "/tmp/rigkit_install_benchXXXXXX";
    s->root = ::mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; the login user must be able to pass through it
    // to reach the install directories under tar.
    fs::permissions(s->root, fs::perms(0755));
    const struct passwd* pw = ::getpwnam(s->lab->Users().login.name.c_str());
    if (pw == nullptr) die("no login user");
    s->uid = pw->pw_uid;
    s->gid = pw->pw_gid;
    for (const char* d : {"/run", "/tmp", "/pkgs", "/tar", "/config/dravin-rigkit"}) fs::create_directories(s->root + d);
    fs::permissions(s->root + "/tar", fs::perms(0755));
    std::ofstream(s->root + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
    auto pkg = testing::BuildTarGz(s->root + "/pkgs", {.name = "dravin-server-7.0.15",
                                                       .files = testing::SimDravinctlFiles(
                                                           "7.0.15", s->lab->World().Dir(), "host1")});
    if (!pkg) die(pkg.error().What());
    fs::permissions(s->root + "/pkgs", fs::perms(0755));
    s->package = *pkg;

    system::HostList hosts;
    for (int i = 0; i < kHosts; ++i) {
      const testing::SshHost* h = s->lab->SshHosts().at(i);
      const std::string dir = s->root + "/tar/" + h->Name();
      fs::create_directories(dir);
      // This process creates the directory as root, but the hosts are entered as the login user,
      // who needs to own it to install there.
      if (::chown(dir.c_str(), s->uid, s->gid) != 0) die("chown " + dir);
      hosts.push_back(system::NewRemoteHost(h->Name(), "", "", dir, "",
                                            system::Credentials{.Port = h->Port(),
                                                                .Username = s->lab->Users().login.name,
                                                                .Host = h->Address(),
                                                                .IdentityFile = s->lab->Ssh().IdentityFile()}));
    }
    // Two registries: all eight hosts, and the first alone.
    for (int n : {kHosts, 1}) {
      fs::create_directories(fs::path(stateFile(*s, n)).parent_path());
      if (auto st = e2e::env::WriteRegistry(stateFile(*s, n), system::HostList(hosts.begin(), hosts.begin() + n)); !st) {
        die(st.error().What());
      }
    }
    // XDG_DATA_HOME is left out because it depends on the number of hosts; Install adds it to its
    // own copy.
    s->env = {{"HOME", s->root},
              {"XDG_CONFIG_HOME", s->root + "/config"},
              {"XDG_CACHE_HOME", s->root + "/cache"},
              {"XDG_RUNTIME_DIR", s->root + "/run"},
              {"TMPDIR", s->root + "/tmp"}};
    return s;
  }();
  return *s;
}

// Keeps each host's directory and removes only what is in it: the owner was set once in Get, and a
// directory made anew by root would not belong to the login user.
void emptyInstallDirs(const Setup& s) {
  for (const auto& dir : fs::directory_iterator(s.root + "/tar")) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

void Install(benchmark::State& state, int hosts, int parallelism) {
  Setup& s = Get();
  const std::string program = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy";
  auto env = s.env;
  env["XDG_DATA_HOME"] = fmt::format("{}/data{}", s.root, hosts);
  for (auto _ : state) {
    // Done before the clock starts, so the clean-up is not part of the reported time.
    emptyInstallDirs(s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::RunProcess(program,
                                 {"install", "--all", "--yes", "--file-path", s.package, "--parallelism",
                                  std::to_string(parallelism)},
                                 {.env = env});
    auto t1 = std::chrono::steady_clock::now();
    if (r.code != 0) die("the run failed: " + r.out + r.err);
    // With UseManualTime the library reports this value instead of its own clock, so each
    // iteration has to set it.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_EightHostsParallel8(benchmark::State& state) { Install(state, kHosts, 8); }
void BM_EightHostsParallel1(benchmark::State& state) { Install(state, kHosts, 1); }
void BM_OneHost(benchmark::State& state) { Install(state, 1, 1); }
// One iteration in each of five repetitions gives five separate samples with their mean, median
// and deviation. The benchmark that runs first also builds the lab, but Install calls Get before
// its loop, so that cost stays out of the figures.
BENCHMARK(BM_OneHost)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightHostsParallel8)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightHostsParallel1)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
