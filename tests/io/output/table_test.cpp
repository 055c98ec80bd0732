#include "io/output/table.h"

#include <gtest/gtest.h>

#include "io/output/display_width.h"

namespace rigkit::io::output {
namespace {

std::string Render(const TableFormatter& t) {
  auto got = t.Format(Format::Human);
  EXPECT_TRUE(got) << got.error().What();
  return got.value_or("");
}

TEST(TableFormatter, Layouts) {
  struct Case {
    const char* name;
    TableFormatter table;
    std::string want;
  };
  Case cases[] = {
      {"header and rows, numbers aligned left",
       TableFormatter().SetHeader({"Host", "Port"}).Append({"a", "3306"}).Append({"bb", "12"}),
       "+------+------+\n"
       "| Host | Port |\n"
       "+------+------+\n"
       "| a    | 3306 |\n"
       "| bb   | 12   |\n"
       "+------+------+\n"},
      {"title wider than cells sets the width; odd free space puts the extra blank right",
       TableFormatter().SetHeader({"ID", "Role"}).Append({"12345", "x"}),
       "+-------+------+\n"
       "|  ID   | Role |\n"
       "+-------+------+\n"
       "| 12345 | x    |\n"
       "+-------+------+\n"},
      {"cell of two lines makes a two-line row",
       TableFormatter().SetHeader({"K", "V"}).Append({"a\nb", "1"}).Append({"c", "2"}),
       "+---+---+\n"
       "| K | V |\n"
       "+---+---+\n"
       "| a | 1 |\n"
       "| b |   |\n"
       "| c | 2 |\n"
       "+---+---+\n"},
      {"no header", TableFormatter().Append({"key", "value"}).Append({"k", "--"}),
       "+-----+-------+\n"
       "| key | value |\n"
       "| k   | --    |\n"
       "+-----+-------+\n"},
      {"short rows are padded with blank cells", TableFormatter().SetHeader({"A", "B"}).Append({"x"}),
       "+---+---+\n"
       "| A | B |\n"
       "+---+---+\n"
       "| x |   |\n"
       "+---+---+\n"},
      {"wide characters count two, an escape sequence as it is shown",
       TableFormatter().SetHeader({"Name"}).Append({"日本語"}).Append({"\x1b[32mok\x1b[0m"}),
       "+-------------------+\n"
       "|       Name        |\n"
       "+-------------------+\n"
       "| 日本語            |\n"
       "| \\x1b[32mok\\x1b[0m |\n"
       "+-------------------+\n"},
      {"a cell's tab and carriage return escaped, its lines kept",
       TableFormatter().SetHeader({"K"}).Append({"a\tb\nc\rd"}),
       "+------+\n"
       "|  K   |\n"
       "+------+\n"
       "| a\\tb |\n"
       "| c\\rd |\n"
       "+------+\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.table), c.want);
  }
}

TEST(TableFormatter, LongTitleCountsThirtyAndIsCutAtACharacterBoundary) {
  // 32 columns of title: "é" is two bytes, so a byte cut would split it.
  const std::string title = std::string(29, 'a') + "éé" + "b";
  auto t = TableFormatter().SetHeader({title}).Append({"x"});
  const std::string got = Render(t);
  const std::string border = "+" + std::string(32, '-') + "+\n";
  EXPECT_EQ(got, border + "| " + std::string(29, 'a') + "é |\n" + border + "| x" + std::string(29, ' ') + " |\n" +
                     border);

  // A cell wider than 30 widens the column, and the title then fits whole.
  auto wide = TableFormatter().SetHeader({title}).Append({std::string(40, 'c')});
  EXPECT_NE(Render(wide).find("|     " + title + "     |"), std::string::npos);
}

TEST(TableFormatter, CapitalHeadersAndWrappedColumn) {
  // Titles in capitals with "_" and "." as blanks; the wrapped column is
  // at least its width and breaks between words; a word longer than the
  // width stands alone and widens the column.
  auto t = TableFormatter()
               .SetCapitalHeaders(true)
               .SetWrappedColumn(1, 12)
               .SetHeader({"node_id", "long.text"})
               .Append({"a", "one two three four"})
               .Append({"b", "short"})
               .Append({"c", "x abcdefghijklmn y"});
  EXPECT_EQ(Render(t),
            "+---------+----------------+\n"
            "| NODE ID |   LONG TEXT    |\n"
            "+---------+----------------+\n"
            "| a       | one two        |\n"
            "|         | three four     |\n"
            "| b       | short          |\n"
            "| c       | x              |\n"
            "|         | abcdefghijklmn |\n"
            "|         | y              |\n"
            "+---------+----------------+\n");
}

TEST(TableFormatter, Errors) {
  for (auto f : {Format::JSON, Format::Human, Format::Quiet}) {
    auto r = TableFormatter().SetHeader({"Host"}).Format(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEmptyTable));
    EXPECT_EQ(r.error().What(), "Failed to render empty table");
  }
  for (auto f : {Format::JSON, Format::Quiet}) {
    auto r = TableFormatter().Append({"a"}).Format(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupportedFormat));
  }
}

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},          {"abc", 3},          {"日本語", 6},      {"\x1b[31mred\x1b[0m", 3},
      {"é", 1},         {"e\xcc\x81", 1},   {"✓ ✘", 3},         {"⠋", 1},
      {"\xff\xfe", 2},  {"한국", 4},         {"ＡＢ", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

TEST(CutToWidth, NeverSplitsACharacter) {
  struct Case {
    const char* text;
    std::size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"héllo", 2, "hé"},
      {"日本語", 5, "日本"},
      {"日本語", 1, ""},
      {"short", 10, "short"},
      {"\x1b[31mredder\x1b[0m", 3, "\x1b[31mred\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutToWidth(c.text, c.width), c.want);
  }
}

}  // namespace
}  // namespace rigkit::io::output
