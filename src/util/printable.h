// Text from outside the suite (names read from a repository, a host, a
// cache file) made safe to show on a terminal: no byte of it may move the
// cursor, clear or retitle the screen, or return to the start of a line to
// overwrite what was shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rigkit::util {

struct Utf8Char {
  char32_t code = 0;
  // The bytes of the sequence; 0 when no valid sequence starts there.
  std::size_t length = 0;
};

// The UTF-8 sequence of more than one byte at text[i]; an overlong form,
// a surrogate or a number past U+10FFFF is none.
[[nodiscard]] Utf8Char Utf8At(std::string_view text, std::size_t i);

// Whether a terminal or a text layout acts on the character instead of
// showing it: a C1 control, a line or paragraph separator, a
// bidirectional embedding, override or isolate, a zero-width mark, the
// byte order mark.
[[nodiscard]] bool ActsOnLayout(char32_t code);

// `text` with each character that could act on a terminal written as a
// quoted text writes it: C0 controls as \a \b \f \n \r \t \v or \xNN, DEL
// as \x7f, the characters of ActsOnLayout as \uNNNN, a byte of 0x80 to
// 0x9f that is part of no UTF-8 sequence as \xNN. With `keepLines` a line
// feed and a tab stay as they are. Everything else (UTF-8, other bytes,
// quotes, backslashes) is left unchanged.
[[nodiscard]] std::string EscapeControls(std::string_view text, bool keepLines = false);

}  // namespace rigkit::util
