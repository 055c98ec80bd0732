// The reader of `numactl --hardware` output over any text, and its size
// and CPU-list readers over each line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = rigkit::report::collectors;
  auto text = rigkit::fuzz::AsText(data, size);
  (void)c::NumactlNodesReaderFromString(text);
  for (const auto& line : rigkit::util::SplitText(text, '\n')) {
    (void)c::ParseSize(line);
    (void)c::ParseIntArray(line);
  }
  return 0;
}
