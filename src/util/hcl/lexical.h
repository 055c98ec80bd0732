// Character classes of the HCL text, shared by the reader and the writer so
// that both agree on what a name is and which bytes a string holds as they
// are. Every byte of a document passes through one of these, so each test
// is a single table look-up.
#pragma once

#include <array>
#include <cstddef>

namespace rigkit::util::hcl::lexical {

constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

namespace detail {

template <class Pred>
constexpr std::array<bool, 256> Table(Pred pred) {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = pred(static_cast<unsigned char>(c));
  return t;
}

inline constexpr auto kIdentChar =
    Table([](unsigned char c) { return IsLetter(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-'; });

// Printable ASCII but the quote, the backslash and the signs that may open
// a template.
inline constexpr auto kPlainStringChar = Table([](unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '$' && c != '%';
});

}  // namespace detail

// A character of a name after its first letter.
constexpr bool IsIdentChar(char c) { return detail::kIdentChar[static_cast<unsigned char>(c)]; }

// A printable ASCII character that stands for itself inside a quoted
// string. Other bytes end the string, start an escape or a template, must
// be escaped, or belong to a multi-byte character (which stands for itself
// too, but the reader counts it for columns).
constexpr bool IsPlainStringChar(char c) { return detail::kPlainStringChar[static_cast<unsigned char>(c)]; }

}  // namespace rigkit::util::hcl::lexical
