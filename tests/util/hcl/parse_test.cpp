/*
 * Exercises Parse, which turns text into a body of attributes and nested blocks, and ParseFlat,
 * which has to accept the same texts and report the same errors. The first tests walk the returned
 * tree through Attribute, Blocks and Field; later ones pin error texts and positions. Failures
 * carry a SyntaxError whose line and column start at 1. The last test cuts and corrupts a valid
 * document and compares both readers on the result.
 */
#include "util/hcl/parse.h"

#include <random>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "util/hcl/flat_document.h"
#include "util/hcl/format.h"

namespace rigkit::util::hcl {
namespace {

TEST(ParseTest, OperatorWrittenFileWithCommentsBlankLinesAndCrlf) {
  const std::string src =
      "\xEF\xBB\xBF# rigkit settings, kept by the operations team\r\n"
      "version = 1\r\n"
      "\r\n"
      "// where the registry lives\r\n"
      "state       = \"/srv/rigkit/state.hcl\"   # absolute\r\n"
      "/* a block comment\r\n"
      "   over two lines */\r\n"
      "parallelism = 8\r\n"
      "user = \"ops\" /* trailing */\r\n"
      "\r\n";
  auto body = Parse(src);
  ASSERT_TRUE(body) << body.error().What();
  ASSERT_EQ(body->entries.size(), 4u);
  const Entry* state = body->Attribute("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->value.text, "/srv/rigkit/state.hcl");
  EXPECT_EQ(state->pos.line, 5);
  EXPECT_EQ(state->pos.column, 1);
  int64_t n = 0;
  ASSERT_TRUE(body->Attribute("parallelism")->value.ToInt64(n));
  EXPECT_EQ(n, 8);
  EXPECT_EQ(body->Attribute("user")->value.text, "ops");
}

TEST(ParseTest, BlocksLabelsAndValues) {
  // A block may fill one line or several, and its labels may be quoted or bare. The list runs over
  // line breaks and ends in a trailing comma that adds no element, so seven remain. In obj a comma
  // parts the first two entries and a line break alone the last two; '=' and ':' both join a key
  // to its value.
  auto body = Parse(
      "host {\n"
      "  hostname = \"a\"\n"
      "  ssh {\n"
      "    port = 22\n"
      "  }\n"
      "}\n"
      "host { hostname = \"b\" }\n"
      "thing \"one\" two {}\n"
      "list  = [1, -2.5, 3e2,\n  \"x\", true, null, [],\n]\n"
      "obj   = { a = 1, \"b c\": \"d\"\n e = [false] }\n"
      "empty = {}\n");
  ASSERT_TRUE(body) << body.error().What();
  auto hosts = body->Blocks("host");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]->body.Attribute("hostname")->value.text, "a");
  ASSERT_EQ(hosts[0]->body.Blocks("ssh").size(), 1u);
  EXPECT_EQ(hosts[0]->body.Blocks("ssh")[0]->body.Attribute("port")->value.text, "22");
  EXPECT_EQ(hosts[1]->body.Attribute("hostname")->value.text, "b");
  auto things = body->Blocks("thing");
  ASSERT_EQ(things.size(), 1u);
  EXPECT_EQ(things[0]->labels, (std::vector<std::string>{"one", "two"}));

  const Value& list = body->Attribute("list")->value;
  ASSERT_EQ(list.kind, Value::Kind::kList);
  ASSERT_EQ(list.list.size(), 7u);
  EXPECT_EQ(list.list[1].text, "-2.5");
  int64_t n = 0;
  // An exponent does not rule out an integer when the result is whole: 3e2 converts to 300.
  EXPECT_TRUE(list.list[2].ToInt64(n));
  EXPECT_EQ(n, 300);
  EXPECT_EQ(list.list[3].text, "x");
  EXPECT_TRUE(list.list[4].boolean);
  EXPECT_EQ(list.list[5].kind, Value::Kind::kNull);
  EXPECT_EQ(list.list[6].kind, Value::Kind::kList);

