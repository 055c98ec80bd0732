// Running `true` on 16 loopback hosts over their control masters: through
// the suite's runner (logging wrapper, SSH wrapper, local processes) and,
// for comparison, as a plain `ssh -S <socket>` started with posix_spawn on
// the same masters. Needs root (it starts sshd); see bench/ssh_bench.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ssh/control_master.h"
#include "support/ssh_hosts.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/logger.h"

extern char** environ;

namespace {

using namespace rigkit;
constexpr int kHosts = 16;

// The vectors run in parallel: index i is the same host in masters, runners and hosts. The host
// pointers are not owned here.
struct Lab {
  std::unique_ptr<testing::SshLab> lab;
  std::vector<std::unique_ptr<ssh::ControlMaster>> masters;
  std::vector<util::commander::Commander> runners;
  std::vector<testing::SshHost*> hosts;
};

// Builds the lab at the first call from either benchmark and keeps it for the process. It is
// allocated with new and not deleted, so no destructor of it runs at exit; a failed set-up step
// prints the error and ends the process.
Lab& Get() {
  static Lab* lab = [] {
    auto* l = new Lab();
    auto made = testing::SshLab::Create();
    if (!made) {
      std::fprintf(stderr, "ssh_bench: %s\n", made.error().What().c_str());
      std::exit(1);
    }
    l->lab = std::move(*made);
    auto hosts = l->lab->StartHosts(kHosts);
    if (!hosts) {
      std::fprintf(stderr, "ssh_bench: %s\n", hosts.error().What().c_str());
      std::exit(1);
    }
    l->hosts = *hosts;
    l->lab->PrependBinDirToPath();
    // The log sink drops its text, so the cost of the logging wrapper is measured without that of
    // output.
    auto base = util::commander::NewCommander({util::commander::Logger([](std::string_view) {}), util::commander::Execer});
    for (int i = 0; i < kHosts; ++i) {
      auto* h = l->hosts[i];
      auto m = std::make_unique<ssh::ControlMaster>(
          [](const auto& fn) { fn(false); }, base, l->lab->SshPath(), fmt::format("{}/{}.socket", l->lab->Dir(), i + 1),
          ssh::SSHHostConfig{.User = l->lab->LoginUser(), .Host = h->Address(), .Port = h->Port()}, 10);
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      if (auto st = m->Start(ctx); !st) {
        std::fprintf(stderr, "ssh_bench: %s\n", st.error().What().c_str());
        std::exit(1);
      }
      l->runners.push_back(m->Execer()(base));
      // Moving the unique_ptr leaves the ControlMaster at its address, so whatever the runner
      // keeps of it stays valid.
      l->masters.push_back(std::move(m));
    }
    return l;
  }();
  return *lab;
}

void SuiteRunner(benchmark::State& state) {
  Lab& lab = Get();
  for (auto _ : state) {
    for (int i = 0; i < kHosts; ++i) {
      auto c = util::commander::RunCaptured(Context::Background(), lab.runners[i], "true", {});
      if (!c.result.ok()) state.SkipWithError(c.result.error().What().c_str());
    }
  }
  // One iteration runs 16 commands one after another; counting them as items gives a rate per
  // command.
  state.SetItemsProcessed(state.iterations() * kHosts);
}

// The same command line, started without the suite's runner.
void PlainSsh(benchmark::State& state) {
  Lab& lab = Get();
  std::vector<std::vector<std::string>> argvs;
  for (int i = 0; i < kHosts; ++i) {
    // No local shell takes part, so the quotes around true reach ssh as they are and the remote
    // shell removes them.
    argvs.push_back({lab.lab->SshPath(), "-S", lab.masters[i]->ControlPath(), "-oBatchMode=yes", "-q", "-tt", "--",
                     lab.hosts[i]->Address(), "'true'"});
  }
  for (auto _ : state) {
    for (auto& args : argvs) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int out[2];
      if (pipe(out) != 0) state.SkipWithError("pipe");
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addclose(&fa, out[0]);
      pid_t pid;
      if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
      posix_spawn_file_actions_destroy(&fa);
      // The parent's copy of the write end has to go before the read loop, which would otherwise
      // never see end of file.
      close(out[1]);
      char buf[4096];
      while (read(out[0], buf, sizeof buf) > 0) {
      }
      close(out[0]);
      int status = 0;
      // Reading to the end before waiting keeps the child from blocking on a full pipe.
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ssh failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kHosts);
}

// The work happens in child processes, so wall time decides the iteration count and the rates;
// this process's CPU time would miss it.
BENCHMARK(PlainSsh)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(SuiteRunner)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace
