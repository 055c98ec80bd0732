// INI text of hosts files and shared credentials files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = rigkit::util::ParseIni(text);
  if (f) {
    for (const auto& s : f->Sections) {
      for (const auto& k : s.Keys) (void)f->Value(s.Name, k.Name);
      (void)f->HasSection(s.Name);
    }
  }
  return 0;
}
