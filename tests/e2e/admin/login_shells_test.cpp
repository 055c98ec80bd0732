// list-nodes, query and put-file of the built dravin-admin against hosts
// whose login user has a shell of another syntax than sh's: tcsh on the
// first host, fish on the second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/admin/admin_lab.h"
#include "support/text_match.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Checks that commands and their arguments pass through the login shells unchanged, judged by what
// comes out on the far side: the table printed, the arguments dravinctl recorded, the file on
// disk. One two-host lab is made for the suite and held in a static pointer; before each test it
// is renewed and given a master on the first host and a leaf on the second, whose IDs land in ids_
// in that order. A lab that could not be made leaves its error in setupError_, and SetUp fails on
// it before lab_ is used.
class AdminLoginShells : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setupError_.clear();
    auto lab = AdminLab::CreateWithHostOptions(
        2, {{0, {.own_home = true, .login_shell = "/usr/bin/tcsh"}}, {1, {.own_home = true, .login_shell = "/usr/bin/fish"}}});
    if (!lab) {
      setupError_ = lab.error().What();
      return;
    }
    lab_ = lab->release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    auto renewed = lab_->Renew();
    ASSERT_TRUE(renewed) << renewed.error().What();
    auto ids = lab_->Reset({{.host = 0, .role = "Master"}, {.host = 1, .role = "Leaf", .group = 1}});
    ASSERT_TRUE(ids) << ids.error().What();
    ids_ = *ids;
  }

  static inline AdminLab* lab_ = nullptr;
  static inline std::string setupError_;
  std::vector<std::string> ids_;
};

TEST_F(AdminLoginShells, ListNodes) {
  auto r = lab_->Admin({"list-nodes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "Failed to list nodes")) << r.out;
  for (const auto& id : ids_) EXPECT_TRUE(Has(r.out, "| " + id.substr(0, 10) + " |")) << r.out;
}

// A statement over several lines with a quote and a backslash reaches the
// master's dravinctl as it was written.
TEST_F(AdminLoginShells, QueryWithAQuoteABackslashAndANewline) {
  // After C++ escaping the statement holds a doubled single quote, two backslashes in a row, a
  // real newline and, inside backquotes, an exclamation mark.
  const std::string sql = "SELECT 'it''s',\n  'a\\\\b' AS `x!y`";
  ASSERT_TRUE(lab_->World().AddSqlAnswer({.statement = sql, .columns = {"x!y"}, .rows = {{{"x!y", "7"}}}}));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lab_->Hostname(i));
    auto r = lab_->Admin({"query", "--dravin-id", ids_[i], "--sql", sql, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "| 7 ")) << r.out;
  }
  size_t seen = 0;
  // Arguments are compared one by one, since joined text would not show where one ends. The two
  // runs must together leave two calls with --sql followed by the exact statement.
  for (const auto& call : lab_->RawCalls()) {
    for (size_t i = 0; i + 1 < call.args.size(); ++i) seen += call.args[i] == "--sql" && call.args[i + 1] == sql;
  }
  std::string calls;
  for (const auto& c : lab_->Calls()) calls += c + "\n";
  EXPECT_EQ(seen, 2u) << calls;
}

TEST_F(AdminLoginShells, PutFileToBothHosts) {
  // Writable by the hosts' login user, which the copies run as.
  const std::string dir = "/tmp/rigkit-shells-" + std::to_string(::getpid());
  // A directory left by an earlier process with the same ID could already hold the target, and the
  // first put-file would then be refused.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const std::string source = dir + "/source.txt";
  std::ofstream(source) << "payload\n";
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lab_->Hostname(i));
    // The target's parent directories do not exist yet, so the first run has to make them too,
    // under names with a space, a quote and an exclamation mark.
    const std::string target = dir + "/host " + std::to_string(i) + "/it's a!b/file";
    auto r = lab_->Admin({"put-file", "--host", lab_->Hostname(i), "-s", source, "-t", target, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "payload\n");
    // The same command again must be refused: the target now exists, and --yes does not stand for
    // leave to overwrite.
    r = lab_->Admin({"put-file", "--host", lab_->Hostname(i), "-s", source, "-t", target, "--yes"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "The file exists on the following hosts:")) << r.out << r.err;
  }
}

}  // namespace
}  // namespace rigkit::e2e::admin
