/*
 * Checks Format, which turns a tree of attributes and blocks into HCL text, partly against exact
 * expected text and partly by reading its output back with Parse. Layout and error messages are
 * compared literally; strings, numbers and a whole document must come back equal after a write and
 * a read. Content that HCL cannot express has to fail with a message instead of producing text.
 */
#include "util/hcl/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/hcl/parse.h"

namespace rigkit::util::hcl {
namespace {

// Entries come out in the order they were added. Equals signs line up only within a run of
// adjacent attributes: hostname is padded to the 9 characters of localhost, but tarInstallDir
// stands after the ssh block and starts a run of its own. Both labels are quoted, object keys only
// where they are no identifier, as in "not ident".
TEST(FormatTest, LayoutOfAttributesAndBlocks) {
  Body body;
  Body& host = body.AddBlock("host");
  host.AddAttribute("hostname", Value::String("a"));
  host.AddAttribute("localhost", Value::Bool(false));
  Body& ssh = host.AddBlock("ssh");
  ssh.AddAttribute("port", Value::Int(22));
  host.AddAttribute("tarInstallDir", Value::String("/opt"));
  body.AddBlock("labelled", {"x", "y z"});
  body.AddAttribute("secure", Value::String("k"));
  body.AddAttribute("list", Value::List({Value::Int(1), Value::String("b"), Value::Null()}));
  body.AddAttribute("obj", Value::Object({{"a", Value::Bool(true), {}}, {"not ident", Value::Float(1.5), {}}}));
  auto text = Format(body);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text,
            "host {\n"
            "  hostname  = \"a\"\n"
            "  localhost = false\n"
            "\n"
            "  ssh {\n"
            "    port = 22\n"
            "  }\n"
            "\n"
            "  tarInstallDir = \"/opt\"\n"
            "}\n"
            "\n"
            "labelled \"x\" \"y z\" {\n"
            "}\n"
            "\n"
            "secure = \"k\"\n"
            "list   = [1, \"b\", null]\n"
            "obj    = { a = true, \"not ident\" = 1.5 }\n");
  EXPECT_EQ(*Format(Body{}), "");
}

TEST(FormatTest, StringsRoundTrip) {
  // The entry holding a NUL states its length, 3 + 1 + 3 + 3 = 10, because construction from the
  // bare literal would stop after "nul". Template openers and bytes that are not UTF-8 must come
  // back unchanged as well.
  const std::string strings[] = {
      "",
      "plain",
      "quote \" backslash \\ end\\",
      "lines\nand\r\nreturns\ttabs",
      "${HOME} $${x} %{if} %%{ $ % ${",
      std::string("nul\0and\x01\x1f\x7f", 10),
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
      "\xff\xfe not utf-8",
      "# not a comment // nor /* this */",
  };
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    Body body;
    body.AddAttribute("s", Value::String(s));
    auto text = Format(body);
    ASSERT_TRUE(text);
    auto back = Parse(*text);
    ASSERT_TRUE(back) << *text << back.error().What();
    EXPECT_EQ(back->Attribute("s")->value.text, s);
  }
}

TEST(FormatTest, NumbersRoundTripExactly) {
  Body body;
  body.AddAttribute("i64min", Value::Int(std::numeric_limits<int64_t>::min()));
  body.AddAttribute("i64max", Value::Int(std::numeric_limits<int64_t>::max()));
  body.AddAttribute("u64max", Value::Uint(std::numeric_limits<uint64_t>::max()));
  body.AddAttribute("tiny", Value::Float(5e-324));
  body.AddAttribute("third", Value::Float(1.0 / 3));
  auto text = Format(body);
  ASSERT_TRUE(text);
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().What();
  int64_t i = 0;
  ASSERT_TRUE(back->Attribute("i64min")->value.ToInt64(i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(back->Attribute("i64max")->value.ToInt64(i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  uint64_t u = 0;
  ASSERT_TRUE(back->Attribute("u64max")->value.ToUint64(u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // 2^64 - 1 does not fit int64_t, so the conversion reports failure rather than wrapping.
  EXPECT_FALSE(back->Attribute("u64max")->value.ToInt64(i));
  double d = 0;
  ASSERT_TRUE(back->Attribute("tiny")->value.ToDouble(d));
  EXPECT_EQ(d, 5e-324);
  ASSERT_TRUE(back->Attribute("third")->value.ToDouble(d));
  // Compared without tolerance, so the text must carry enough digits to recover the same double.
  EXPECT_EQ(d, 1.0 / 3);
  EXPECT_EQ(*back, body);
}

TEST(FormatTest, RefusesWhatHclCannotHold) {
  struct Case {
    const char* name;
    Body body;
    std::string want;
  };
  Body nan, inf, badName, badBlock, deep;
  nan.AddAttribute("x", Value::Float(std::nan("")));
  inf.AddAttribute("y", Value::List({Value::Float(HUGE_VAL)}));
  badName.AddAttribute("has space", Value::Int(1));
  badBlock.AddBlock("1st");
  Body* b = &deep;
  // Each pass descends into the block it just added, giving a chain of kMaxNesting + 1, here 65:
  // one more than the 64 levels named in the message.
  for (int i = 0; i < kMaxNesting + 1; ++i) b = &b->AddBlock("b");
  const Case cases[] = {
      {"nan", nan, "attribute \"x\": number \"nan\" has no HCL form"},
      {"infinity in list", inf, "attribute \"y\": number \"inf\" has no HCL form"},
      {"attribute name", badName, "attribute name \"has space\" is not a valid identifier"},
      {"block type", badBlock, "block name \"1st\" is not a valid identifier"},
      {"too deep", deep, "nesting is deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Format(c.body);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().What(), c.want);
  }
}

TEST(FormatTest, DocumentRoundTrip) {
  auto body = Parse(
      "a = 1\n"
      "blk \"l\" {\n  x = [[1, 2], { k = { n = null } }]\n  inner {}\n}\n"
      "z = -0.5\n");
  ASSERT_TRUE(body) << body.error().What();
  auto text = Format(*body);
  ASSERT_TRUE(text);
  auto again = Parse(*text);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(*again, *body);
  // Formatting its own output again must change nothing, though the source text above is laid out
  // differently.
  EXPECT_EQ(*Format(*again), *text);
}

}  // namespace
}  // namespace rigkit::util::hcl
