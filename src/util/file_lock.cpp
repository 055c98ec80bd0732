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

int lockWait(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, whatever its length
  for (;;) {
    if (fcntl(fd, F_SETLKW, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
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

Status FileLock::AcquireWrite() { return acquire(F_WRLCK); }
Status FileLock::AcquireRead() { return acquire(F_RDLCK); }

Status FileLock::acquire(short type) {
  Invariant(fd_ < 0, "lock is already acquired");
  if (fd_ >= 0) {
    // Closing the held descriptor would drop the process's lock, so the
    // held lock is converted in place.
    if (int err = lockWait(fd_, type); err != 0) return Fail(PathError("lock", path_, err));
    return Ok();
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // Created here: given its mode whatever the umask took away.
      fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
      if (fd >= 0) {
        (void)::fchmod(fd, static_cast<mode_t>(mode_));
      } else if (errno == EEXIST) {
        errno = EINTR;  // made by another process meanwhile: open it
      }
    }
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path_, errno));
  if (int err = lockWait(fd, type); err != 0) {
    ::close(fd);
    return Fail(PathError("lock", path_, err));
  }
  fd_ = fd;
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

// The lock file, created when missing; never a link or anything but a
// regular file. Opening does not block on a FIFO planted at the name.
Result<int> openLockFile(const std::string& path, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

Result<HeldLockPtr> LockExclusive(const Context& ctx, const std::string& path, unsigned mode) {
  auto fd = openLockFile(path, mode);
  if (!fd) return Fail(fd.error());
  auto hold = std::make_unique<FlockHold>(*fd);
  // Polled rather than waited for, so that the end of `ctx` ends the wait;
  // the pause grows to a limit that keeps a handover quick.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return HeldLockPtr(std::move(hold));
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(PathError("lock", path, errno));
    if (auto st = ctx.Err(); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace rigkit::util
