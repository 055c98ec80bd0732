// dravin-report collect over 8 loopback hosts: the first run (which uploads
// the program to every host), the second (which finds the cached copies),
// and beside them the slowest host's collect-local alone over plain ssh
// with the fetch of its archive, and every host's the same way at once (the
// loopback hosts share this machine's cores, so that shows what contention
// alone costs). Prints wall times in seconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "e2e/report/report_lab.h"
#include "support/ssh_hosts.h"
#include "util/shell_quote.h"

using namespace rigkit;
using Clock = std::chrono::steady_clock;

namespace {

double secondsOf(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto lab = e2e::report::ReportLab::Create(8);
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", lab.error().What().c_str());
    return 1;
  }
  auto& l = **lab;
  auto collect = [&](const std::string& out) {
    auto r = l.Report({"collect", "-o", l.Home().Work() + "/" + out});
    if (r.code != 0) std::fprintf(stderr, "collect failed: %s%s\n", r.out.c_str(), r.err.c_str());
  };
  double first = secondsOf([&] { collect("first.tar.gz"); });
  double second = secondsOf([&] { collect("second.tar.gz"); });

  // Host i's collect-local through the cached copy over plain ssh, then the
  // fetch of its archive. It runs with the host's registered dravinctl and
  // its configuration, as collect runs it: without them the node and SQL
  // collectors would fail at once and the host would do less than in collect.
  auto plain = [&](size_t i) {
    const std::string remote = l.TmpDir(i) + "/bench-report.tar.gz";
    std::filesystem::remove(remote);
    const std::string target = fmt::format("{}@{}", l.Ssh().LoginUser(), l.Hostname(i));
    const std::string port = std::to_string(l.Ssh(i).Port());
    auto r = testing::RunLocal(l.Ssh().SshPath(),
                               {"-p", port, target,
                                util::ShellQuote(l.CachedCopy(i)) + " collect-local --hostname " + l.Hostname(i) +
                                    " --dravinctl-path " + util::ShellQuote(testing::DravinctlSimPath()) +
                                    " --dravinctl-config-path " +
                                    util::ShellQuote(fmt::format("{}/host{}-dravinctl.hcl", l.World().Dir(), i + 1)) +
                                    " -o " + util::ShellQuote(remote)});
    if (!r) std::fprintf(stderr, "host %zu: %s\n", i, r.error().What().c_str());
    auto f = testing::RunLocal(l.Ssh().SshPath(), {"-p", port, target, "cat " + util::ShellQuote(remote)});
    if (!f) std::fprintf(stderr, "fetch %zu: %s\n", i, f.error().What().c_str());
    std::filesystem::remove(remote);
  };
  double slowest = 0;
  size_t slowestHost = 0;
  for (size_t i = 0; i < l.Size(); ++i) {
    double t = secondsOf([&] { plain(i); });
    if (t > slowest) {
      slowest = t;
      slowestHost = i;
    }
  }
  // The same for every host at once: the hosts share this machine's cores,
  // so this is what contention alone costs, with no client work between.
  double together = secondsOf([&] {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < l.Size(); ++i) runs.emplace_back([&, i] { plain(i); });
  });
  std::printf("collect over %zu hosts, first run (uploads): %.2f s\n", l.Size(), first);
  std::printf("collect over %zu hosts, second run (cached copies): %.2f s\n", l.Size(), second);
  std::printf("slowest host alone (host %zu) over plain ssh with its fetch: %.2f s\n", slowestHost + 1, slowest);
  std::printf("all %zu hosts at once over plain ssh with their fetches: %.2f s (%.2f times the slowest alone)\n",
              l.Size(), together, together / slowest);
  std::printf("second run / slowest host: %.2f (goal: at most 1.25)\n", second / slowest);
  std::printf("second run / all hosts at once over plain ssh: %.2f\n", second / together);
  return 0;
}
