/*
 * Writes the message unformatted and flushes it before abort, which runs no destructors.
 */
#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace rigkit::util {

void Fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace rigkit::util
