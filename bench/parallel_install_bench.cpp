// Installs one .tar.gz server package on 16 loopback tar hosts through the
// parallel install (InstallHelper units at parallelism 16, reports through
// PrintInstallReports), beside the same 16 installs made one after another
// through the same Install. Each round starts from empty install
// directories. Needs root (it starts sshd).

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "deploy/lowlevel/commands.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/package_utils/install.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace rigkit;

// Serves as the number of hosts, the parallelism limit and the count given to PrintInstallReports,
// so no unit has to wait for a free slot.
constexpr int kHosts = 16;

// Members are destroyed in reverse order, so ssh, declared first, outlives env and its connection
// manager.
struct Lab {
  std::unique_ptr<testing::SshLab> ssh;
  system::HostList hosts;
  std::string package;
  std::shared_ptr<io::Manager> io;
  config::Env env;
  std::string root;
};

// Built on the first call and then shared by both benchmarks, which call it ahead of their loops
// so that set-up is not timed. A failing step ends the process, since neither benchmark can run
// without the hosts.
Lab& lab() {
  static Lab l = [] {
    Lab out;
    auto ssh = testing::SshLab::Create();
    if (!ssh) {
      std::fprintf(stderr, "%s\n", ssh.error().What().c_str());
      std::exit(1);
    }
    out.ssh = std::move(*ssh);
    auto hosts = out.ssh->StartHosts(kHosts);
    if (!hosts) {
      std::fprintf(stderr, "%s\n", hosts.error().What().c_str());
      std::exit(1);
    }
    out.ssh->PrependBinDirToPath();
    out.root = out.ssh->Dir() + "/tar";
    fs::create_directories(out.root);
    auto pkg = testing::BuildTarGz(out.root, {.name = "dravin-server-7.0.15"});
    if (!pkg) {
      std::fprintf(stderr, "%s\n", pkg.error().What().c_str());
      std::exit(1);
    }
    out.package = *pkg;
    // The installs log in as the lab's login user, who may not own this directory; 0755 lets that
    // user pass through it to the install directories below.
    fs::permissions(out.root, fs::perms(0755));
    fs::permissions(out.package, fs::perms(0644));
    // Output is collected in memory, so terminal speed does not enter the timings.
    out.io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                            std::make_shared<io::BufferWriter>());
    out.io->SetFormat(io::output::Format::JSON);
    std::string sessions = out.ssh->Dir() + "/sessions";
    fs::create_directories(sessions);
    out.env.Io = out.io;
    out.env.Fs = std::make_shared<util::OsFileSystem>();
    out.env.ConnectionManager = config::connection_manager::NewConnectionManager(
        out.env.Fs, util::commander::NewCommander({util::commander::Execer}), out.io, out.ssh->SshPath(), sessions, 10);
    // All hosts are loopback and share one file system, so each gets its own install directory,
    // named after it under root; with a common one the parallel installs would overwrite each
    // other.
    for (auto* h : *hosts) {
      std::string dir = fmt::format("{}/{}", out.root, h->Name());
      auto host = system::NewRemoteHost(h->Name(), "", "", dir, "",
                                        system::Credentials{.Port = h->Port(),
                                                            .Username = out.ssh->LoginUser(),
                                                            .Host = h->Address(),
                                                            .IdentityFile = out.ssh->IdentityFile()});
      // Connecting here keeps the first connect to each host out of both timed loops.
      if (auto st = out.env.ConnectionManager->Connect(Context::Background(), host); !st) {
        std::fprintf(stderr, "%s\n", st.error().What().c_str());
        std::exit(1);
      }
      out.hosts.push_back(host);
    }
    return out;
  }();
  return l;
}

// Empty install directories owned by the login user.
void resetHosts(Lab& l) {
  for (const auto& h : l.hosts) {
    // Removing comes first because create_directories leaves the contents of an existing directory
    // in place. Local calls suffice, as the hosts run on this machine.
    fs::remove_all(h->TarInstallDir());
    // The new directory belongs to the user running the benchmark until the chown hands it to the
    // login user, so the order matters.
    fs::create_directories(h->TarInstallDir());
    (void)testing::RunLocal("chown", {l.ssh->LoginUser(), h->TarInstallDir()});
  }
}

// At namespace scope so that the installer lambda in BM_Parallel can use it without a capture;
// both benchmarks install through it.
deploy::lowlevel::Commands cmds;

void BM_Sequential(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    resetHosts(l);
    state.ResumeTiming();
    // One install ends before the next starts, so a round costs the sum of all 16.
    for (const auto& h : l.hosts) {
      if (auto st = cmds.Install(Context::Background(), l.env, h, system::pkg::Tar(), l.package); !st) {
        state.SkipWithError(st.error().What().c_str());
      }
    }
  }
}

// The package is inspected once, ahead of the loop, so a round's time covers building the units,
// running them and printing their reports.
void BM_Parallel(benchmark::State& state) {
  Lab& l = lab();
  auto md = cmds.InspectPackageFile(l.env, l.package);
  package_utils::Installer installer = [](const Context& ctx, config::Env& env, const system::HostPtr& h,
                                          const system::pkg::TypePtr& t, const std::string& p) {
    return cmds.Install(ctx, env, h, t, p);
  };
  for (auto _ : state) {
    state.PauseTiming();
    resetHosts(l);
    state.ResumeTiming();
    // A new channel for each round keeps reports of an earlier round from being counted in this
    // one.
    util::Channel<package_utils::InstallReport> reports;
    std::vector<util::ParallelWorkUnit> units;
    for (const auto& h : l.hosts) {
      units.push_back(package_utils::InstallHelper(l.env, h, *md, installer, reports, nullptr, l.package));
    }
    // The result goes to PrintInstallReports along with the channel, and the status returned there
    // decides whether the round is marked as an error.
    auto done = util::ParallelExecuteWithCancel(Context::Background(), kHosts, std::move(units));
    if (auto st = package_utils::PrintInstallReports(l.env, *md, reports, done, kHosts); !st) {
      state.SkipWithError(st.error().What().c_str());
    }
  }
  // The installs and the sshd servers compete for the same cores, so the speed-up over
  // BM_Sequential can only be judged with this number beside it.
  state.counters["cores"] = std::thread::hardware_concurrency();
}

// Much of the work happens in other threads and processes, which the main thread's CPU time would
// miss, hence real time. Three iterations make 48 installs per benchmark.
BENCHMARK(BM_Sequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Parallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
