/*
 * Asks the scheduler first and the standard library second.
 */
#include "util/processors.h"

#include <sched.h>

#include <thread>

namespace rigkit::util {

int ProcessorCount() {
  cpu_set_t set;
  unsigned n = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                             : std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell the count.
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace rigkit::util
