/*
 * Checks how trees of text lines render, and how DryRunMessage wraps such a tree between a heading
 * and a question. A text becomes a line at its own level, while a tree inside a tree becomes a
 * list one level deeper. The top level has neither indent nor bullet.
 */
#include "util/outline/outline.h"

#include <gtest/gtest.h>

#include "util/dry_run.h"

namespace rigkit::util::outline {
namespace {

TEST(OutlineTest, NestedListsIndentAndBulletByDepth) {
  EXPECT_EQ(Outline("a", Outline("b", Outline("c")), "d").Render(), "a\n  · b\n    - c\nd");
  EXPECT_EQ(Outline("a", std::vector<Item>{"b", std::vector<std::string>{"c"}}, "d").Render(),
            "a\n  · b\n    - c\nd");
  Tree deep = Outline("l5");
  // Each pass wraps the tree once more, and the Outline call in the last check adds a fifth level.
  // Indent is two spaces per level and the four bullets then start over, so l5 gets ten spaces and
  // the first bullet again.
  for (int i = 0; i < 4; ++i) deep = Outline(deep);
  EXPECT_EQ(Outline(Outline("l1", Outline("l2", Outline("l3", Outline("l4"))))).Render(),
            "  · l1\n    - l2\n      + l3\n        * l4");
  EXPECT_EQ(Outline(deep).Render(), "          · l5");
}

TEST(OutlineTest, EmptyNodes) {
  // A nested tree without nodes adds no line; an empty text adds an empty line.
  EXPECT_EQ(Outline("a", Tree(), "b").Render(), "a\nb");
  EXPECT_EQ(Outline("a", "", "b").Render(), "a\n\nb");
  // An empty text gets no indent or bullet even when nested.
  EXPECT_EQ(Outline(Outline("")).Render(), "");
  EXPECT_EQ(Tree().Render(), "");
  EXPECT_EQ(OutlineStrings({"x", "", "y"}).Render(), "x\n\ny");
}

TEST(OutlineTest, OnlyTheFirstLineOfATextIsIndented) {
  EXPECT_EQ(Outline(Outline("one\ntwo")).Render(), "  · one\ntwo");
}

TEST(OutlineTest, BuildingLeavesInputsUnchanged) {
  Tree x = Outline("x");
  Tree y = Outline("y");
  EXPECT_EQ(ConcatTrees(x, y).Render(), "x\ny");
  EXPECT_EQ(x.AddOpt(false, "z").Render(), "x");
  EXPECT_EQ(x.AddOpt(true, "z").Render(), "x\nz");
  EXPECT_EQ(x.Add(Outline("n")).Render(), "x\n  · n");
  // Checked last, after each building call has had its chance to change x.
  EXPECT_EQ(x.Render(), "x");
}

TEST(DryRunMessageTest, HeadingActionsBlankLineQuestion) {
  EXPECT_EQ(DryRunMessage("Rigkit is about to perform the following actions on host h1:",
                          Outline("Run 'dravinctl start-node --dravin-id 0123456789'")),
            "Rigkit is about to perform the following actions on host h1:\n"
            "  · Run 'dravinctl start-node --dravin-id 0123456789'\n"
            "\n"
            "Would you like to continue?");
  // Without actions the blank line before the question remains.
  EXPECT_EQ(DryRunMessage("Heading:", Tree()), "Heading:\n\nWould you like to continue?");
  EXPECT_EQ(DryRunMessage("H:", Outline("On host a:", Outline("x"))), "H:\n  · On host a:\n    - x\n\nWould you like to continue?");
}

}  // namespace
}  // namespace rigkit::util::outline
