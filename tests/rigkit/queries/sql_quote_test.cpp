// The quoting of values put into statements, checked by a real server: a
// quoted value reads back as itself, and no value ends its literal early,
// whether or not the server takes backslash escapes.
#include "util/sql_quote.h"

#include <gtest/gtest.h>

#include "dravin/sql/connection_info.h"
#include "dravin/sql/pool.h"
#include "io/api.h"
#include "support/mariadb_server.h"
#include "util/sql_cursor.h"

namespace rigkit::util {
namespace {

using testsupport::MariadbServer;

const std::vector<std::string>& NastyValues() {
  static const std::vector<std::string> values = {
      "plain", "", "it's", R"(back\slash)", R"(trailing\)", R"(\')", R"(' OR '1'='1)", R"(\' OR 1=1 -- )",
      "two\nlines", "`tick`", "\"double\"", "percent%_", "日本語"};
  return values;
}

TEST(SqlQuote, Forms) {
  struct Case {
    std::string value, literal, identifier;
  };
  for (const Case& c : std::vector<Case>{
           {"db", "'db'", "`db`"},
           {"", "''", "``"},
           {"it's", "'it''s'", "`it's`"},
           {R"(a\b)", R"('a\\b')", R"(`a\b`)"},
           {"we`ird", "'we`ird'", "`we``ird`"},
           {R"(\')", R"('\\''')", R"(`\'`)"},
           {std::string("n\0l\nc\r", 6), R"('n\0l\nc\r')", std::string("`n\0l\nc\r`", 8)},
       }) {
    EXPECT_EQ(SqlLiteral(c.value), c.literal) << c.value;
    EXPECT_EQ(SqlIdentifier(c.value), c.identifier) << c.value;
  }
}

class NullLogger : public io::Logger {
 public:
  bool LogEnabled(io::LogLevel) const override { return false; }
  void LogAt(io::LogLevel, const std::source_location&, std::string_view) override {}
};

// Every row of a statement: each row's cells, NULL as "NULL".
Result<std::vector<std::vector<std::string>>> All(dravin::sql::Queryable& q, const std::string& sql, size_t columns) {
  auto rows = q.Query(Context::Background(), sql);
  if (!rows) return Fail(rows.error());
  std::vector<std::vector<std::string>> out;
  SqlCells cells(columns);
  while ((*rows)->Next()) {
    if (!(*rows)->Scan(cells)) return Fail(Error("scan failed"));
    std::vector<std::string> row;
    for (const auto& c : cells) row.push_back(c.value_or("NULL"));
    out.push_back(row);
  }
  if (auto st = (*rows)->Close(); !st) return Fail(st.error());
  return out;
}

TEST(SqlQuote, ValuesSurviveARealServer) {
  auto server = MariadbServer::Start({.tls = false});
  ASSERT_TRUE(server) << "cannot start the test MariaDB server: " << server.error().What();
  NullLogger log;
  auto pool = dravin::sql::ConnectionPool(log, {.Host = "127.0.0.1",
                                                .Port = (*server)->Port(),
                                                .User = MariadbServer::kUser,
                                                .Password = MariadbServer::kPassword,
                                                .DisableStrictMode = true});
  ASSERT_TRUE(pool) << pool.error().What();
  for (const std::string& v : NastyValues()) {
    SCOPED_TRACE(v);
    // Read back as itself, under a column named by the same value.
    auto plain = All(**pool, "SELECT " + SqlLiteral(v) + " AS " + SqlIdentifier(v.empty() ? "e" : v) + ", 'end'", 2);
    ASSERT_TRUE(plain) << plain.error().What();
    EXPECT_EQ(*plain, (std::vector<std::vector<std::string>>{{v, "end"}}));

    // Without backslash escapes a backslash stands for itself, so the value
    // reads with its backslashes doubled, but still as one literal. The
    // mode is the connection's; the first column shows it was in force.
    std::string doubled;
    for (char ch : v) {
      doubled += ch == '\\' ? std::string("\\\\") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    ASSERT_TRUE((*pool)->Exec(Context::Background(), "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'"));
    auto literalOnly = All(**pool,
                           "SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%', " + SqlLiteral(v) + ", 'end'", 3);
    ASSERT_TRUE((*pool)->Exec(Context::Background(), "SET SESSION sql_mode=DEFAULT"));
    ASSERT_TRUE(literalOnly) << literalOnly.error().What();
    EXPECT_EQ(*literalOnly, (std::vector<std::vector<std::string>>{{"1", doubled, "end"}}));
  }
}

}  // namespace
}  // namespace rigkit::util
