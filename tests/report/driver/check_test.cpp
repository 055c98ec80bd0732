#include "report/driver/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "io/manager.h"
#include "io/streams.h"
#include "report/checkers/catalogue.h"
#include "report/checkers/collection_errors.h"
#include "report/schema/registry.h"
#include "report/schema/report_reader.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::driver {
namespace {

TEST(CheckDriverTest, ResultLineFillsToColumnFortySix) {
  EXPECT_EQ(ResultLine("diskUsage", check::Status::Success), "diskUsage " + std::string(37, '.') + " [PASS]");
  std::string long46(46, 'a');
  EXPECT_EQ(ResultLine(long46, check::Status::Failure), long46 + "  [FAIL]");
  EXPECT_EQ(ResultLine(long46 + "bc", check::Status::Skip), long46 + "bc  [SKIP]");
  EXPECT_EQ(ResultLine("x", check::Status::FromInt(42)), "x " + std::string(45, '.') + " [????]");
}

TEST(CheckDriverTest, StatsListTheMostSevereFirstAndKeepSharedTagsApart) {
  EXPECT_EQ(FormatStatsMap({{check::Status::Failure, 1}, {check::Status::Error, 1}}), "1 FAIL, 1 FAIL");
  EXPECT_EQ(FormatStatsMap({{check::Status::Success, 3},
                            {check::Status::Warning, 2},
                            {check::Status::Error, 1},
                            {check::Status::Skip, 1}}),
            "1 FAIL, 2 WARN, 3 PASS, 1 SKIP");
}

// A report of two hosts and a check run over checkers of the test's own.
class CheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing::ReportBuilder().Collector("h1", "df", {}).Collector("h2", "df", {});
    auto dir = b.Unpack(fs_, "/report");
    ASSERT_TRUE(dir) << dir.error().What();
    auto r = schema::NewReportReader(fs_, *dir);
    ASSERT_TRUE(r) << r.error().What();
    reader_ = std::move(*r);
    io_ = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""), out_, log_);
    env_.Io = io_.get();
  }

  void Add(const std::string& id, std::vector<check::Result> results) {
    checkers::Register(index_, {id, "test checker", false, [results](schema::ReportReader&) { return results; }});
  }

  rigkit::Status Run(bool showSkips = false) {
    auto registry = checkers::Registry(index_);
    return Check(env_, *registry, index_, *reader_, showSkips);
  }

  util::MemFileSystem fs_;
  std::unique_ptr<schema::ReportReader> reader_;
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io_;
  Env env_;
  checkers::Index index_;
};

TEST_F(CheckRun, LinesByStatusAndSkipsShownOnlyWhenAsked) {
  Add("allSkipped", {{check::Status::SkipHost, "skip h1"}, {check::Status::SkipHost, "skip h2"}});
  Add("emptyOne", {});
  Add("warnsOnly", {{check::Status::Warning, "watch out"}, {check::Status::Note, "a note"}});
  ASSERT_TRUE(Run());
  std::string out = out_->Contents();
  EXPECT_NE(out.find("? allSkipped " + std::string(36, '.') + " [SKIP]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("skip h1"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ emptyOne " + std::string(38, '.') + " [PASS]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✘ warnsOnly " + std::string(37, '.') + " [WARN]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN watch out"), std::string::npos) << out;

  out_->Clear();
  ASSERT_TRUE(Run(true));
  EXPECT_NE(out_->Contents().find("skip h1"), std::string::npos) << out_->Contents();
}

TEST_F(CheckRun, FailureAndErrorFailTheRunAfterEveryChecker) {
  Add("aFails", {{check::Status::Failure, "bad"}});
  Add("bErrs", {{check::Status::Error, "worse"}});
  Add("cPasses", {{check::Status::Success, "fine"}});
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "Some checks failed: 1 FAIL, 1 FAIL, 1 PASS");
  EXPECT_NE(out_->Contents().find("cPasses"), std::string::npos);
}

