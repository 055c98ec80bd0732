#include "util/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace rigkit::util {

// Straight from the kernel: a user-space generator costs milliseconds to set
// up, paid by program starts that need a few bytes, and adds nothing to the
// kernel's source.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("failed to read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace rigkit::util
