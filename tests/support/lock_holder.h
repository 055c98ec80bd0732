// A record lock on a lock file held by another process, as another run of
// the suite holds it, until the value goes.
//
//   testing::LockHolder other(util::LockPathFor(statePath));
//   ASSERT_TRUE(other.Holding());
//   ... the code under test waits for the lock ...
#pragma once

#include <sys/types.h>

#include <string>

namespace rigkit::testing {

class LockHolder {
 public:
  // Forks a child that takes the exclusive lock util::FileLock takes on `path`
  // and keeps it until this value is destroyed.
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child took the lock.
  bool Holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace rigkit::testing
