#include "util/printable.h"

#include <cstdint>

#include <fmt/core.h>

namespace rigkit::util {

Utf8Char Utf8At(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return {};
  char32_t code = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  // An overlong form, a surrogate or a number past the last code point is
  // no character; a lenient decoder would still read the first as the
  // control it spells.
  const char32_t least = n == 4 ? 0x10000 : n == 3 ? 0x800 : 0x80;
  if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {};
  return {code, n};
}

bool ActsOnLayout(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF;
}

std::string EscapeControls(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const Utf8Char ch = Utf8At(text, i);
      if (ch.length == 0) {
        // A lone byte of the C1 range is that control to a terminal that
        // reads bytes rather than UTF-8.
        if (u <= 0x9F) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
        continue;
      }
      if (ActsOnLayout(ch.code)) {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(ch.code));
      } else {
        out.append(text.substr(i, ch.length));
      }
      i += ch.length - 1;
      continue;
    }
    if (u >= 0x20 && u != 0x7F) {
      out += c;
      continue;
    }
    if (keepLines && (c == '\n' || c == '\t')) {
      out += c;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

}  // namespace rigkit::util
