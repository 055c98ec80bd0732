/*
 * Checks how query results are turned into JSON, TSV and report files, and how a stored list of
 * them is read back. A result is an ID with an error or an optional answer, and the tests follow
 * it through each form, with attention to answers that are empty or absent. File names are built
 * from a shortened ID, the role taken from the node list and a suffix given by the caller.
 */
#include "report/collectors/helpers/query_result.h"

#include <gtest/gtest.h>

#include "collect_helpers.h"

namespace rigkit::report::collectors::helpers {
namespace {

using dravin::role::Role;
using testhelp::BodyText;
using Row = std::map<std::string, std::string>;

// Makes a result without an error whose Output is set even when columns and rows are empty, which
// differs in memory from a result holding std::nullopt.
QueryResult answer(std::string id, std::vector<std::string> columns, std::vector<Row> rows) {
  dravinctl::outputv1::Query q;
  q.Columns = std::move(columns);
  q.Rows = std::move(rows);
  return QueryResult{std::move(id), "", std::move(q)};
}

// Uses ordered_json so that the expected strings can fix the order of the keys.
std::string dump(const QueryResult& r) {
  nlohmann::ordered_json j = r;
  return j.dump();
}

TEST(QueryResultTest, JSONKeepsTheAnswerBesideTheIDAndError) {
  EXPECT_EQ(dump(answer("A1", {"x", "y"}, {{{"x", "1"}, {"y", "2"}}})),
            R"({"DravinID":"A1","columns":["x","y"],"rows":[{"x":"1","y":"2"}]})");
  // Empty columns and rows are left out, so this answer is written exactly like a result that has
  // no Output.
  EXPECT_EQ(dump(answer("A1", {}, {})), R"({"DravinID":"A1"})");
  EXPECT_EQ(dump(answer("A1", {"x"}, {})), R"({"DravinID":"A1","columns":["x"]})");
  EXPECT_EQ(dump(QueryResult{"A1", "boom", std::nullopt}), R"({"DravinID":"A1","Err":"boom"})");

  auto back = nlohmann::json::parse(R"({"DravinID":"A1","columns":["x"],"rows":[{"x":"1"}]})").get<QueryResult>();
  ASSERT_TRUE(back.Output);
  EXPECT_EQ(back.Rows().at(0).at("x"), "1");
  // With neither columns nor rows in the JSON, Output stays unset, and the accessors return empty
  // lists instead of failing.
  auto bare = nlohmann::json::parse(R"({"DravinID":"A1"})").get<QueryResult>();
  EXPECT_FALSE(bare.Output);
  EXPECT_TRUE(bare.Columns().empty());
  EXPECT_TRUE(bare.Rows().empty());
  EXPECT_THROW((void)nlohmann::json::parse(R"({"DravinID":"A1","rows":"no"})").get<QueryResult>(),
               nlohmann::json::exception);
  EXPECT_THROW((void)nlohmann::json::parse(R"([1])").get<QueryResult>(), nlohmann::json::exception);
}

TEST(QueryResultTest, TSVQuoting) {
  struct Case {
    const char* name;
    std::string value;
    std::string field;
  };
  // A field is quoted when it holds a tab, a double quote, CR or LF, when it starts with a space,
  // Unicode spaces included, or when it is exactly a backslash and a full stop. Inner quotes are
  // doubled. The literals are split before "a" because a is a hex digit and would otherwise become
  // part of the escape.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"tab", "a\tb", "\"a\tb\""},
      {"double quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"leading blank", " a", "\" a\""},
      {"trailing blank", "a ", "a "},
      {"leading no-break space", "\xC2\xA0" "a", "\"\xC2\xA0" "a\""},
      {"leading ideographic space", "\xE3\x80\x80" "a", "\"\xE3\x80\x80" "a\""},
      {"backslash full stop", "\\.", "\"\\.\""},
      {"backslash full stop inside", "a\\.", "a\\."},
      {"empty", "", ""},
      {"non-space letter", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed column k comes first, so the value under test always follows a tab; an empty value
    // gives "1\t\n".
    auto tsv = FormatTSV(answer("A", {"k", "v"}, {{{"k", "1"}, {"v", c.value}}}));
    ASSERT_TRUE(tsv);
    EXPECT_EQ(*tsv, "k\tv\n1\t" + c.field + "\n");
  }
  // A column missing from a row gives an empty field; keys that are no
  // column are left out.
  auto tsv = FormatTSV(answer("A", {"a", "b", "c"}, {{{"a", "1"}, {"c", "3"}, {"z", "9"}}}));
  ASSERT_TRUE(tsv);
  EXPECT_EQ(*tsv, "a\tb\tc\n1\t\t3\n");
  // The columns decide the message: none means a statement without a result set, while columns
  // without rows mean a query that found nothing.
  EXPECT_EQ(*FormatTSV(answer("A", {}, {})), "Query OK\n");
  EXPECT_EQ(*FormatTSV(QueryResult{"A", "", std::nullopt}), "Query OK\n");
  EXPECT_EQ(*FormatTSV(answer("A", {"a"}, {})), "Empty result set\n");
}

TEST(QueryResultTest, FilesOfOneRecord) {
  // Sixteen characters, of which the file names keep the first ten.
  const std::string longID = "0123456789ABCDEF";
  auto ok = FormatQueryResult(Role::Master, answer(longID, {"c"}, {{{"c", "v"}}}), "show-leaves");
  // Each record gives two files, the table first and the TSV second; the indexes below depend on
  // that order.
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].Path, "0123456789-Master-show-leaves.txt");
  EXPECT_EQ(ok[1].Path, "0123456789-Master-show-leaves.tsv");
  EXPECT_EQ(ok[0].Err, "");
  EXPECT_EQ(BodyText(ok[1]), "c\nv\n");
  EXPECT_NE(BodyText(ok[0]).find("| v "), std::string::npos) << BodyText(ok[0]);

