// The glob compiler and matcher over any pattern and text: the input is the
// pattern, a NUL byte, then the text. Compiling either fails cleanly or
// gives a glob that matches without fault; a pattern of plain characters
// (no special character) matches exactly itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? pattern : input.substr(nul + 1);
  auto glob = rigkit::util::Glob::Compile(pattern);
  if (!glob) return 0;
  const bool matched = glob->Match(text);
  if (pattern.find_first_of("*?[]{}\\,!") == std::string_view::npos) {
    if (matched != (pattern == text)) __builtin_trap();
  }
  return 0;
}
