// The reader of `df -h` output over any text: it gives rows or an error,
// never both, and every size it reads is a whole, non-negative number.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = rigkit::report::collectors::parseDf(rigkit::fuzz::AsText(data, size));
  if (!rows) return 0;
  for (const auto& r : *rows) {
    for (double v : {r.Size, r.Used, r.Avail}) {
      rigkit::fuzz::Check(v >= 0 && v == std::trunc(v), "a df size is not a whole non-negative number");
    }
    rigkit::fuzz::Check(!r.Filesystem.empty() && !r.MountedOn.empty(), "a df row without its name or mount point");
  }
  return 0;
}