// Checkers run side by side; their lines keep the sorted order however long
// each takes, and a checker's exception still ends the run in the caller.
TEST_F(CheckRun, SlowCheckersKeepTheirPlaceAndExceptionsReachTheCaller) {
  checkers::Register(index_, {"aSlow", "test checker", false, [](schema::ReportReader&) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                return std::vector<check::Result>{{check::Status::Warning, "slow"}};
                              }});
  Add("bQuick", {{check::Status::Success, "quick"}});
  Add("cQuick", {{check::Status::Note, "quick too"}});
  ASSERT_TRUE(Run());
  std::string out = out_->Contents();
  std::size_t a = out.find("aSlow "), b = out.find("bQuick "), c = out.find("cQuick ");
  ASSERT_NE(a, std::string::npos) << out;
  EXPECT_LT(a, b) << out;
  EXPECT_LT(b, c) << out;

  out_->Clear();
  checkers::Register(index_, {"bQuick", "test checker", false, [](schema::ReportReader&) -> std::vector<check::Result> {
                                throw std::runtime_error("boom");
                              }});
  EXPECT_THROW((void)Run(), std::runtime_error);
  EXPECT_NE(out_->Contents().find("aSlow "), std::string::npos) << out_->Contents();
  EXPECT_EQ(out_->Contents().find("bQuick "), std::string::npos) << out_->Contents();
}

TEST_F(CheckRun, MessagesAreMaskedInBothFormats) {
  Add("leaky", {{check::Status::Warning, "ran mysql --password hunter2 on h1"}});
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_->Contents().find("hunter2"), std::string::npos) << out_->Contents();
  out_->Clear();
  io_->SetFormat(io::output::Format::JSON);
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_->Contents().find("hunter2"), std::string::npos) << out_->Contents();
}

TEST_F(CheckRun, JsonPrintsOneDocumentPerCheckerAndNoLines) {
  io_->SetFormat(io::output::Format::JSON);
  Add("first", {{check::Status::Note, "n"}});
  Add("second", {});
  ASSERT_TRUE(Run());
  std::string out = out_->Contents();
  EXPECT_EQ(out.find("[PASS]"), std::string::npos) << out;
  std::vector<nlohmann::json> docs;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find("\n}\n", pos);
    ASSERT_NE(end, std::string::npos) << out;
    docs.push_back(nlohmann::json::parse(out.substr(pos, end + 2 - pos)));
    pos = end + 3;
  }
  ASSERT_EQ(docs.size(), 2u) << out;
  if (docs[0]["checker"] != "first") std::swap(docs[0], docs[1]);
  EXPECT_EQ(docs[0]["checker"], "first");
  EXPECT_EQ(docs[0]["results"].size(), 1u);
  EXPECT_EQ(docs[1]["checker"], "second");
  EXPECT_EQ(docs[1]["status"], "Success");
}

TEST(CollectionErrorsCheckerTest, FailedHostGetsAFailureAndTheIndentedError) {
  util::MemFileSystem fs;
  auto b = testing::FiveHostReport();
  b.File("host-e", "collectionErrors", "error", std::string("first line\n\nthird line"));
  b.Collector("host-c", "collectionErrors", {});
  auto dir = b.Unpack(fs, "/report");
  ASSERT_TRUE(dir) << dir.error().What();
  auto r = schema::NewReportReader(fs, *dir);
  ASSERT_TRUE(r) << r.error().What();
  auto results = checkers::CollectionErrorsChecker().Check(**r);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (check::Result{check::Status::Failure, "Collection failure on host host-e"}));
  EXPECT_EQ(results[1], (check::Result{check::Status::Note, "Error message:\n\tfirst line\n\t\n\tthird line"}));

  auto noErrorFile = testing::FiveHostReport();
  noErrorFile.Collector("host-e", "collectionErrors", {.files = {{.path = "other", .body = "x"}}});
  auto dir2 = noErrorFile.Unpack(fs, "/report2");
  ASSERT_TRUE(dir2);
  auto r2 = schema::NewReportReader(fs, *dir2);
  ASSERT_TRUE(r2);
  auto warned = checkers::CollectionErrorsChecker().Check(**r2);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Status, check::Status::Warning);
  EXPECT_EQ(warned[0].Msg.rfind("Failed to read report for host host-e: missing file 'error'", 0), 0u)
      << warned[0].Msg;
}

}  // namespace
}  // namespace rigkit::report::driver
