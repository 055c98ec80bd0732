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

// The UTF-8 sequence of more than one byte at text[i]. Overlong forms,
// surrogates and numbers past U+10FFFF are no sequence.
[[nodiscard]] Utf8Char Utf8At(std::string_view text, std::size_t i);

// Whether a terminal or a text layout acts on the character instead of
// showing it: a C1 control, a line or paragraph separator, a
// bidirectional embedding, override or isolate, a zero-width mark, the
// byte order mark.
[[nodiscard]] bool ActsOnLayout(char32_t code);

// What AppendEscaped writes as an escape besides the characters that act
// on a terminal.
struct EscapeRules {
  // For a text between double quotes: the quote and the backslash are
  // escaped too, and so is every byte that is part of no UTF-8 sequence,
  // which leaves the quoted text UTF-8.
  bool quoted = false;
  // A line feed and a tab stay as they are.
  bool keepLines = false;
};

// Appends `text` with each character that could act on a terminal
// escaped: C0 controls as \a \b \f \n \r \t \v or \xNN, DEL as \x7f, the
// characters of ActsOnLayout as \uNNNN, a byte of 0x80 to 0x9f that is
// part of no UTF-8 sequence as \xNN; and what `rules` add. Everything else
// is left unchanged.
void AppendEscaped(std::string& out, std::string_view text, EscapeRules rules);

// `text` escaped for a value printed bare: quotes, backslashes and bytes
// of 0xa0 and above that are no UTF-8 stay as they are.
[[nodiscard]] std::string EscapeControls(std::string_view text, bool keepLines = false);

// `text` in double quotes, escaped with EscapeRules::quoted.
[[nodiscard]] std::string QuotePrintable(std::string_view text);

}  // namespace rigkit::util
