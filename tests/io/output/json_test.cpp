/*
 * Checks the exact text MarshalJSON returns, byte for byte, first for a struct converted through
 * its own to_json, then for a table of ready-made JSON values covering escapes and empty
 * containers.
 */
#include "io/output/json.h"

#include <gtest/gtest.h>

namespace rigkit::io::output {
namespace {

struct Record {
  std::string name;
  int port = 0;
  std::vector<std::string> tags;
};

// The library finds this by argument-dependent lookup, so it must stay in Record's namespace;
// ordered_json keeps keys in the order listed here.
void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json{{"name", r.name}, {"port", r.port}, {"tags", r.tags}};
}

TEST(MarshalJSON, IndentsTwoSpacesInFieldOrderWithOneLineFeed) {
  auto got = MarshalJSON(Record{"zeta", 3306, {"a", "b"}});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got,
            "{\n"
            "  \"name\": \"zeta\",\n"
            "  \"port\": 3306,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}\n");
}

TEST(MarshalJSON, EscapesAndEdgeValues) {
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    std::string want;
  };
  const Case cases[] = {
      {"html characters in values", {{"q", "a<b>&c"}}, "{\n  \"q\": \"a\\u003cb\\u003e\\u0026c\"\n}\n"},
      {"html characters in keys", {{"<k>", 1}}, "{\n  \"\\u003ck\\u003e\": 1\n}\n"},
      {"quotes and control characters", {{"s", "\"x\"\n\t"}}, "{\n  \"s\": \"\\\"x\\\"\\n\\t\"\n}\n"},
      {"non-ASCII kept as UTF-8", {{"s", "✓ 日本"}}, "{\n  \"s\": \"✓ 日本\"\n}\n"},
      {"invalid UTF-8 replaced", {{"s", std::string("a\xff")}}, "{\n  \"s\": \"a\xef\xbf\xbd\"\n}\n"},
      {"empty object", nlohmann::ordered_json::object(), "{}\n"},
      {"empty array member", {{"a", nlohmann::ordered_json::array()}}, "{\n  \"a\": []\n}\n"},
      {"string ending in a line feed", "x\n", "\"x\\n\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MarshalJSON(c.value);
    // A failed result ends the whole test here, since the next line dereferences it; a mere text
    // mismatch lets later cases run.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace rigkit::io::output
