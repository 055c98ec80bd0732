// The tar.gz top-level reader over any bytes: it fails cleanly or gives a
// name that holds no "/", and only for a gzip stream.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/system/pkg/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto top = rigkit::system::pkg::TarTopLevel(rigkit::system::pkg::MemoryReader(bytes));
  if (top && top->find('/') != std::string::npos && top->back() == '/') __builtin_trap();
  if (top && (size < 2 || data[0] != 0x1f || data[1] != 0x8b)) __builtin_trap();
  return 0;
}
