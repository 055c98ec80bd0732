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

}  // namespace
}  // namespace rigkit::util
