// The RPM header reader over any bytes: it fails cleanly or gives a name
// and a version, never reading past the input or allocating more than it
// holds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/system/pkg/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)rigkit::system::pkg::ReadRpmHeader(rigkit::system::pkg::MemoryReader(bytes));
  return 0;
}
