#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/file_system.h"
#include "util/invariant.h"

namespace rigkit::util {
namespace {

// Tries `attempt` (0 or the errno of its failure) until it succeeds, fails
// for another reason than a holder elsewhere, or `ctx` ends. Polled rather
// than waited for in the kernel, so that the end of `ctx` (a deadline, an
// interrupt) ends the wait; the pause grows to a limit that keeps a
// handover quick.
template <class Attempt>
Status pollLock(const Context& ctx, const std::string& path, Attempt attempt) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = attempt();
    if (err == 0) return Ok();
    // EAGAIN is EWOULDBLOCK (flock); a record lock says EACCES or EAGAIN.
    if (err != EAGAIN && err != EACCES && err != EINTR) {
      return Fail(PathError("lock", path, err));
    }
    if (auto st = ctx.Err(); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// One try for a POSIX record lock over the whole file, whatever its length.
int tryRecordLock(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

// The lock file, opened with `access` and created (read-write) when
// missing; never a link or anything but a regular file. Opening does not
// block on a FIFO planted at the name.
Result<int> openLockFile(const std::string& path, unsigned mode, int access) {
  for (;;) {
    int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) {
        // Given its mode whatever the umask took away.
        (void)::fchmod(fd, static_cast<mode_t>(mode));
        return fd;
      }
      if (errno == EEXIST) continue;  // made by another holder meanwhile
    }
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ELOOP) return Fail(Errorf("refusing to lock {}: it is a symbolic link", path));
      return Fail(PathError("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(Errorf("refusing to lock {}: it is not a regular file", path));
    }
    return fd;
  }
}

}  // namespace

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

FileLock::~FileLock() {
  if (fd_ >= 0) Release();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) Release();
    path_ = std::move(other.path_);
    mode_ = other.mode_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status FileLock::AcquireWrite(const Context& ctx) { return acquire(ctx, F_WRLCK); }
Status FileLock::AcquireRead(const Context& ctx) { return acquire(ctx, F_RDLCK); }

Status FileLock::acquire(const Context& ctx, short type) {
  Invariant(fd_ < 0, "lock is already acquired");
  if (fd_ >= 0) {
    // Closing the held descriptor would drop the process's lock, so the
    // held lock is converted in place.
    return pollLock(ctx, path_, [&] { return tryRecordLock(fd_, type); });
  }
  // Read-write: an exclusive record lock needs a descriptor open for writing.
  auto fd = openLockFile(path_, mode_, O_RDWR);
  if (!fd) return Fail(fd.error());
  if (auto st = pollLock(ctx, path_, [&] { return tryRecordLock(*fd, type); }); !st) {
    ::close(*fd);
    return st;
  }
  fd_ = *fd;
  return Ok();
}

void FileLock::Release() {
  Invariant(fd_ >= 0, "lock is not acquired");
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

namespace {

class FlockHold final : public HeldLock {
 public:
  explicit FlockHold(int fd) : fd_(fd) {}
  ~FlockHold() override { ::close(fd_); }
  FlockHold(const FlockHold&) = delete;
  FlockHold& operator=(const FlockHold&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<HeldLockPtr> LockExclusive(const Context& ctx, const std::string& path, unsigned mode) {
  auto fd = openLockFile(path, mode, O_RDONLY);
  if (!fd) return Fail(fd.error());
  auto hold = std::make_unique<FlockHold>(*fd);
  const int held = *fd;
  if (auto st = pollLock(ctx, path, [held] { return ::flock(held, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }); !st) {
    return Fail(st.error());
  }
  return HeldLockPtr(std::move(hold));
}

}  // namespace rigkit::util