  auto shortID = FormatQueryResult(Role::Leaf, answer("ABC", {}, {}), "x");
  EXPECT_EQ(shortID[0].Path, "ABC-Leaf-x.txt");
  EXPECT_EQ(BodyText(shortID[0]), "Query OK\n");
  EXPECT_EQ(BodyText(shortID[1]), "Query OK\n");

  auto empty = FormatQueryResult(Role::Aggregator, answer("ABC", {"c"}, {}), "x");
  EXPECT_EQ(BodyText(empty[0]), "Empty result set\n");
  EXPECT_EQ(BodyText(empty[1]), "Empty result set\n");

  // An error replaces the body of both files and is also set as their Err, so it can be seen from
  // either one.
  auto failed = FormatQueryResult(Role::Unknown, QueryResult{"ABC", "error running dravinctl: no", std::nullopt}, "x");
  for (const auto& f : failed) {
    EXPECT_EQ(f.Err, "error running dravinctl: no");
    EXPECT_EQ(BodyText(f), "error running dravinctl: no");
  }
  EXPECT_EQ(failed[0].Path, "ABC-Unknown-x.txt");

  // Cells over 60 bytes are cut in the table, never in the TSV.
  const std::string cell(70, 'x');
  auto wide = FormatQueryResult(Role::Master, answer("A", {"c"}, {{{"c", cell}}}), "w");
  // The cut keeps the total at 60: 57 bytes of the cell plus three dots. The next check proves
  // that no 58th x got through.
  EXPECT_NE(BodyText(wide[0]).find(std::string(57, 'x') + "..."), std::string::npos);
  EXPECT_EQ(BodyText(wide[0]).find(std::string(58, 'x')), std::string::npos);
  EXPECT_EQ(BodyText(wide[1]), "c\n" + cell + "\n");
}

TEST(QueryResultTest, RecordsAreNamedByTheNodeList) {
  Nodes nodes(2);
  nodes[0].DravinID = "M1";
  nodes[0].Role = Role::Master;
  nodes[1].DravinID = "L1";
  nodes[1].Role = Role::Leaf;
  // Files follow the order of the results, not of the nodes. An ID absent from the node list still
  // gets its files, under the role Unknown.
  auto files = FormatQueryResults(
      nodes, {answer("L1", {}, {}), answer("gone", {}, {}), answer("M1", {}, {})}, "s");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"L1-Leaf-s.txt", "L1-Leaf-s.tsv", "gone-Unknown-s.txt",
                                             "gone-Unknown-s.tsv", "M1-Master-s.txt", "M1-Master-s.tsv"}));
  EXPECT_TRUE(FormatQueryResults(nodes, {}, "s").empty());
}

TEST(QueryResultTest, PathName) {
  EXPECT_EQ(PathName("plain_db"), "plain_db");
  // Only the slashes are escaped and the dots stay, which is enough to keep the name a single path
  // component.
  EXPECT_EQ(PathName("x/../../y"), "x%2F..%2F..%2Fy");
  // Escaping the percent sign itself keeps names apart: "x/y" gives x%2Fy, while a literal "x%2Fy"
  // gives x%252Fy.
  EXPECT_EQ(PathName("100%"), "100%25");
  // The explicit length is needed because construction from a plain C string would stop at the
  // zero byte.
  EXPECT_EQ(PathName(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(PathName("q`'\"\\ \n"), "q`'\"\\ \n");
  EXPECT_EQ(IDPrefix("short"), "short");
  EXPECT_EQ(IDPrefix("0123456789X"), "0123456789");
}

TEST(QueryResultTest, ReaderOfAStoredList) {
  util::MemFileSystem store;
  schema::CollectorOutput out;
  out.Data = nlohmann::ordered_json::array({answer("A", {"c"}, {{{"c", "1"}}}), QueryResult{"B", "gone", {}},
                                            answer("C", {}, {})});
  // One collector is stored with data and the other with only an error, so the reader meets both
  // outcomes.
  auto r = testhelp::StoreAndOpen(store, {{"list", Collected{out, std::nullopt}},
                                          {"broken", Collected{std::nullopt, Error("no listing")}}});
  auto read = MakeQueryResultsReader("list");
  auto got = read(*r, "h");
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Rows().at(0).at("c"), "1");
  // An error of a single record is returned as part of the list and does not make the read fail.
  EXPECT_EQ((*got)[1].Err, "gone");
  // This answer went in with an empty Output and comes back with none, since its JSON holds only
  // the ID.
  EXPECT_FALSE((*got)[2].Output);
  auto failed = MakeQueryResultsReader("broken")(*r, "h");
  // When the collector itself failed, the reader fails too and passes on the stored message
  // unchanged.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "no listing");
  EXPECT_EQ(MakeQueryResultsReader("list")(*r, "nohost").error().What(), "No host found named nohost");
  EXPECT_EQ(MakeQueryResultsReader("other")(*r, "h").error().What(), "No collector found with ID other on host h");
}

}  // namespace
}  // namespace rigkit::report::collectors::helpers
