// A process that stays alive for as long as the value lives (a `sleep`),
// for tests that need a real process ID, such as a simulated node's server.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace rigkit::testing {

class LiveProcess {
 public:
  LiveProcess() {
    char program[] = "sleep", seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~LiveProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  // 0 when it could not be started.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace rigkit::testing
