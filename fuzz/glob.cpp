// The glob compiler and matcher over any pattern and text: the input is the
// pattern, a NUL byte, then the text. Compiling either fails cleanly or
// gives a glob that matches without fault; a pattern of plain characters
// (no special character) matches exactly itself. The texts globs match are
// names (hosts, nodes, databases), so the text is cut at 255 bytes: the
// cost of a match is the pattern's expanded length times the text's.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "util/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = (nul == std::string_view::npos ? pattern : input.substr(nul + 1)).substr(0, 255);
  auto glob = rigkit::util::Glob::Compile(pattern);
  if (!glob) return 0;
  const bool matched = glob->Match(text);
  if (pattern.find_first_of("*?[]{}\\,!") == std::string_view::npos) {
    if (matched != (pattern == text)) rigkit::fuzz::Broken("a plain pattern matches another text");
  }
  return 0;
}
