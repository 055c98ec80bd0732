// The readers of dpkg-query's output (--show listing, --search owner) over
// any text: they fail cleanly or give only server package names.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rigkit/system/pkg/managers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rigkit::system::pkg;
  static const VersionedName pattern = *VersionedName::Compile("dravin-server");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = ParseDpkgQueryShow(text, pattern)) {
    for (const auto& [name, version] : *m) {
      if (!pattern.Match(name) || version.empty()) __builtin_trap();
    }
  }
  (void)ParseDpkgQuerySearch(text);
  return 0;
}
