/*
 * Checks how lists of NAME=value entries, the process environment and URL query strings are turned
 * into maps. The parsers differ over a repeated name: the environment keeps the last value, the
 * query string gives an error.
 */
#include "util/environ.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rigkit::util {
namespace {

using Map = std::map<std::string, std::string>;

TEST(EnvironTest, ParseEntries) {
  // Only the first '=' separates, so "A=b=c" gives A the value "b=c".
  auto m = ParseOsEnvironOutput({"A=b=c", "E=", "A2=x", "A2=later"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Map{{"A", "b=c"}, {"E", ""}, {"A2", "later"}}));
  EXPECT_EQ(ParseOsEnvironOutput({"OK=1", "NOEQUALS"}).error().What(), "expected string (NOEQUALS) to contain '='");
}

TEST(EnvironTest, ProcessEnvironment) {
  setenv("RIGKIT_ENVIRON_TEST", "v=1", 1);
  auto m = Environ();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("RIGKIT_ENVIRON_TEST"), "v=1");
  unsetenv("RIGKIT_ENVIRON_TEST");
}

TEST(QueryStringToMapTest, Cases) {
  // Both & and ; separate pairs, and a key without '=' gets an empty value.
  EXPECT_EQ(*QueryStringToMap("a=1&b=2;c"), (Map{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(*QueryStringToMap(""), Map{});
  EXPECT_EQ(*QueryStringToMap("&&;"), Map{});
  // Escapes are decoded in keys and values alike, and + stands for a space.
  EXPECT_EQ(*QueryStringToMap("region=eu%2Dwest+1&k%20y=a=b"), (Map{{"region", "eu-west 1"}, {"k y", "a=b"}}));
  EXPECT_EQ(QueryStringToMap("a=1&a=2").error().What(), "failed to parse query string: several values for key 'a'");
  EXPECT_EQ(QueryStringToMap("a=%zz").error().What(), "failed to parse query string: invalid URL escape \"%zz\"");
  // An escape cut short by the end of the text is refused too.
  EXPECT_FALSE(QueryStringToMap("a=%4"));
}

}  // namespace
}  // namespace rigkit::util
