/*
 * Checks Indent, which puts a prefix before each line, and Dedent, which removes the margin that
 * lines share. Both are table-driven, and a last test shows Dedent working on a template before
 * values are filled in.
 */
#include "util/textwrap/textwrap.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace rigkit::util::textwrap {
namespace {

// A prefix goes at the start and after each line end, so empty text gets one and a final line end
// is followed by another.
TEST(IndentTest, Cases) {
  struct Case {
    const char* name;
    std::string in, prefix, want;
  } cases[] = {
      {"empty text", "", "> ", "> "},
      {"ends with a line end", "a\n", "> ", "> a\n> "},
      {"two lines with a tab", "one\ntwo", "\t", "\tone\n\ttwo"},
      {"empty lines too", "a\n\nb", "-", "-a\n-\n-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indent(c.in, c.prefix), c.want);
  }
}

// The margin is the longest common indent: lines with two, one and two tabs lose one tab each. A
// tab and two spaces share nothing, so such text stays as it is. An unindented first or last line
// does not reset the margin to zero.
TEST(DedentTest, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"tab indented block", "\n\t\tA\n\t\tB\n", "A\nB"},
      {"unindented first line", "First\n\t\t\t\tSecond\n\t\t\t\tThird", "First\nSecond\nThird"},
      {"relative indent kept", "First\n\t\tSecond\n\t\t\tDeeper\n\t\tBack", "First\nSecond\n\tDeeper\nBack"},
      {"only spaces", "     ", ""},
      {"trailing blanks then line end", "\n  a\n  b\n  ", "a\nb"},
      {"blank lines emptied", "\n\tA\n\t  \n\tB", "A\n\nB"},
      {"shallower line lowers the margin", "\t\tA\n\tB\n\t\tC", "\tA\nB\n\tC"},
      {"mixed tabs and spaces: no margin", "  A\n\tB", "  A\n\tB"},
      {"unindented last line left out", "\tA\n\tB\nC", "A\nB\nC"},
      {"no indentation", "A\nB", "A\nB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dedent(c.in), c.want);
  }
}

TEST(DedentTest, FilledValuesAreNotDedented) {
  std::string tmpl = Dedent("\n\t\tHost %s:\n\t\t  {}\n");
  // The template is dedented first, so the two tabs inside the filled value survive. fmt only
  // replaces braces and leaves %s alone.
  EXPECT_EQ(fmt::format(fmt::runtime(tmpl), "line1\n\t\tline2"), "Host %s:\n  line1\n\t\tline2");
}

}  // namespace
}  // namespace rigkit::util::textwrap
