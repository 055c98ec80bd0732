/*
 * Runs the report program's check command on archives built in code and compares its exit code,
 * standard output and standard error with what is expected. The fixture writes the shared cluster
 * report to one archive path before each test. A test that needs other data writes its own report
 * over it, then calls Check, which points the program at that path. The table of checkers and
 * verdicts both selects what is run and says what must be printed, in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/report/report_home.h"
#include "support/report_fixtures.h"
#include "util/file_system.h"

namespace rigkit::e2e::report {
namespace {

// The cluster checkers and collectionErrors, in the order check prints them.
const std::vector<std::pair<std::string, std::string>> kLines = {
    {"blockedQueries", "FAIL"},
    {"collectionErrors", "FAIL"},
    {"disconnectedReplicationSlaves", "FAIL"},
    {"duplicatePartitionDatabase", "WARN"},
    {"explainRebalancePartitionsChecker", "FAIL"},
    {"leafAverageRoundtripLatency", "FAIL"},
    {"leafPairs", "FAIL"},
    {"leavesNotOnline", "FAIL"},
    {"longRunningQueries", "WARN"},
    {"missingClusterDb", "FAIL"},
    {"offlineAggregators", "PASS"},
    {"orphanDatabases", "WARN"},
    {"orphanTables", "FAIL"},
    {"pendingDatabases", "WARN"},
    {"queuedQueries", "FAIL"},
    {"replicationPausedDatabases", "FAIL"},
    {"runningAlterOrTruncate", "FAIL"},
    {"runningBackup", "FAIL"},
    {"secondaryDatabases", "PASS"},
    {"unkillableQueries", "FAIL"},
    {"unmappedMasterPartitions", "FAIL"},
    {"unrecoverableDatabases", "FAIL"},
    {"userDatabaseRedundancy", "PASS"},
};

// Gives one value for --only, "blockedQueries,collectionErrors,..."; the first id goes in without
// a comma.
std::string only() {
  std::string ids;
  for (const auto& [id, _] : kLines) ids += (ids.empty() ? "" : ",") + id;
  return ids;
}

class ClusterCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = home_.Work() + "/cluster.tar.gz";
    ASSERT_TRUE(Write(testing::ClusterReport()));
  }
  rigkit::Status Write(const testing::ReportBuilder& b) { return b.WriteArchive(fs_, archive_); }
  testing::ProcessResult Check(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"check", "-i", archive_};
    args.insert(args.end(), extra.begin(), extra.end());
    return home_.Run(args);
  }

  ReportHome home_;
  util::OsFileSystem fs_;
  std::string archive_;
};

TEST_F(ClusterCheck, EveryClusterCheckerOnTheFixture) {
  auto r = Check({"--only", only()});
  EXPECT_EQ(r.code, 1) << r.err;
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < r.out.size();) {
    auto end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    // A verdict line has a run of dots and ends in a bracket. Messages such as "FAIL leaf node on
    // host ..." lack that shape and are passed over.
    if (line.find(" [") != std::string::npos && line.ends_with("]") && line.find("....") != std::string::npos) {
      lines.push_back(line);
    }
    // Without a final newline `end` is npos: substr above clamps to the rest of the text, and npos
    // + 1 would wrap to 0 and start the loop again.
    pos = end == std::string::npos ? r.out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), kLines.size()) << r.out;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    EXPECT_NE(lines[i].find(" " + kLines[i].first + " "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("[" + kLines[i].second + "]")) << lines[i];
  }
  // The totals follow from kLines, 16 + 4 + 3 being its 23 entries, so a verdict changed there
  // changes this line too.
  EXPECT_EQ(r.err, "Some checks failed: 16 FAIL, 4 WARN, 3 PASS\n") << r.out;
}

TEST_F(ClusterCheck, OnlyOneCheckerAndJson) {
  auto one = Check({"--only", "leavesNotOnline"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.out.find("offlineAggregators"), std::string::npos) << one.out;
  // Dots pad the name to a fixed column: 15 letters, a space and 31 dots make 47, as do the 13
  // letters and 33 dots of queuedQueries below.
  EXPECT_NE(one.out.find("leavesNotOnline " + std::string(31, '.') + " [FAIL]\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("FAIL leaf node on host host-c and port 3307 is offline"), std::string::npos) << one.out;
  EXPECT_EQ(one.err, "Some checks failed: 1 FAIL\n");

  auto json = Check({"--only", "leavesNotOnline,offlineAggregators", "--json"});
  EXPECT_EQ(json.code, 1);
  std::vector<nlohmann::json> docs;
  for (std::size_t pos = 0; pos < json.out.size();) {
    // With --json each checker gives a document of its own, not an element of an array. Its
    // closing brace stands alone in the first column, so end + 2 takes in that brace and end + 3
    // steps over the newline after it.
    std::size_t end = json.out.find("\n}\n", pos);
    ASSERT_NE(end, std::string::npos) << json.out;
    docs.push_back(nlohmann::json::parse(json.out.substr(pos, end + 2 - pos)));
    pos = end + 3;
  }
  ASSERT_EQ(docs.size(), 2u) << json.out;
  EXPECT_EQ(docs[0]["checker"], "leavesNotOnline");
  EXPECT_EQ(docs[0]["status"], "Failure");
  EXPECT_EQ(docs[0]["results"][0]["message"], "leaf node on host host-c and port 3307 is offline");
  EXPECT_EQ(docs[1]["checker"], "offlineAggregators");
  EXPECT_EQ(docs[1]["status"], "Success");
}

TEST_F(ClusterCheck, SkippedCheckersShowTheirResultsOnlyWhenAsked) {
  testing::ReportBuilder b;
  // This host is the only one in the report, so the checker has nothing to judge; a skip alone
  // leaves the exit code at 0.
  b.Data("host-d", "dravinctlInfo", testing::DravinctlInfoData(""));
  ASSERT_TRUE(Write(b));
  const std::string skip = "Skipping check on host host-d because dravinctl is not installed";
  auto quiet = Check({"--only", "queuedQueries"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_NE(quiet.out.find("? queuedQueries " + std::string(33, '.') + " [SKIP]"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find(skip), std::string::npos) << quiet.out;
  auto shown = Check({"--only", "queuedQueries", "--show-skips"});
  EXPECT_NE(shown.out.find("SKIP " + skip), std::string::npos) << shown.out;
}

// A report is outside input: even one whose stored texts were never masked
// shows no credential, neither in a quoted processlist row nor in a
// replication source.
TEST_F(ClusterCheck, CredentialsInStoredTextsAreNotPrinted) {
  auto b = testing::ClusterReport();
  // This is a copy of the fixture's rows, so the longer list has to be put back with Data before
  // the archive is written.
  auto processlist = *b.hosts["host-a"]["informationSchemaProcesslist"].data;
  processlist[0]["rows"].push_back(
      {{"INFO", "BACKUP DATABASE db1 TO S3 'b/p' CREDENTIALS '{\"aws_secret_access_key\": \"wJalrXUtnFEMI\"}'"}});
  b.Data("host-a", "informationSchemaProcesslist", processlist);
  b.Data("host-a", "showReplicationStatus",
         nlohmann::ordered_json::array({testing::QueryRecord(
             testing::kMasterID, {{{"Role", "master"}, {"Database", "sec1"}, {"Connected", "yes"},
                                  {"Master_URI", "repl:hunter2@10.0.0.9:3306/db1"}}})}));
  ASSERT_TRUE(Write(b));
  for (std::vector<std::string> format : {std::vector<std::string>{"--json"}, std::vector<std::string>{}}) {
    format.insert(format.begin(), {"--only", "runningBackup,secondaryDatabases"});
    auto r = Check(format);
    SCOPED_TRACE(format.size());
    // These two show that both stored texts reached the output; without them the searches for the
    // secrets below would also pass if the rows were not printed at all.
    EXPECT_NE(r.out.find("sec1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CREDENTIALS"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wJalrXUtnFEMI"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  }
}
}  // namespace
}  // namespace rigkit::e2e::report
