/*
 * Pins down, by tables of input and exact output, how words, durations and whole commands are
 * turned into text for the operator. The QuoteText table covers plain escapes, control characters,
 * malformed UTF-8 and invisible or reordering characters. CommandText is then checked for leaving
 * the program bare and quoting its arguments.
 */
#include "util/commander/text.h"

#include <gtest/gtest.h>

namespace rigkit::util::commander {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTextTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"a\xc2\x9b" "2J", R"("a\u009b2J")"},
      {"a\x9b" "b", R"("a\x9bb")"},
      {"a\xa0" "b", R"("a\xa0b")"},
      {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},
      {"donn\xc3\xa9" "es \xe6\x95\xb0\xe6\x8d\xae \xf0\x9f\x98\x80", "\"donn\xc3\xa9" "es \xe6\x95\xb0\xe6\x8d\xae \xf0\x9f\x98\x80\""},
      {"a\xe6\x95", R"("a\xe6\x95")"},
      {"a\xe0\x80\x9b" "[2J", R"("a\xe0\x80\x9b[2J")"},
      {"a\xed\xa0\x80", R"("a\xed\xa0\x80")"},
      {"a\xf4\x90\x80\x80", R"("a\xf4\x90\x80\x80")"},
      // A command's words are shown to the operator: none may start a
      // line of its own or reorder the text around it.
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"a\xe2\x80\xa9" "b", R"("a\u2029b")"},
      {"a\xe2\x80\xae" "b", R"("a\u202eb")"},
      {"a\xe2\x81\xa6" "b", R"("a\u2066b")"},
      {"a\xe2\x80\x8b" "b", R"("a\u200bb")"},
      {"\xef\xbb\xbf" "a", R"("\ufeffa")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Zero units are kept below the largest one, so 3600s reads "1h0m0s". Under a second the unit
  // shrinks instead: 1500ns is "1.5µs".
  const Case cases[] = {
      {0ns, "0s"},           {250ns, "250ns"},        {1500ns, "1.5µs"},   {250ms, "250ms"},
      {1250ms, "1.25s"},     {123s + 500ms, "2m3.5s"}, {3600s, "1h0m0s"},   {3723s + 1ns, "1h2m3.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(CommandTextTest, QuotesEveryArgument) {
  // The empty argument must stay visible as "".
  EXPECT_EQ(CommandText("/bin/echo", {"a b", "it's", ""}), R"(/bin/echo "a b" "it's" "")");
  EXPECT_EQ(CommandText("/bin/true", {}), "/bin/true");
}

}  // namespace
}  // namespace rigkit::util::commander
