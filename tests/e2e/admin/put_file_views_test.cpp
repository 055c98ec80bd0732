// put-file of the built dravin-admin to three hosts whose sshd runs in a view
// of its own with an empty tmpfs at /srv: each copy lands in its host alone,
// so a file present on one host, or a copy failing on one, differs from host
// to host as it would between machines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/admin/lab_suite.h"
#include "support/text_match.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

class PutFileViews : public LabSuite<3> {
 protected:
  // The suite's lab, with views in place of plain hosts.
  static void SetUpTestSuite() {
    auto lab = AdminLab::Create(3, testing::PackageView{.tmpfs = {"/srv"}});
    if (!lab) {
      setupError_ = lab.error().What();
      return;
    }
    lab_ = lab->release();
  }
  void SetUp() override {
    LabSuite<3>::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/rigkit-putfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    source_ = dir_ + "/source.txt";
    Write("payload\n");
    // A path of each test's own under the hosts' /srv.
    target_ = "/srv/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/x/file";
    ASSERT_FALSE(std::filesystem::exists(target_)) << "the machine's own " << target_;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& text) { std::ofstream(source_, std::ios::trunc) << text; }
  testing::ProcessResult PutFile(std::vector<std::string> extra) {
    std::vector<std::string> args{"put-file", "-s", source_, "-t", target_, "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    return lab_->Admin(args);
  }
  // What host i holds at `path` ("" when it holds nothing there).
  std::string On(size_t i, const std::string& path) {
    auto out = lab_->RunOn(i, "cat " + path + " 2>/dev/null || true");
    EXPECT_TRUE(out) << out.error().What();
    return out ? *out : "";
  }
  std::string Host(size_t i) const { return "\"" + lab_->Hostname(i) + "\""; }

  std::string dir_, source_, target_;
};

TEST_F(PutFileViews, CopiesToEveryHostThenRefusesOrOverwritesExistingFiles) {
  auto r = PutFile({"--all"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_HAS(r.out, "✓ Successfully copied to " + Host(i));
    EXPECT_EQ(On(i, target_), "payload\n") << i;
    auto mode = lab_->RunOn(i, "stat -c %a " + std::filesystem::path(target_).parent_path().string());
    ASSERT_TRUE(mode) << mode.error().What();
    EXPECT_EQ(*mode, "755\n") << i;
  }
  EXPECT_HAS(r.out, "✓ Done! Successfully copied the file to 3 host(s)");
  EXPECT_FALSE(std::filesystem::exists(target_));

  // Without the file on host 2, only hosts 1 and 3 are refused.
  ASSERT_TRUE(lab_->RunOn(1, "rm " + target_));
  Write("second\n");
  r = PutFile({"--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "The file exists on the following hosts:\n  · " + lab_->Hostname(0) + "\n  · " +
                        lab_->Hostname(2) + "\n");
  EXPECT_HAS(r.err, "If you would like to rewrite the file on these hosts: rerun put-file command with --force flag");
  EXPECT_EQ(On(0, target_), "payload\n");
  EXPECT_EQ(On(1, target_), "");

  r = PutFile({"--all", "--force", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(On(i, target_), "second\n") << i;
}

TEST_F(PutFileViews, AHostDownIsRefusedUnlessForced) {
  ASSERT_TRUE(lab_->Ssh(1).Stop());
  auto r = PutFile({"--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "The following hosts are unavailable:\n  · " + lab_->Hostname(1) + "\n");
  EXPECT_HAS(r.err, "If you would like to ignore unavailable hosts and continue: rerun put-file command with --force flag");
  EXPECT_EQ(On(0, target_), "");

  r = PutFile({"--all", "--force"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✓ Done! Successfully copied the file to 2 host(s)");
  EXPECT_EQ(On(0, target_), "payload\n");
  EXPECT_EQ(On(2, target_), "payload\n");
}

TEST_F(PutFileViews, ACopyFailingOnOneHostIsCounted) {
  // On host 3 the target's grandparent exists but may not be written.
  const std::string blocked = std::filesystem::path(target_).parent_path().parent_path().string();
  ASSERT_TRUE(lab_->RunOn(2, "mkdir -p " + blocked + " && chmod 0555 " + blocked));
  auto r = PutFile({"--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "✓ Successfully copied to " + Host(0));
  EXPECT_HAS(r.out, "✓ Successfully copied to " + Host(1));
  EXPECT_HAS(r.out, "✘ Failed on host " + Host(2) + " with error \"");
  EXPECT_EQ(r.err, "Failed to copy the file to 1 out of 3 host(s)\n");
  EXPECT_EQ(On(1, target_), "payload\n");
  EXPECT_EQ(On(2, target_), "");
}

}  // namespace
}  // namespace rigkit::e2e::admin
