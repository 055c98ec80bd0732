// An advisory lock on a lock file, excluding other processes (other runs of
// the suite on this host), not other lock values of the same process.
//
//   auto lock = FileLock(LockPathFor(cachePath));
//   if (auto s = lock.AcquireWrite(ctx); !s) return ...;
//   ... change the guarded file ...
//   lock.Release();   // also done by the destructor, on every way out
#pragma once

#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::util {

// The lock file that guards `path`: the same path followed by ".lock".
std::string LockPathFor(const std::string& path);

class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  // A lock file created, when missing, with `mode` (0600 otherwise).
  FileLock(std::string path, unsigned mode) : path_(std::move(path)), mode_(mode) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), mode_(other.mode_), fd_(other.fd_) {
    other.fd_ = -1;
  }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Take the lock exclusively or shared, waiting until no other process
  // holds a conflicting lock or `ctx` ends (then its error, wrapped). The
  // lock file is created with mode 0600 when missing and left in place
  // afterwards (another mode given at construction); it is never opened
  // through a symbolic link, nor used when it is not a regular file. A
  // failure leaves the lock not held. On a lock already held, the held lock
  // changes to the requested kind.
  [[nodiscard]] Status AcquireWrite(const Context& ctx);
  [[nodiscard]] Status AcquireRead(const Context& ctx);

  // Drops the lock; nothing when it is not held.
  void Release();

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  Status acquire(const Context& ctx, short type);

  std::string path_;
  unsigned mode_ = 0600;
  int fd_ = -1;
};

inline FileLock NewFileLock(std::string path) { return FileLock(std::move(path)); }

// A lock that lasts as long as the value.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};
using HeldLockPtr = std::unique_ptr<HeldLock>;

// An exclusive lock on the lock file `path`, waiting until it is free or
// `ctx` ends. Unlike FileLock it also excludes the other holders in this
// process (each holds an open file of its own), and it is the kind of lock
// the `flock` tool takes, so that a host reached both directly and over SSH
// has one lock. The lock file is created with `mode` when missing and is
// never opened through a link, nor used when it is not a regular file.
[[nodiscard]] Result<HeldLockPtr> LockExclusive(const Context& ctx, const std::string& path, unsigned mode);

}  // namespace rigkit::util
