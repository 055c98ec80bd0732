// Cutting display text without splitting a UTF-8 character. Internal to
// the records.
#pragma once

#include <cstddef>
#include <string_view>

namespace rigkit::dravinctl::outputv1 {

// The largest length of at most `n` bytes at which `s` can be cut without
// splitting a UTF-8 character; text that is not UTF-8 is cut at `n`.
inline std::size_t utf8Floor(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t cut = n;
  // A UTF-8 character has at most three continuation bytes.
  for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) --cut;
  return continuation(cut) ? n : cut;
}

}  // namespace rigkit::dravinctl::outputv1
