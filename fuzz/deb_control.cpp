// The Debian package reader over any bytes (the ar archive, its control
// member in any compression, the control file), and the control-text parser
// over the same bytes: each fails cleanly or gives a non-empty name and
// version.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/system/pkg/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rigkit::system::pkg;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto nv = ReadDebControl(MemoryReader(bytes))) {
    if (nv->Name.empty() || nv->Version.empty()) __builtin_trap();
    (void)DebianUpstreamVersion(nv->Version);
  }
  if (auto nv = ParseDebControlText(bytes)) {
    if (nv->Name.empty() || nv->Version.empty()) __builtin_trap();
  }
  return 0;
}
