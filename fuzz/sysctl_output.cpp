// The reader of `sysctl -a` output over any text: every setting it keeps
// came from a line with exactly one "=", and names and values are trimmed.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = rigkit::report::collectors::parseSysctl(rigkit::fuzz::AsText(data, size));
  for (const auto& [name, value] : settings) {
    rigkit::fuzz::Check(name.find('=') == std::string::npos && value.find('=') == std::string::npos,
                        "a kept setting holds an equals sign");
    rigkit::fuzz::Check(rigkit::util::TrimSpace(name) == name && rigkit::util::TrimSpace(value) == value,
                        "a kept setting is not trimmed");
  }
  return 0;
}
