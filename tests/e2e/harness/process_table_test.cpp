#include "support/process_table.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_process.h"

extern char** environ;

namespace rigkit::testing {
namespace {

// The table is read while processes end all the time, as the tests read it
// right after a run: a process that ends between the listing and the read
// of its command line is left out, never a failure of the read. A process
// that runs throughout is there with its words.
TEST(ProcessTableTest, ProcessesThatEndWhileTheTableIsReadAreLeftOut) {
  LiveProcess sleeper;
  ASSERT_GT(sleeper.Pid(), 0);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      pid_t pid = 0;
      char program[] = "true";
      char* argv[] = {program, nullptr};
      if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    }
  });
  bool seen = true;
  for (int i = 0; i < 3000 && seen; ++i) {
    seen = false;
    for (const auto& p : ProcessLines()) {
      seen = seen || (p.pid == std::to_string(sleeper.Pid()) && p.cmdline == "sleep 600");
    }
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(seen) << "the process that ran throughout was missing";
}

}  // namespace
}  // namespace rigkit::testing
