/*
 * Pins down small text helpers by direct comparison: joining lines, plurals, cutting UTF-8 text
 * and shortening ids. The id tests go through DravinIDPrefix, which studies a whole list first and
 * returns a function that shortens one id. It keeps ten characters where that tells the ids apart,
 * more where needed, and the full id where shortening cannot work.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

TEST(TextTest, SmallHelpers) {
  EXPECT_EQ(OnePerLine({}), "");
  EXPECT_EQ(OnePerLine({"a", "", "b"}), "a\n\nb\n");
  // The flag tells a real value from none. Repeats of one number still count as unique, while two
  // different numbers give 0 and false.
  EXPECT_EQ(FindUniqueInt({}), std::make_pair(0LL, false));
  EXPECT_EQ(FindUniqueInt({4, 4}), std::make_pair(4LL, true));
  EXPECT_EQ(FindUniqueInt({4, 5}), std::make_pair(0LL, false));
  EXPECT_EQ(Pluralize("host", 0), "hosts");
  EXPECT_EQ(Pluralize("node", 1), "node");
  EXPECT_EQ(Pluralize("node", 2), "nodes");
  EXPECT_EQ(MaxInt(3, -4), 3);
  EXPECT_EQ(MinInt(3, -4), -4);
}

TEST(TextTest, TruncateStopsAtCharacterBoundary) {
  EXPECT_EQ(TruncateUTF8("abcdef", 3), "abc");
  EXPECT_EQ(TruncateUTF8("ab", 3), "ab");
  EXPECT_EQ(TruncateUTF8("aé", 2), "a");          // é is two bytes
  EXPECT_EQ(TruncateUTF8("a€b", 3), "a");         // € is three bytes
  EXPECT_EQ(TruncateUTF8("a€b", 4), "a€");
  // A four-byte character does not fit into three bytes, so nothing is left.
  EXPECT_EQ(TruncateUTF8("\xf0\x9f\x98\x80x", 3), "");
}

std::string prefixOf(const std::vector<std::string>& ids, std::size_t i) { return DravinIDPrefix(ids)(ids[i]); }

TEST(DravinIDPrefixTest, Cases) {
  std::string a40 = "0123456789" + std::string(30, 'a');
  std::string b40 = "9876543210" + std::string(30, 'a');
  EXPECT_EQ(prefixOf({a40, b40}, 0), "0123456789");
  EXPECT_EQ(prefixOf({a40, "short"}, 0), a40);                 // lengths differ
  EXPECT_EQ(prefixOf({"123456789", "987654321"}, 0), "123456789");  // 9 characters
  EXPECT_EQ(prefixOf({a40, a40}, 0), a40);                     // even the whole ids repeat
  std::string shared = "ABCDEFGHIJKL";
  // The ids agree in their first 12 characters and differ in the 13th, so both prefixes grow to
  // 13.
  std::vector<std::string> thirteen = {shared + "x" + std::string(27, '0'), shared + "y" + std::string(27, '0')};
  EXPECT_EQ(prefixOf(thirteen, 0), shared + "x");
  EXPECT_EQ(prefixOf(thirteen, 1), shared + "y");
  EXPECT_EQ(DravinIDPrefix({})("anything"), "anything");
  EXPECT_EQ(minimumUniquePrefix(thirteen), 13u);
  EXPECT_TRUE(allValuesDifferent({"a", "b"}));
  EXPECT_FALSE(allValuesDifferent({"a", "a"}));
}

TEST(DravinIDPrefixTest, CutNeverSplitsACharacter) {
  // Ten bytes would end inside the "é"; the cut steps back before it.
  std::vector<std::string> ids = {"012345678é" + std::string(20, 'x'), "112345678é" + std::string(20, 'x')};
  // Nine digits and a two-byte character make 11 bytes; stepping back from 10 leaves 9, which
  // still differ in the first digit.
  EXPECT_EQ(prefixOf(ids, 0), "012345678");
}

}  // namespace
}  // namespace rigkit::util
