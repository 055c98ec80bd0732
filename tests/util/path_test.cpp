/*
 * Checks the path functions against tables of inputs and expected texts. Nearly all the cases
 * depend on the text alone; only making a relative path absolute brings in the working directory.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

// A ".." at the root is dropped, while a relative path keeps those it cannot cancel: in "a/../.."
// the first removes "a" and the second stays.
TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"a/./b/..", "a"},     {"/../x", "/x"},
      {"../../x", "../../x"}, {"a/../..", ".."}, {"./", "."},       {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
}

// An absolute path replaces the base, and an empty one gives the cleaned base.
TEST(PathTest, ResolvePath) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"/etc/x", "../y/./z", "/etc/y/z"},
      {"/base", "/abs//p/", "/abs/p"},
      {"/base/", "", "/base"},
      {"/base", "rel", "/base/rel"},
      {"rel", "x", "rel/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(ResolvePath(c.base, c.path), c.want);
  }
}

TEST(PathTest, RelativePath) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"/a", "/a/b/c", "b/c"},
      {"/a", "/b/c", "/b/c"},  // would begin with ../
      {"/a", "/a", "."},
      {"/a/", "/a/b//", "b"},
      {"/a", "rel", "rel"},    // one absolute, one relative
      {"x", "x/y", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(RelativePath(c.base, c.path), c.want);
  }
}

TEST(PathTest, AbsPath) {
  // The beginning depends on where the test runs, so only the end is compared.
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(IsAbsPath(*abs));
  EXPECT_TRUE(abs->ends_with("/y"));
  EXPECT_EQ(*AbsPath("/p//q/"), "/p/q");
}

}  // namespace
}  // namespace rigkit::util
