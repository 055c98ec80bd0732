#include "util/commander/logger.h"

#include <gtest/gtest.h>


#include "util/commander/exec_cmd.h"

namespace rigkit::util::commander {
namespace {

struct Lines {
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

TEST(LoggerTest, LogsStartAndEndOfASuccessfulRun) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ASSERT_TRUE(c(Context::Background(), "/bin/echo", {"a b", "x=1"})->Run().ok());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "Running command `/bin/echo 'a b' x=1`");
  const std::string prefix = "Command `/bin/echo 'a b' x=1` took ";
  ASSERT_TRUE(log.lines[1].starts_with(prefix)) << log.lines[1];
  std::string d = log.lines[1].substr(prefix.size());
  EXPECT_TRUE(d.ends_with("s") && d.find_first_not_of("0123456789.") > 0) << d;
}

TEST(LoggerTest, LogsExitCodeOfAFailure) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ExitResult r = c(Context::Background(), "/bin/sh", {"-c", "exit 3"})->Run();
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("Command `/bin/sh -c 'exit 3'` failed with exit code 3 in ")) << log.lines[1];
}

TEST(LoggerTest, StartFailureLogsOnlyTheRunningLine) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ExitResult r = c(Context::Background(), "rigkit-no-such-program", {})->Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.error().What().starts_with("failed to start command: `rigkit-no-such-program`"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Running command `rigkit-no-such-program`"}));
}

}  // namespace
}  // namespace rigkit::util::commander
