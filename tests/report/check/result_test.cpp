/*
 * Pins the observable contract of check statuses and of what is built on them: names, tags,
 * merging, JSON, the overall verdict and the printed output. The tests go from a single Status,
 * through lists of Result, to a Formatter that renders such a list. Expected texts are compared in
 * full, so a change in spacing, key order or error wording fails here.
 */
#include "report/check/result.h"

#include <gtest/gtest.h>

namespace rigkit::report::check {
namespace {

TEST(StatusTest, NamesTagsAndMerge) {
  struct Case {
    Status s;
    std::string name;
    std::string tag;
  } cases[] = {
      {Status::Unknown, "Unknown", "????"},  {Status::Note, "Note", "NOTE"},
      {Status::Skip, "Skip", "SKIP"},        {Status::SkipHost, "SkipHost", "SKIP"},
      {Status::Success, "Success", "PASS"},  {Status::Warning, "Warning", "WARN"},
      {Status::Failure, "Failure", "FAIL"},  {Status::Error, "Error", "FAIL"},
      {Status::FromInt(9), "Status(9)", "????"}, {Status::FromInt(-1), "Status(-1)", "????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.String(), c.name);
    EXPECT_EQ(c.s.Tag(), c.tag);
  }
  // Merging keeps the more severe side, whichever operand holds it.
  EXPECT_EQ(Status(Status::Warning).Merge(Status::Note), Status::Warning);
  EXPECT_EQ(Status(Status::Skip).Merge(Status::Failure), Status::Failure);
  EXPECT_EQ((Result{Status::Note, "m"}).Merge(Status::Error), Status::Error);
}

TEST(StatusTest, Json) {
  Status s;
  ASSERT_TRUE(s.UnmarshalJSON("\"Warning\""));
  EXPECT_EQ(s.Int(), 5);
  EXPECT_EQ(s.MarshalJSON(), "\"Warning\"");
  // 5 is the integer value of Warning, yet it is refused: in JSON a status is accepted by name
  // only.
  auto n = s.UnmarshalJSON("5");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().What(), "Status should be a string, got 5");
  auto bad = s.UnmarshalJSON("\"Bad\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Bad does not belong to Status values");
  // s held Warning before the two failed parses, so failure does not leave the old value in place.
  EXPECT_EQ(s, Status::Unknown);
}

TEST(OverallTest, StatusAndSkip) {
  using R = std::vector<Result>;
  struct Case {
    const char* name;
    R results;
    // Notes, skips and unknowns never lift the verdict above Success. In the last row Error stands
    // between Failure and Warning, so severity decides and not position.
    Status overall;
  } cases[] = {
      {"empty", {}, Status::Success},
      {"notes and skips stay at success", {{Status::Note, ""}, {Status::Skip, ""}, {Status::SkipHost, ""}, {Status::Unknown, ""}},
       Status::Success},
      {"warning", {{Status::Success, ""}, {Status::Warning, ""}}, Status::Warning},
      {"error", {{Status::Failure, ""}, {Status::Error, ""}, {Status::Warning, ""}}, Status::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverallStatus(c.results), c.overall);
  }
  // Both entries carry the same message and still reach the count of 2: entries are counted, not
  // distinct messages.
  R twoSkips = {{Status::SkipHost, "host-a"}, {Status::SkipHost, "host-a"}};
  EXPECT_TRUE(OverallSkip(twoSkips, 2));
  EXPECT_FALSE(OverallSkip({{Status::SkipHost, "host-a"}}, 2));
  EXPECT_TRUE(OverallSkip({}, 0));
}

TEST(FormatterTest, HumanAndJson) {
  Formatter none;
  none.Checker = "diskUsage";
  none.OverallStatus = Status::Success;
  EXPECT_EQ(*none.FormatPretty(), "");
  // With no results the "results" key is left out instead of being written as an empty array.
  EXPECT_EQ(*none.Format(io::output::Format::JSON), "{\n  \"checker\": \"diskUsage\",\n  \"status\": \"Success\"\n}\n");

  Formatter one = none;
  one.Results = {{Status::Warning, "disk is filling up"}};
  one.OverallStatus = Status::Warning;
  EXPECT_EQ(*one.Format(io::output::Format::Human), "WARN disk is filling up\n");

  Formatter two = one;
  two.Results.push_back({Status::Success, "fine <ok>"});
  EXPECT_EQ(*two.FormatPretty(), "WARN disk is filling up\nPASS fine <ok>\n");
  EXPECT_EQ(*two.Format(io::output::Format::JSON),
            "{\n"
            "  \"checker\": \"diskUsage\",\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"message\": \"disk is filling up\",\n"
            "      \"status\": \"Warning\"\n"
            "    },\n"
            "    {\n"
            "      \"message\": \"fine \\u003cok\\u003e\",\n"
            "      \"status\": \"Success\"\n"
            "    }\n"
            "  ],\n"
            "  \"status\": \"Warning\"\n"
            "}\n");
  // An unsupported format comes back as an error that callers can match with Is, not as empty
  // output.
  auto quiet = two.Format(io::output::Format::Quiet);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(Is(quiet.error(), io::output::ErrUnsupportedFormat));
}

}  // namespace
}  // namespace rigkit::report::check
