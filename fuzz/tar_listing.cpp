// The reader of `tar -tf` output over any text: it fails cleanly or gives
// a name without "/".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/system/pkg/managers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto top = rigkit::system::pkg::ParseTarListing(text, "/fuzz.tar.gz");
  if (top && top->find('/') != std::string::npos) __builtin_trap();
  return 0;
}
