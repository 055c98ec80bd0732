// The selection flags: their checks, which backups they pick, and the
// newest-per-database rule.
#include "backup/repository/selector.h"

#include <gtest/gtest.h>

#include "support/bucket_suite.h"

namespace rigkit::backup::repository {
namespace {

// The end time also serves as the start time, so a row has one instant to reason about. The name
// the test later compares comes from the path: "a1" gives "bk/a1/", from which GetName() is
// expected to return "a1". `end` must be text that Parse accepts, as its result is dereferenced
// unchecked.
Backup at(const std::string& name, const std::string& cluster, const std::string& db, const std::string& end) {
  Backup b;
  b.BackupPath = "bk/" + name + "/";
  b.ClusterID = cluster;
  b.ClusterName = "name-" + cluster;
  b.DatabaseName = db;
  b.StartTimestamp = *BackupCompleteTime::Parse(end);
  b.EndTimestamp = *BackupCompleteTime::Parse(end);
  return b;
}

// Flags as the command line gives them, one per pair.
void apply(BackupSelector& s, const std::vector<std::pair<std::string, std::string>>& flags) {
  // A fatal assertion here leaves only this helper, and the calling test still goes on to
  // Validate. The value is ignored for --all and --latest.
  for (const auto& [flag, value] : flags) {
    if (flag == "--all") s.all = true;
    else if (flag == "--latest") s.latest = true;
    else if (flag == "--name") ASSERT_TRUE(util::PflagStringSet(s.name).Set(value));
    else if (flag == "--database") ASSERT_TRUE(util::PflagStringSet(s.database).Set(value));
    else if (flag == "--cluster-name") ASSERT_TRUE(util::PflagStringSet(s.clusterName).Set(value));
    else if (flag == "--cluster-id") ASSERT_TRUE(util::PflagStringSet(s.clusterID).Set(value));
    else if (flag == "--tag") ASSERT_TRUE(util::PflagStringSet(s.tag).Set(value));
    else if (flag == "--not-tag") ASSERT_TRUE(util::PflagStringSet(s.notTag).Set(value));
    else if (flag == "--before") ASSERT_TRUE(s.before.Set(value));
    else if (flag == "--after") ASSERT_TRUE(s.after.Set(value));
    else FAIL() << flag;
  }
}

TEST(BackupSelectorTest, Rules) {
  // Newest-per-database works on cluster and database together, so these six rows reduce to a2 for
  // c1/sales, a3 for c1/orders, b1 for c2/sales and f1 for c3/far.
  const std::vector<Backup> all = {
      at("a1", "c1", "sales", "2024-01-01 10:00:00"), at("a2", "c1", "sales", "2024-01-02 10:00:00"),
      at("a3", "c1", "orders", "2024-01-01 10:00:00"), at("b1", "c2", "sales", "2024-01-03 10:00:00"),
      at("b2", "c2", "sales", "2024-01-03 10:00:00"),  // same end time: the first stays
      at("f1", "c3", "far", "4048-01-02 03:05:05"),     // past the nanosecond clock's range
  };
  // The rows fix how conditions combine. Names and databases add up: --name a3 with --database
  // sales picks a3 and every sales backup. Time bounds are strict: a2 ends at 10:00:00, so
  // --before 10:00:00Z on that day drops it and 10:00:00.5Z keeps it. A time bound with no other
  // condition picks nothing. Equal bounds pass validation but pick nothing, while --before earlier
  // than --after is refused.
  struct Case {
    std::vector<std::pair<std::string, std::string>> flags;
    // Empty means that Validate must succeed. A '*' in the text switches from an exact comparison
    // to a check of the message's beginning.
    std::string validateError;
    std::vector<std::string> picked;  // backup names in order
    bool notice = false;
  } cases[] = {
      {{}, "", {"a2", "a3", "b1", "f1"}, true},
      {{{"--latest", ""}}, "", {"a2", "a3", "b1", "f1"}},
      {{{"--all", ""}}, "", {"a1", "a2", "a3", "b1", "b2", "f1"}},
      {{{"--all", ""}, {"--latest", ""}}, "", {"a2", "a3", "b1", "f1"}},
      {{{"--all", ""}, {"--database", "x"}}, "--all flag is not compatible with other conditions", {}},
      {{{"--all", ""}, {"--before", "2024-01-01"}}, "--all flag is not compatible with other conditions", {}},
      {{{"--before", "2030-01-01T00:00:00Z"}}, "", {}},
      {{{"--after", "2000-01-01T00:00:00Z"}}, "", {}},
      {{{"--tag", "x"}}, "", {}},
      {{{"--tag", "x"}, {"--not-tag", "y, x"}}, "the --tag and --not-tag flags must not specify the same tags", {}},
      {{{"--database", "sales"}, {"--before", "2024-01-02T10:00:00Z"}}, "", {"a1"}},
      {{{"--database", "sales"}, {"--after", "2024-01-01T10:00:00Z"}}, "", {"a2", "b1", "b2"}},
      {{{"--name", "a3"}, {"--database", "sales"}}, "", {"a1", "a2", "a3", "b1", "b2"}},
      {{{"--cluster-id", "c2"}, {"--latest", ""}}, "", {"b1"}},
      {{{"--cluster-name", "name-c1"}}, "", {"a1", "a2", "a3"}},
      {{{"--database", "orders, nothing"}}, "", {"a3"}},
      {{{"--database", "far"}, {"--before", "2030-01-01T00:00:00Z"}}, "", {}},
      {{{"--database", "far"}, {"--after", "2024-01-01T00:00:00.5Z"}}, "", {"f1"}},
      {{{"--database", "sales"}, {"--before", "2024-01-02T10:00:00.5Z"}}, "", {"a1", "a2"}},
      {{{"--before", "2024-01-01T00:00:00Z"}, {"--after", "2024-01-01T00:00:00Z"}}, "", {}},
      {{{"--before", "2024-01-01T00:00:00Z"}, {"--after", "2024-01-02T00:00:00Z"}},
       "the --before flag (*) must specify a time which is greater than the --after flag (*)", {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [f, v] : c.flags) label += f + " " + v + " ";
    SCOPED_TRACE(label);
    BackupSelector s;
    apply(s, c.flags);
    auto st = s.Validate();
    if (!c.validateError.empty()) {
      ASSERT_FALSE(st);
      const std::string& want = c.validateError;
      if (want.find('*') == std::string::npos) {
        EXPECT_EQ(st.error().What(), want);
      } else {
        // The prefix stops inside the day of the --before time, so the rest of that timestamp and
        // the --after half of the message are not compared.
        EXPECT_TRUE(st.error().What().starts_with("the --before flag (2024-01-0")) << st.error().What();
      }
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    // The same selector serves both formats, so a second Select must pick what the first one did.
    for (auto format : {io::output::Format::Human, io::output::Format::JSON}) {
      CapturedIO cio;
      cio.io.SetFormat(format);
      std::vector<std::string> names;
      for (const auto& b : s.Select(all, cio.io)) names.push_back(b.GetName());
      // The order of newest-per-database results is not part of the expectation, so they are
      // sorted first. Other selections must keep the order of the input. The run without flags
      // needs its own test here because apply leaves `latest` unset for it.
      if (c.picked.size() > 1 && (c.flags.empty() || s.latest)) std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.picked);
      // The notice belongs to human output alone. In JSON format nothing may be written to the
      // output.
      const bool notice = c.notice && format == io::output::Format::Human;
      EXPECT_EQ(cio.out->Contents(),
                notice ? "no selection options are specified, selecting the all latest backups\n" : "");
    }
  }
}

}  // namespace
}  // namespace rigkit::backup::repository
