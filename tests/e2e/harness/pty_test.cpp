// The scripted terminal runs a program as an operator's shell would: the
// terminal is its controlling terminal and all three standard streams.
#include "support/pty.h"

#include <gtest/gtest.h>

namespace rigkit::testing {
namespace {

TEST(PtyProgram, AnswersQuestionsOnTheControllingTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  const char* script =
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo streams are terminals; "
      "printf 'Name: ' >/dev/tty; read -r name; echo \"hello $name from $GREETING\"; "
      "echo 'to stderr' >&2; exit 3";
  auto st = pty.Start("/bin/sh", {"-c", script}, {{"GREETING", "the test"}});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_NE(pty.ReadUntil("Name: ").find("streams are terminals\nName: "), std::string::npos) << pty.Seen();
  pty.Type("ops\n");
  EXPECT_EQ(pty.Wait(), 3);
  // The typed answer is echoed as a terminal does, then the program's lines.
  EXPECT_EQ(pty.Seen(), "streams are terminals\nName: ops\nhello ops from the test\nto stderr\n");
}

TEST(PtyProgram, ReportsSignalsAndMissingPrograms) {
  {
    Pty pty;
    ASSERT_TRUE(pty.Start("/bin/sh", {"-c", "kill -TERM $$"}));
    EXPECT_EQ(pty.Wait(), 128 + 15);
  }
  {
    Pty pty;
    ASSERT_TRUE(pty.Start("/nonexistent/program", {}));
    EXPECT_EQ(pty.Wait(), 127);
  }
}

}  // namespace
}  // namespace rigkit::testing
