#include "support/descriptor_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

namespace rigkit::testing {

namespace {

// How many descriptors the process has open.
int openCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

Status WithoutFreeDescriptors(const std::function<void()>& fn) {
  struct rlimit old {};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return Fail(Errorf("getrlimit: {}", std::strerror(errno)));
  // A few free numbers above those in use, so that only a handful must be
  // held; never above the limit the process had.
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, static_cast<rlim_t>(openCount() + 8));
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return Fail(Errorf("setrlimit: {}", std::strerror(errno)));
  std::vector<int> held;
  int last = 0;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      last = errno;
      break;
    }
    held.push_back(fd);
  }
  if (last == EMFILE) fn();
  for (int fd : held) ::close(fd);
  if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return Fail(Errorf("setrlimit back: {}", std::strerror(errno)));
  if (last != EMFILE) return Fail(Errorf("holding descriptors ended with {}, not EMFILE", std::strerror(last)));
  return Ok();
}

}  // namespace rigkit::testing
