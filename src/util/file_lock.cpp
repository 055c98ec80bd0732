#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace rigkit::util
