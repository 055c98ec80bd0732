#include "ssh/session_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

// What a master's session prints for its question, read into the answer;
// anything but a whole answer leaves the question to be asked the usual way.
TEST(SessionAnswerTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool done;
    std::optional<SessionAnswer> want;
    size_t length;  // npos: the whole text
  };
  constexpr size_t all = std::string::npos;
  const std::string json = "{\"user\": \"dravinctl\"}\n";
  const std::string whole = "rigkit-answer\n" + json + "\nrigkit-answer-end 0\n";
  const Case cases[] = {
      {"output with its newline", whole, true, SessionAnswer{0, json}, all},
      {"output without a newline", "rigkit-answer\nabc\nrigkit-answer-end 0\n", true, SessionAnswer{0, "abc"}, all},
      {"no output", "rigkit-answer\n\nrigkit-answer-end 0\n", true, SessionAnswer{0, ""}, all},
      {"a failed command", "rigkit-answer\n\nrigkit-answer-end 127\n", true, SessionAnswer{127, ""}, all},
      {"blank lines of its own", "rigkit-answer\na\n\n\n\nrigkit-answer-end 2\n", true,
       SessionAnswer{2, "a\n\n\n"}, all},
      {"what follows stays", whole + "more\n", true, SessionAnswer{0, json}, whole.size()},
      {"nothing yet", "", false, std::nullopt, 0},
      {"start line still coming", "rigkit-ans", false, std::nullopt, 0},
      {"output still coming", "rigkit-answer\n{\"user\"", false, std::nullopt, 0},
      {"end line still coming", "rigkit-answer\nabc\nrigkit-answer-e", false, std::nullopt, 0},
      {"status still coming", "rigkit-answer\nabc\nrigkit-answer-end 12", false, std::nullopt, 0},
      {"another line came first", "motd\n", true, std::nullopt, 0},
      {"another line is coming", "mo", true, std::nullopt, 0},
      {"junk status", "rigkit-answer\nabc\nrigkit-answer-end 1x\n", true, std::nullopt, 0},
      {"junk status still coming", "rigkit-answer\nabc\nrigkit-answer-end x", true, std::nullopt, 0},
      {"signed status", "rigkit-answer\nabc\nrigkit-answer-end -1\n", true, std::nullopt, 0},
      {"no status", "rigkit-answer\nabc\nrigkit-answer-end \n", true, std::nullopt, 0},
      {"too long", "rigkit-answer\n" + std::string(kMaxSessionAnswer, 'x'), true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSessionAnswer(c.text);
    EXPECT_EQ(got.done, c.done);
    EXPECT_EQ(got.answer, c.want);
    EXPECT_EQ(got.length, c.length == all ? c.text.size() : c.length);
  }
}

// The question's text, run by each login shell as sshd has it run, prints
// what the reader reads back: the command's words arrive as they were
// given, its output and status whole, and it gets no input (the session's
// own input holds the connection and never ends).
TEST(SessionAnswerTest, TheQuestionRunsInAShellAndReadsBack) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    SessionAnswer want;
  };
  const Case cases[] = {
      {"words with quotes, blanks and expansions",
       {"printf", "%s|", "it's", "a b", "$HOME", "`id`", "line\nbreak"},
       {0, "it's|a b|$HOME|`id`|line\nbreak|"}},
      {"a status and no newline", {"/bin/sh", "-c", "printf x; exit 3"}, {3, "x"}},
      {"errors are not output", {"/bin/sh", "-c", "echo out; echo err >&2"}, {0, "out\n"}},
      {"no input", {"cat"}, {0, ""}},
      {"a missing program", {"/nonexistent/dravinctl", "env"}, {127, ""}},
      {"a path with what csh and fish read in quotes",
       {"printf", "%s|", "/opt/it!s/dravinctl", "back\\slash", "\\'"},
       {0, "/opt/it!s/dravinctl|back\\slash|\\'|"}},
  };
  const char* shells[] = {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/tcsh", "/usr/bin/fish"};
  for (const char* shell : shells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      auto runner = util::commander::NewCommander({util::commander::Execer});
      // Input that never ends, as the session's.
      auto run = util::commander::RunCaptured(Context::Background(), runner, shell,
                                              {"-c", SessionQuestion(c.argv) + " </dev/zero"});
      ASSERT_TRUE(run.result.ok()) << run.result.error().What() << run.stderr_text;
      EXPECT_EQ(run.stderr_text, "");
      auto got = ReadSessionAnswer(run.stdout_text);
      EXPECT_TRUE(got.done);
      EXPECT_EQ(got.answer, c.want) << run.stdout_text;
      EXPECT_EQ(got.length, run.stdout_text.size());
    }
  }
}

}  // namespace
}  // namespace rigkit::ssh