  const Value& obj = body->Attribute("obj")->value;
  ASSERT_EQ(obj.kind, Value::Kind::kObject);
  ASSERT_EQ(obj.object.size(), 3u);
  EXPECT_EQ(obj.Field("b c")->text, "d");
  EXPECT_EQ(obj.Field("e")->list.size(), 1u);
  EXPECT_EQ(body->Attribute("empty")->value.object.size(), 0u);
}

TEST(ParseTest, StringEscapes) {
  struct Case {
    const char* src;
    std::string want;
  };
  const Case cases[] = {
      {R"(s = "a\"b\\c")", "a\"b\\c"},
      {R"(s = "tab\there\nnl\r")", "tab\there\nnl\r"},
      {R"(s = "\u00e9\U0001F600")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"(s = "$${HOME} and %%{x}")", "${HOME} and %{x}"},
      {R"(s = "cost: $5, 100%")", "cost: $5, 100%"},
      {"s = \"raw \xC3\xA9 and\ttab\"", "raw \xC3\xA9 and\ttab"},
      {R"(s = "")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto body = Parse(c.src);
    ASSERT_TRUE(body) << body.error().What();
    EXPECT_EQ(body->Attribute("s")->value.text, c.want);
  }
}

TEST(ParseTest, EmptyAndCommentOnlyDocuments) {
  for (const char* src : {"", "\n\n", "# only a comment", "// x\r\n/* y */\r\n", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(src);
    auto body = Parse(src);
    ASSERT_TRUE(body) << body.error().What();
    EXPECT_TRUE(body->entries.empty());
  }
}

TEST(ParseTest, MalformedInputNamesLineAndColumn) {
  struct Case {
    const char* name;
    std::string src;
    std::string want;
  };
  // Unclosed strings, blocks, lists and objects are reported at their opening character, not where
  // the text runs out. Columns count characters: in a = "éé" x the x is character 10, though it is
  // byte 12. The NUL case passes the length 7 explicitly, because a string built from the literal
  // alone would stop at the zero byte.
  const Case cases[] = {
      {"missing value", "a = \n", "line 1, column 5: expected a value, found newline"},
      {"missing equals", "a 1\n", "line 1, column 3: expected '=' or '{' after \"a\", found '1'"},
      {"unclosed string", "x = 1\ny = \"abc\n", "line 2, column 5: string is not closed: expected '\"' before end of line"},
      {"string at eof", "y = \"abc", "line 1, column 5: string is not closed: expected '\"' before end of line"},
      {"unclosed block", "a {\n  b = 1\n", "line 1, column 3: block is not closed: expected '}' before end of file"},
      {"stray brace", "a = 1\n}\n", "line 2, column 1: unexpected '}' outside of any block"},
      {"two on a line", "a = 1 b = 2\n", "line 1, column 7: expected a newline after attribute \"a\", found 'b'"},
      {"redefined", "a = 1\n\na = 2\n", "line 3, column 1: attribute \"a\" is already defined at line 1, column 1"},
      {"bad escape", R"(a = "x\q")", "line 1, column 7: invalid escape sequence \\q"},
      {"short unicode", R"(a = "\u12")", "line 1, column 6: invalid escape sequence: \\u needs 4 hex digits"},
      {"surrogate", R"(a = "\ud800")", "line 1, column 6: invalid escape sequence: U+D800 is not a character"},
      {"template", R"(a = "${HOME}")", "line 1, column 6: template sequences are not supported; write $${ for a literal ${"},
      {"directive", R"(a = "%{if}")", "line 1, column 6: template sequences are not supported; write %%{ for a literal %{"},
      {"expression", "a = foo\n", "line 1, column 5: unsupported expression \"foo\": only literal values are allowed"},
      {"bad number", "a = 1.\n", "line 1, column 7: invalid number: expected a digit after '.'"},
      {"bad exponent", "a = 1e\n", "line 1, column 7: invalid number: expected a digit in the exponent"},
      {"number then letters", "a = 12ab\n", "line 1, column 7: invalid number: unexpected 'a'"},
      {"minus alone", "a = -x\n", "line 1, column 6: expected a number after '-', found 'x'"},
      {"list missing comma", "a = [1 2]\n", "line 1, column 8: expected ',' or ']' in list, found '2'"},
      {"list not closed", "a = [1,\n2\n", "line 1, column 5: list is not closed: expected ']' before end of file"},
      {"object missing equals", "a = { b 1 }\n", "line 1, column 9: expected '=' or ':' after key \"b\", found '1'"},
      {"object duplicate", "a = { b = 1, b = 2 }\n", "line 1, column 14: key \"b\" is already defined at line 1, column 7"},
      {"object not closed", "a = { b = 1\n", "line 1, column 5: object is not closed: expected '}' before end of file"},
      {"object bad key", "a = { 1 = 2 }\n", "line 1, column 7: expected an object key, found '1'"},
      {"unterminated comment", "a = 1\n  /* never ends\n", "line 2, column 3: unterminated comment"},
      {"label without brace", "a \"x\" = 1\n", "line 1, column 7: expected '{' to open block \"a\", found '='"},
      {"block then attribute", "a {} b = 1\n", "line 1, column 6: expected a newline after block \"a\", found 'b'"},
      {"starts with digit", "1 = 2\n", "line 1, column 1: expected an attribute name or a block type, found '1'"},
      {"nul byte", std::string("a = 1\n\0", 7), "line 2, column 1: expected an attribute name or a block type, found byte 0x00"},
      {"control char in string", "a = \"x\x01y\"\n", "line 1, column 7: control character byte 0x01 in string; use an escape sequence"},
      {"column counts characters", "a = \"\xC3\xA9\xC3\xA9\" x\n", "line 1, column 10: expected a newline after attribute \"a\", found 'x'"},
      {"column counts characters in comments", "a = 1 /* \xC3\xA9t\xC3\xA9 */ b\n",
       "line 1, column 17: expected a newline after attribute \"a\", found 'b'"},
      {"column after a line with accents", "a = \"\xF0\x9F\x98\x80\"\nb = \n", "line 2, column 5: expected a value, found newline"},
      {"crlf lines", "a = 1\r\nb = \r\n", "line 2, column 5: expected a value, found newline"},
      {"lone cr is a blank", "a = 1\rb = 2\n", "line 1, column 7: expected a newline after attribute \"a\", found 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Parse(c.src);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().What(), c.want);
    const SyntaxError* detail = body.error().As<SyntaxError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_GE(detail->pos.line, 1);
    EXPECT_GE(detail->pos.column, 1);
    // The flat reader must fail with the same words, so a changed message or position in one
    // reader has to be matched in the other.
    auto flat = ParseFlat(c.src);
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().What(), c.want);
  }
}

// Small scopes and large ones look for earlier definitions differently;
// a name defined again is found on both sides of the change and wherever
// its first definition stands.
TEST(ParseTest, RedefinitionFoundInScopesOfAnySize) {
  for (int n : {2, 16, 17, 18, 40}) {
    // The repeated name is the first, the middle or the last one: 0, 20 and 39 when n is 40. With
    // n at 2 the middle and the last are both 1, so that case runs twice.
    for (int first : {0, n / 2, n - 1}) {
      SCOPED_TRACE(fmt::format("{} names, k{} again", n, first));
      std::string attrs, keys;
      for (int i = 0; i < n; ++i) {
        attrs += fmt::format("k{} = {}\n", i, i);
        keys += fmt::format("k{} = {}, ", i, i);
      }
      auto body = Parse(attrs + fmt::format("k{} = 0\n", first));
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().What(), fmt::format("line {}, column 1: attribute \"k{}\" is already defined at line {}, column 1",
                                                 n + 1, first, first + 1));
      auto object = Parse("o = { " + keys + fmt::format("k{} = 0 }}\n", first));
      ASSERT_FALSE(object);
      EXPECT_NE(object.error().What().find(fmt::format("key \"k{}\" is already defined", first)), std::string::npos)
          << object.error().What();
      // The same names plus a fresh one must still parse, which shows that the lookup does not
      // reject a new name at this size.
      EXPECT_TRUE(Parse(attrs + "other = 0\n"));
    }
  }
}

TEST(ParseTest, NestingIsBounded) {
  // With the "{ x = " opener the innermost object lacks a value, so such a text fails at whatever
  // depth. Only brackets can therefore show that kMaxNesting itself is accepted.
  auto deep = [](const std::string& open, const std::string& close, int n) {
    std::string s = "a = ";
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s + "\n";
  };
  EXPECT_TRUE(Parse(deep("[", "]", kMaxNesting)));
  EXPECT_TRUE(ParseFlat(deep("[", "]", kMaxNesting)));
  for (auto [open, close] : {std::pair{"[", "]"}, {"{ x = ", "}"}}) {
    auto body = Parse(deep(open, close, 100000));
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().What().find("nesting is deeper than 64 levels"), std::string::npos) << body.error().What();
    EXPECT_FALSE(ParseFlat(deep(open, close, 100000)));
  }
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "b {\n";
  auto body = Parse(blocks);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().What(), "line 65, column 3: nesting is deeper than 64 levels");
  auto flat = ParseFlat(blocks);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().What(), body.error().What());
}

