// The reader of `free -m` output over any text: a memory line or an error.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)rigkit::report::collectors::parseFree(rigkit::fuzz::AsText(data, size));
  return 0;
}
