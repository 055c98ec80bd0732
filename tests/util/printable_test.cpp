#include "util/printable.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

// A value printed bare (a table cell, one name a line, an action line)
// keeps its look unless a character of it could act on the terminal.
TEST(EscapeControlsTest, OnlyWhatActsOnATerminalChanges) {
  const struct {
    const char* name;
    std::string text, bare, lines;  // escaped, and escaped keeping lines
  } cases[] = {
      {"plain", "sales_2024", "sales_2024", "sales_2024"},
      {"quotes and backslashes unchanged", R"(a"b\c)", R"(a"b\c)", R"(a"b\c)"},
      {"a line feed", "a\nb", R"(a\nb)", "a\nb"},
      {"a tab", "a\tb", R"(a\tb)", "a\tb"},
      {"a carriage return", "a\rb", R"(a\rb)", R"(a\rb)"},
      {"an escape sequence", "\x1b[31mred", R"(\x1b[31mred)", R"(\x1b[31mred)"},
      {"NUL and DEL", std::string("a\0\x7f", 3), R"(a\x00\x7f)", R"(a\x00\x7f)"},
      {"a C1 control", "a\xc2\x9b" "1m", R"(a\u009b1m)", R"(a\u009b1m)"},
      {"a left-to-right isolate", "a\xe2\x81\xa6" "b", R"(a\u2066b)", R"(a\u2066b)"},
      {"UTF-8 kept", "données · 数据 ✓", "données · 数据 ✓", "données · 数据 ✓"},
      {"other bytes that are no UTF-8 kept", "a\xff\xe6", "a\xff\xe6", "a\xff\xe6"},
      {"a lone byte of the C1 range", "a\x9b" "1m", R"(a\x9b1m)", R"(a\x9b1m)"},
      {"NEL", "a\xc2\x85" "b", R"(a\u0085b)", R"(a\u0085b)"},
      {"a no-break space kept", "a\xc2\xa0" "b", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"a line separator", "a\xe2\x80\xa8" "b", R"(a\u2028b)", R"(a\u2028b)"},
      {"a paragraph separator", "a\xe2\x80\xa9" "b", R"(a\u2029b)", R"(a\u2029b)"},
      {"a right-to-left override", "a\xe2\x80\xae" "b", R"(a\u202eb)", R"(a\u202eb)"},
      {"a zero-width space", "a\xe2\x80\x8b" "b", R"(a\u200bb)", R"(a\u200bb)"},
      {"a byte order mark", "\xef\xbb\xbf" "a", R"(\ufeffa)", R"(\ufeffa)"},
      {"a lone byte above the C1 range kept", "a\xa0" "b", "a\xa0" "b", "a\xa0" "b"},
      {"a cut sequence", "a\xe6\x95", "a\xe6" R"(\x95)", "a\xe6" R"(\x95)"},
      // Sequences that no UTF-8 decoder may accept are bytes: a lenient
      // terminal would read the first as ESC.
      {"an overlong escape", "a\xe0\x80\x9b" "[2J", "a\xe0" R"(\x80\x9b[2J)", "a\xe0" R"(\x80\x9b[2J)"},
      {"a surrogate", "a\xed\xa0\x80", "a\xed\xa0" R"(\x80)", "a\xed\xa0" R"(\x80)"},
      {"past U+10FFFF", "a\xf4\x90\x80\x80", "a\xf4" R"(\x90\x80\x80)", "a\xf4" R"(\x90\x80\x80)"},
      {"an overlong line feed", "a\xf0\x80\x80\x8a", "a\xf0" R"(\x80\x80\x8a)", "a\xf0" R"(\x80\x80\x8a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.bare) << c.name;
    EXPECT_EQ(EscapeControls(c.text, true), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace rigkit::util
