// The release index reader over any text: it fails cleanly or gives an
// entry whose package records are all there to look up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/ostrel/ostrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = rigkit::ostrel::ParseIndexEntry(text);
  if (!entry) return 0;
  for (const auto& [key, pkg] : entry->Packages) {
    if (!entry->Packages.contains(key)) __builtin_trap();
    (void)pkg;
  }
  return 0;
}
