#include "report/driver/collect_distributed.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace rigkit::report::driver {
namespace {

const Status kExit1 = Fail(Error("exit status 1"));

// What the batched check of the private cache directory answers, as the
// host's terminal delivers it ("\r\n" line ends), and how it is read.
TEST(CacheDirAnswerTest, EachStepThatStopsTheCheckIsToldApart) {
  using Step = CacheDirAnswer::Step;
  struct Case {
    const char* name;
    std::string out;
    Status result;
    Step stopped;
    std::string failureHas;  // "" when no failure is expected
    std::string sum;         // the checksum read, or a part of its failure
  };
  const std::string hash(64, 'a');
  const std::vector<Case> cases{
      {"the copy matches", "\0\0directory:1003\0\0"s + hash + "  /c/copy\r\n", Ok(), Step::None, "", hash},
      {"no copy yet", "\0\0directory:1003\0\0sha256sum: /c/copy: No such file or directory\r\n"s, kExit1, Step::None,
       "", "No such file"},
      {"mkdir fails", "mkdir: cannot create directory '/c': Permission denied\r\n", kExit1, Step::Mkdir,
       "Permission denied", ""},
      {"stat fails", "\0stat: cannot statx '/c': No such file\r\n"s, kExit1, Step::Stat, "cannot statx", ""},
      {"another owner", "\0\0directory:0\0"s, Ok(), Step::Stat, "", ""},
      {"a link", "\0\0symbolic link:1003\0"s, Ok(), Step::Stat, "", ""},
      {"an id that only begins alike", "\0\0directory:10030\0"s, Ok(), Step::Stat, "", ""},
      {"chmod fails", "\0\0directory:1003\0chmod: changing permissions: Operation not permitted\r\n"s, kExit1,
       Step::Chmod, "Operation not permitted", ""},
      {"no answer at all", "", Ok(), Step::Mkdir, "unexpected answer", ""},
      {"more parts than the script writes", "\0\0directory:1003\0\0x\0y"s, Ok(), Step::Unknown, "unexpected answer",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDirAnswer a = ReadCacheDirAnswer(c.out, c.result, "1003");
    EXPECT_EQ(a.Stopped, c.stopped);
    if (c.failureHas.empty()) {
      EXPECT_TRUE(a.Failure.has_value()) << a.Failure.error().What();
    } else {
      ASSERT_FALSE(a.Failure.has_value());
      EXPECT_NE(a.Failure.error().What().find(c.failureHas), std::string::npos) << a.Failure.error().What();
    }
    if (c.stopped != Step::None) continue;
    EXPECT_EQ(a.StatAnswer, "directory:1003");
    if (c.result) {
      ASSERT_TRUE(a.Sum.has_value()) << a.Sum.error().What();
      EXPECT_EQ(*a.Sum, c.sum);
    } else {
      ASSERT_FALSE(a.Sum.has_value());
      EXPECT_NE(a.Sum.error().What().find(c.sum), std::string::npos) << a.Sum.error().What();
    }
  }
}

TEST(RunDirAndUserTest, TheValuesAreKeptWholeAndAnUnsetTmpDirIsTmp) {
  struct Case {
    const char* name;
    std::string out;
    Status result;
    std::string runDir;  // "" when making it is expected to fail
    std::string tmpDir;
    std::string uid;  // "" when the id is expected to fail
  };
  const std::vector<Case> cases{
      {"set, with a blank", "/srv/tmp of host 2/tmp.x\0/srv/tmp of host 2\0" "1003\r\n"s, Ok(),
       "/srv/tmp of host 2/tmp.x", "/srv/tmp of host 2", "1003"},
      {"unset", "/tmp/tmp.x\0\0" "1003\r\n"s, Ok(), "/tmp/tmp.x", "/tmp", "1003"},
      {"id fails", "/t/tmp.x\0/t\0id: cannot find name\r\n"s, kExit1, "/t/tmp.x", "/t", ""},
      {"mktemp fails", "mktemp: failed to create directory: No space left\r\n", kExit1, "", "/tmp", ""},
      {"the shell did not run", "sh: not found\r\n", Fail(Error("exit status 127")), "", "/tmp", ""},
      {"no id", "/t/tmp.x\0/t\0"s, Ok(), "/t/tmp.x", "/t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunDirAndUser got = ReadRunDirAndUser(c.out, c.result);
    if (c.runDir.empty()) {
      EXPECT_FALSE(got.RunDir.has_value());
    } else {
      ASSERT_TRUE(got.RunDir.has_value()) << got.RunDir.error().What();
      EXPECT_EQ(*got.RunDir, c.runDir);
    }
    EXPECT_EQ(got.TmpDir, c.tmpDir);
    if (c.uid.empty()) {
      EXPECT_FALSE(got.Uid.has_value());
    } else {
      ASSERT_TRUE(got.Uid.has_value()) << got.Uid.error().What();
      EXPECT_EQ(*got.Uid, c.uid);
    }
  }
  // What mktemp said is kept in its failure.
  auto failed = ReadRunDirAndUser("mktemp: failed to create directory: No space left\r\n", kExit1);
  ASSERT_FALSE(failed.RunDir.has_value());
  EXPECT_NE(failed.RunDir.error().What().find("No space left"), std::string::npos) << failed.RunDir.error().What();
}

}  // namespace
}  // namespace rigkit::report::driver
