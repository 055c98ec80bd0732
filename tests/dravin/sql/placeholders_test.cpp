/*
 * Checks the text that BindPositional and BindNamed produce when values are written into a
 * statement as literals. The marking() escape wraps each text it receives in angle brackets, so an
 * expected string shows both where a value landed and that it was escaped. Failures come back as
 * results with an exact message, which the mismatch test compares.
 */
#include "dravin/sql/placeholders.h"

#include <gtest/gtest.h>

namespace rigkit::dravin::sql {
namespace {

// Stands in for a connection's escaping: visible, so the tests see which
// texts went through it.
Quoting marking(bool backslash_escapes = true) {
  // The escape returns no quotes of its own; the binder adds them, so the text x ends up as '<x>'.
  return {.escape = [](std::string_view t) -> Result<std::string> { return "<" + std::string(t) + ">"; },
          .backslash_escapes = backslash_escapes};
}

TEST(Placeholders, OnlyPlaceholdersOutsideQuotesAndCommentsAreBound) {
  struct Case {
    const char* name;
    std::string statement;
    SqlArgs args;
    std::string want;
  };
  // In the time case 3723000042 microseconds are 3600 + 120 + 3 seconds and 42 microseconds, hence
  // 01:02:03.000042. Two dashes open a comment only when a blank follows, so 1--? is still bound
  // and -2 gives 1---2.
  const Case cases[] = {
      {"plain", "SELECT ?, ?", {std::int64_t{1}, std::string("x")}, "SELECT 1, '<x>'"},
      {"in texts and names", "SELECT '?', \"?\", `?`, ?", {nullptr}, "SELECT '?', \"?\", `?`, NULL"},
      {"doubled and escaped quotes", "SELECT 'it''s ?', 'a\\'?', ?", {true}, "SELECT 'it''s ?', 'a\\'?', 1"},
      {"comments", "SELECT ? -- ?\n, ? # ?\n/* ? */", {false, std::uint64_t{18446744073709551615ULL}},
       "SELECT 0 -- ?\n, 18446744073709551615 # ?\n/* ? */"},
      {"minus without blank is no comment", "SELECT 1--?", {std::int64_t{-2}}, "SELECT 1---2"},
      {"number and time", "VALUES (?, ?)",
       {2.5, SqlTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + std::chrono::microseconds{3723000042}},
       "VALUES (2.5, '2026-12-15 01:02:03.000042')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BindPositional(c.statement, c.args, marking());
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  // Without backslash escapes a backslash ends nothing: the quote after it
  // closes the text, so the placeholder after it is bound.
  auto plain = BindPositional("SELECT 'a\\', ?", {std::string("v")}, marking(false));
  ASSERT_TRUE(plain) << plain.error().What();
  EXPECT_EQ(*plain, "SELECT 'a\\', '<v>'");
}

TEST(Placeholders, MismatchesAndValuesWithoutLiteralFail) {
  auto few = BindPositional("SELECT ?, ?", {std::int64_t{1}}, marking());
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().What(), "sql: the statement has 2 placeholders but 1 values were given");
  // The only question mark is inside quotes, so the statement counts as having 0 placeholders and
  // the one value is too many.
  auto many = BindPositional("SELECT '?'", {std::int64_t{1}}, marking());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().What(), "sql: the statement has 0 placeholders but 1 values were given");
  // NaN has no SQL literal, so binding it has to fail.
  EXPECT_FALSE(BindPositional("SELECT ?", {std::numeric_limits<double>::quiet_NaN()}, marking()));

  auto missing = BindNamed("SELECT :a, :b", {{"a", std::int64_t{1}}}, marking());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "sql: could not find the name b in the named parameters");
}

TEST(Placeholders, NamedParameters) {
  const NamedArgs args{{"name", std::string("n")}, {"t.id", std::int64_t{7}}, {"x", nullptr}};
  struct Case {
    std::string statement;
    std::string want;
  };
  // Outside quotes a double colon stands for one colon, so 10::30 becomes 10:30, while the quoted
  // one keeps both. A colon with no name right after it, as in := or ": name", stays as it is, and
  // so does a question mark. Names may contain a dot and may be used more than once.
  const Case cases[] = {
      {"SELECT :name, :t.id, :name", "SELECT '<n>', 7, '<n>'"},
      {"SELECT ':name', `:x` -- :x", "SELECT ':name', `:x` -- :x"},
      {"SELECT '10::30', 10::30, @v := :x", "SELECT '10::30', 10:30, @v := NULL"},
      {"SELECT : name, ?", "SELECT : name, ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto got = BindNamed(c.statement, args, marking());
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace rigkit::dravin::sql