// Every prefix and many random corruptions of a valid document either read
// or fail with a position inside the text; none may crash (the sanitizers
// watch for reads out of bounds). The flat form reads exactly the same texts.
TEST(ParseTest, BrokenInputsNeverCrash) {
  const std::string good =
      "version = 1\r\n\r\n"
      "host {\n  hostname = \"h\\u00e91\" # c\n  localhost = false\n"
      "  ssh {\n    user = \"u\"\n    port = 22\n  }\n}\n"
      "/* c */ list = [1, 2.5e3, { a = \"b\" }, [\"$${x}\"]]\n"
      "secure = \"c2VjcmV0\"\n";
  ASSERT_TRUE(Parse(good));
  // A failed ASSERT returns from this lambda only, so the loops below go on with the next text.
  // The two outcomes are compared before either error is read, since flat has an error only if it
  // failed as well.
  auto check = [](const std::string& src) {
    auto body = Parse(src);
    auto flat = ParseFlat(src);
    ASSERT_EQ(flat.has_value(), body.has_value()) << src;
    if (body) return;
    EXPECT_EQ(flat.error().What(), body.error().What());
    const SyntaxError* detail = body.error().As<SyntaxError>();
    ASSERT_NE(detail, nullptr) << body.error().What();
    EXPECT_GE(detail->pos.line, 1);
    EXPECT_GE(detail->pos.column, 1);
  };
  // The bound is inclusive, so both the empty text and the whole document are checked; cuts also
  // fall inside the escape and between CR and LF.
  for (size_t n = 0; n <= good.size(); ++n) check(good.substr(0, n));
  std::mt19937 rng(20261215);
  // Characters that matter to the syntax are joined by 0x80 and 0xFF, which are not valid UTF-8 on
  // their own.
  const std::string alphabet = "{}[]\"\\=:,#/*\n\r\t $%-.e0a\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string s = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // The position may equal the size, which insert accepts as appending. Overwriting there
      // would modify the string's terminator, so erase and overwrite skip it, and a round can make
      // fewer changes than edits.
      size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    check(s);
  }
}

}  // namespace
}  // namespace rigkit::util::hcl
