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
  // An overlong form, a surrogate or a number past Unicode is no
  // character: a decoder that took it anyway could read a control (ESC)
  // where the check saw a letter.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return {};
  }
  return {code, n};
}

bool ActsOnLayout(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF;
}

namespace {

// Writes the escape of an ASCII byte: the C escapes, \xNN for the other
// controls and DEL, and in a quoted text \" and \\. False where the byte
// stands as itself.
bool AppendAsciiEscape(std::string& out, char c, const EscapeRules& rules) {
  std::string_view esc;
  switch (c) {
    case '"': esc = rules.quoted ? "\\\"" : ""; break;
    case '\\': esc = rules.quoted ? "\\\\" : ""; break;
    case '\a': esc = "\\a"; break;
    case '\b': esc = "\\b"; break;
    case '\f': esc = "\\f"; break;
    case '\n': esc = rules.keepLines ? "" : "\\n"; break;
    case '\r': esc = "\\r"; break;
    case '\t': esc = rules.keepLines ? "" : "\\t"; break;
    case '\v': esc = "\\v"; break;
    default: {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7F) return false;
      out += fmt::format("\\x{:02x}", u);
      return true;
    }
  }
  out += esc;
  return !esc.empty();
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, EscapeRules rules) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      if (!AppendAsciiEscape(out, c, rules)) out += c;
      continue;
    }
    const Utf8Char ch = Utf8At(text, i);
    if (ch.length == 0) {
      // A lone byte of the C1 range is that control to a terminal that
      // reads bytes rather than UTF-8; in quotes every such byte is shown
      // by its number, so that the quoted text is UTF-8 throughout.
      if (rules.quoted || u <= 0x9F) {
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
  }
}

std::string EscapeControls(std::string_view text, bool keepLines) {
  std::string out;
  AppendEscaped(out, text, {.keepLines = keepLines});
  return out;
}

std::string QuotePrintable(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, {.quoted = true});
  out += '"';
  return out;
}

}  // namespace rigkit::util
