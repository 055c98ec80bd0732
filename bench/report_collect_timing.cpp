// dravin-report collect over 8 loopback hosts: the first run (which uploads
// the program to every host), the second (which finds the cached copies),
// and beside them the slowest host's collect-local alone over plain ssh
// with the fetch of its archive. Prints wall times in seconds.
#include <chrono>
#include <cstdio>
#include <filesystem>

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

  // Each host's collect-local alone through the cached copy, then the fetch.
  double slowest = 0;
  size_t slowestHost = 0;
  for (size_t i = 0; i < l.Size(); ++i) {
    const std::string remote = l.TmpDir(i) + "/bench-report.tar.gz";
    std::filesystem::remove(remote);
    const std::string target = fmt::format("{}@{}", l.Ssh().LoginUser(), l.Hostname(i));
    const std::string port = std::to_string(l.Ssh(i).Port());
    double t = secondsOf([&] {
      auto r = testing::RunLocal(l.Ssh().SshPath(),
                                 {"-p", port, target,
                                  util::ShellQuote(l.CachedCopy(i)) + " collect-local --hostname " + l.Hostname(i) +
                                      " -o " + util::ShellQuote(remote)});
      if (!r) std::fprintf(stderr, "host %zu: %s\n", i, r.error().What().c_str());
      auto f = testing::RunLocal(l.Ssh().SshPath(), {"-p", port, target, "cat " + util::ShellQuote(remote)});
      if (!f) std::fprintf(stderr, "fetch %zu: %s\n", i, f.error().What().c_str());
    });
    std::filesystem::remove(remote);
    if (t > slowest) {
      slowest = t;
      slowestHost = i;
    }
  }
  std::printf("collect over %zu hosts, first run (uploads): %.2f s\n", l.Size(), first);
  std::printf("collect over %zu hosts, second run (cached copies): %.2f s\n", l.Size(), second);
  std::printf("slowest host alone (host %zu) over plain ssh with its fetch: %.2f s\n", slowestHost + 1, slowest);
  std::printf("second run / slowest host: %.2f (goal: at most 1.25)\n", second / slowest);
  return 0;
}
