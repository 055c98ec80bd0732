// The shared lab's reset between tests: what one test leaves running must
// not hold a lock or a session that the next test then waits on.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/admin/lab_suite.h"
#include "support/subprocess.h"

namespace rigkit::e2e::admin {
namespace {

class LabRenew : public LabSuite<1> {};

// Running, and still the process the case started (the marker in its
// command line), not a zombie nor a process that took its number since.
bool Alive(int pid) {
  const std::string stat = ReadProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool Runs(int pid, const std::string& marker) {
  return Alive(pid) && ReadProcFile(pid, "cmdline").find(marker) != std::string::npos;
}

// What a case starts is not yet itself the moment its starter knows its
// number: the shell's child is still the shell, and an exec on a busy
// machine has a moment in which the process shows no command line at all.
bool RunsSoon(int pid, const std::string& marker) {
  for (int n = 0; n < 600; ++n) {
    if (Runs(pid, marker)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Kills what a case started whatever the case's outcome.
struct Left {
  std::vector<std::pair<int, std::string>> procs;
  ~Left() {
    for (const auto& [pid, marker] : procs) {
      if (Runs(pid, marker)) ::kill(pid, SIGKILL);
    }
  }
};

TEST_F(LabRenew, StopsWhatTheLastTestLeftRunning) {
  struct Case {
    const char* name;
    // Prints the pid of what it leaves running, whose command line holds
    // the marker.
    std::function<Result<std::string>()> leave;
    std::string marker;
  };
  const std::string ssh = Lab().ScpPath().substr(0, Lab().ScpPath().rfind('/')) + "/ssh";
  auto local = [&](const std::string& script) -> Result<std::string> {
    auto r = testing::RunProcess("/bin/sh", {"-c", script}, {.env = Lab().Env()});
    if (r.code != 0) return Fail(Error(r.out + r.err));
    return r.out;
  };
  const std::string said = Lab().Home() + "/renew-client.out";
  const Case cases[] = {
      {"a program's helper, on its own", [&] { return local("sleep 601 </dev/null >/dev/null 2>&1 & echo $!"); },
       "601"},
      {"a client with its session open",
       [&]() -> Result<std::string> {
         // Left only once the host has answered: a session still being
         // opened is not the case, and a client that failed says why.
         auto pid = local(fmt::format("'{}' -oBatchMode=yes {} 'echo up; exec sleep 602' </dev/null >'{}' 2>&1 & echo $!",
                                      ssh, Lab().SimHost(0), said));
         if (!pid) return pid;
         for (int n = 0; n < 600; ++n) {
           std::ifstream in(said);
           const std::string text{std::istreambuf_iterator<char>(in), {}};
           if (text.find("up\n") != std::string::npos) return pid;
           if (!Alive(std::atoi(pid->c_str()))) return Fail(Errorf("the client ended: {}", text));
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         return Fail(Error("the host did not answer the client within 30 s"));
       },
       "602"},
      {"a command left on a host", [&] { return Lab().RunOn(0, "sleep 603 </dev/null >/dev/null 2>&1 & echo $!"); },
       "603"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Left left;
    auto out = c.leave();
    ASSERT_TRUE(out) << out.error().What();
    const int pid = std::atoi(out->c_str());
    ASSERT_GT(pid, 1) << *out;
    left.procs.emplace_back(pid, c.marker);
    ASSERT_TRUE(RunsSoon(pid, c.marker));
    auto renewed = Lab().Renew();
    ASSERT_TRUE(renewed) << renewed.error().What();
    EXPECT_FALSE(Runs(pid, c.marker)) << ReadProcFile(pid, "cmdline");
  }
}

}  // namespace
}  // namespace rigkit::e2e::admin
