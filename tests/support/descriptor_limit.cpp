#include "support/descriptor_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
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

// The sanitizer build reads memory it is not sure of (a type check's
// vtable, the bytes around a fault) by writing it into a pipe(2) that it
// opens and closes on the spot; with no descriptor left it takes every
// such read for a fault and reports one that is not there. So while
// descriptors are withheld, pipe(2) (which only the sanitizer calls: the
// suite's own code uses pipe2) lends it two of the held numbers, turned
// into the ends of a pipe kept for it, and lowers the limit below them, so
// that the numbers it frees when it closes its pipe are out of reach.
struct Withheld {
  std::mutex mu;
  bool on = false;
  int readEnd = -1, writeEnd = -1;
  std::vector<int> spare;  // held numbers for the sanitizer, highest last
};

Withheld& withheld() {
  static Withheld w;
  return w;
}

// Sanitizer checks a run may need inside `fn`: two numbers each.
constexpr int kSanitizerPipes = 128;

int lendPipe(int fds[2]) {
  Withheld& w = withheld();
  std::lock_guard lock(w.mu);
  if (w.spare.size() < 2) {
    errno = EMFILE;
    return -1;
  }
  const int write = w.spare.back();
  w.spare.pop_back();
  const int read = w.spare.back();
  w.spare.pop_back();
  char drain[4096];
  while (::read(w.readEnd, drain, sizeof drain) > 0) {
  }
  if (::dup2(w.readEnd, read) < 0 || ::dup2(w.writeEnd, write) < 0) return -1;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = static_cast<rlim_t>(read);
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  fds[0] = read;
  fds[1] = write;
  return 0;
}

}  // namespace

Status WithoutFreeDescriptors(const std::function<void()>& fn) {
  struct rlimit old {};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return Fail(Errorf("getrlimit: {}", std::strerror(errno)));
  int kept[2];
  if (::pipe2(kept, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("pipe2: {}", std::strerror(errno)));
  // A few free numbers above those in use, so that only a handful must be
  // held, and the sanitizer's; never above the limit the process had.
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, static_cast<rlim_t>(openCount() + 8 + 2 * kSanitizerPipes));
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    ::close(kept[0]);
    ::close(kept[1]);
    return Fail(Errorf("setrlimit: {}", std::strerror(errno)));
  }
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
  if (last == EMFILE) {
    Withheld& w = withheld();
    {
      std::lock_guard lock(w.mu);
      const size_t lent = std::min(held.size() / 2, static_cast<size_t>(2 * kSanitizerPipes));
      w.spare.assign(held.end() - static_cast<std::ptrdiff_t>(lent), held.end());
      w.readEnd = kept[0];
      w.writeEnd = kept[1];
      w.on = true;
    }
    fn();
    std::lock_guard lock(w.mu);
    w.on = false;
    w.spare.clear();
  }
  // Numbers lent to the sanitizer are closed already; closing them again
  // fails harmlessly, and nothing else can have taken them below the limit.
  for (int fd : held) ::close(fd);
  ::close(kept[0]);
  ::close(kept[1]);
  if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return Fail(Errorf("setrlimit back: {}", std::strerror(errno)));
  if (last != EMFILE) return Fail(Errorf("holding descriptors ended with {}, not EMFILE", std::strerror(last)));
  return Ok();
}

}  // namespace rigkit::testing

// Takes the place of the C library's pipe(2) in every test program that
// links this file; see Withheld above.
extern "C" int pipe(int fds[2]) {
  {
    rigkit::testing::Withheld& w = rigkit::testing::withheld();
    std::unique_lock lock(w.mu);
    if (w.on) {
      lock.unlock();
      return rigkit::testing::lendPipe(fds);
    }
  }
  return static_cast<int>(::syscall(SYS_pipe2, fds, 0));
}
