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
  EXPECT_EQ(CommandText("/bin/echo", {"a b", "it's", ""}), R"(/bin/echo "a b" "it's" "")");
  EXPECT_EQ(CommandText("/bin/true", {}), "/bin/true");
}

}  // namespace
}  // namespace rigkit::util::commander
