// Work done at once by several processes, as separate runs of the programs
// on one management host do it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace rigkit::testing {

// Runs `body(i)` for each i in [0, n) in a child process of its own, all at
// once, and waits for every one. A child exits with what its body returns;
// the test fails for each that did not end with 0.
template <class Body>
void RunInChildren(int n, Body body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(body(i));
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace rigkit::testing
