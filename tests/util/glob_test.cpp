#include "util/glob.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

TEST(GlobTest, Matches) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "a/b/c", true},  // no separator
      {"backup-*", "backup-2024", true},
      {"backup-*", "xbackup-2024", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "aéc", true},  // one character, two bytes
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"{daily,weekly}-*", "weekly-1", true},
      {"{daily,weekly}-*", "monthly-1", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,}x", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[\\]]", "]", true},
      {"*a*a*a*a*a*a*b", std::string(200, 'a'), false},
      // Live cells that move, widen under a star and die out.
      {"a*b*c", "aXbYc", true},
      {"a*b", "ab", true},
      {"*b", "aaab", true},
      {"a?", "a", false},
      {"?*x", "yx", true},
      {"ab*", "a", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << g.error().What();
    EXPECT_EQ(g->Match(c.text), c.want);
  }
}

TEST(GlobTest, CompileErrors) {
  for (const char* bad : {"[abc", "{a,b", "abc\\", "[]", "[z-a]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Glob::Compile(bad));
  }
}

// Braces multiply what follows them; an expansion beyond 65536 tokens in
// all is refused rather than built (and matched, token by token).
TEST(GlobTest, ExpansionIsBounded) {
  std::string braces;
  for (int i = 0; i < 12; ++i) braces += "{a,b}";  // 4096 alternatives
  EXPECT_TRUE(Glob::Compile(braces + std::string(4, 'x')));
  for (const std::string& big : {braces + std::string(5, 'x'), std::string(5, 'x') + braces,
                                 braces + "{a,b}"}) {
    auto g = Glob::Compile(big);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().What(), "pattern has too many alternatives");
  }
  // A long pattern without braces is one alternative.
  const std::string longText(60000, 'y');
  auto plain = Glob::Compile(longText);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Match(longText));
}

}  // namespace
}  // namespace rigkit::util
