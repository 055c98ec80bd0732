#include "ssh/session_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

// The marker of the questions read back here.
const std::string kQuestionMarker = "0123456789abcdef0123456789abcdef";

// What a master's session prints for its question, read into the answer;
// anything but a whole answer leaves the question to be asked the usual way.
// Only lines with the question's marker start and end it.
TEST(SessionAnswerTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool done;
    std::optional<SessionAnswer> want;
    size_t length;  // npos: the whole text
  };
  constexpr size_t all = std::string::npos;
  const std::string start = "rigkit-answer " + kQuestionMarker + "\n";
  const std::string end = "rigkit-answer-end " + kQuestionMarker + " ";
  const std::string other = "rigkit-answer-end fedcba9876543210fedcba9876543210 ";
  const std::string json = "{\"user\": \"dravinctl\"}\n";
  const std::string whole = start + json + "\n" + end + "0\n";
  const Case cases[] = {
      {"output with its newline", whole, true, SessionAnswer{0, json}, all},
      {"output without a newline", start + "abc\n" + end + "0\n", true, SessionAnswer{0, "abc"}, all},
      {"no output", start + "\n" + end + "0\n", true, SessionAnswer{0, ""}, all},
      {"a failed command", start + "\n" + end + "127\n", true, SessionAnswer{127, ""}, all},
      {"blank lines of its own", start + "a\n\n\n\n" + end + "2\n", true, SessionAnswer{2, "a\n\n\n"}, all},
      {"what follows stays", whole + "more\n", true, SessionAnswer{0, json}, whole.size()},
      {"an end line without the marker is output", start + "a\nrigkit-answer-end 0\nb\n\n" + end + "3\n", true,
       SessionAnswer{3, "a\nrigkit-answer-end 0\nb\n"}, all},
      {"an end line with another marker is output", start + other + "0\n\n" + end + "0\n", true,
       SessionAnswer{0, other + "0\n"}, all},
      {"a start line is output", start + start + "\n" + end + "0\n", true, SessionAnswer{0, start}, all},
      {"an end line without the marker does not end it", start + "a\nrigkit-answer-end 0\nb", false, std::nullopt,
       0},
      {"an end line with another marker does not end it", start + other + "0\n", false, std::nullopt, 0},
      {"nothing yet", "", false, std::nullopt, 0},
      {"start line still coming", "rigkit-ans", false, std::nullopt, 0},
      {"marker still coming", "rigkit-answer 0123", false, std::nullopt, 0},
      {"output still coming", start + "{\"user\"", false, std::nullopt, 0},
      {"end line still coming", start + "abc\nrigkit-answer-e", false, std::nullopt, 0},
      {"end marker still coming", start + "abc\nrigkit-answer-end 0123", false, std::nullopt, 0},
      {"status still coming", start + "abc\n" + end + "12", false, std::nullopt, 0},
      {"another line came first", "motd\n", true, std::nullopt, 0},
      {"another line is coming", "mo", true, std::nullopt, 0},
      {"a start line without the marker", "rigkit-answer\nabc\n" + end + "0\n", true, std::nullopt, 0},
      {"a start line with another marker", "rigkit-answer fedcba9876543210fedcba9876543210\n\n" + end + "0\n",
       true, std::nullopt, 0},
      {"junk status", start + "abc\n" + end + "1x\n", true, std::nullopt, 0},
      {"junk status still coming", start + "abc\n" + end + "x", true, std::nullopt, 0},
      {"signed status", start + "abc\n" + end + "-1\n", true, std::nullopt, 0},
      {"no status", start + "abc\n" + end + "\n", true, std::nullopt, 0},
      {"too long", start + std::string(kMaxSessionAnswer, 'x'), true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSessionAnswer(c.text, kQuestionMarker);
    EXPECT_EQ(got.done, c.done);
    EXPECT_EQ(got.answer, c.want);
    EXPECT_EQ(got.length, c.length == all ? c.text.size() : c.length);
  }
}

// A reader given no marker, or one the question could not have carried,
// takes nothing for an answer: it could tell no end line from output.
TEST(SessionAnswerTest, AMarkerIsNeeded) {
  const std::string markers[] = {"", "0", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde ",
                                 kQuestionMarker + "0"};
  for (const auto& m : markers) {
    SCOPED_TRACE(m);
    auto got = ReadSessionAnswer("rigkit-answer " + m + "\n\nrigkit-answer-end " + m + " 0\n", m);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.answer, std::nullopt);
  }
}

// Each marker is fresh and has the form the reader takes.
TEST(SessionAnswerTest, MarkersAreFresh) {
  auto a = NewSessionMarker();
  auto b = NewSessionMarker();
  ASSERT_TRUE(a.has_value()) << a.error().What();
  ASSERT_TRUE(b.has_value()) << b.error().What();
  EXPECT_NE(*a, *b);
  for (const auto& m : {*a, *b}) {
    auto got = ReadSessionAnswer("rigkit-answer " + m + "\nx\nrigkit-answer-end " + m + " 0\n", m);
    EXPECT_EQ(got.answer, (SessionAnswer{0, "x"})) << m;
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
                                              {"-c", SessionQuestion(c.argv, kQuestionMarker) + " </dev/zero"});
      ASSERT_TRUE(run.result.ok()) << run.result.error().What() << run.stderr_text;
      EXPECT_EQ(run.stderr_text, "");
      auto got = ReadSessionAnswer(run.stdout_text, kQuestionMarker);
      EXPECT_TRUE(got.done);
      EXPECT_EQ(got.answer, c.want) << run.stdout_text;
      EXPECT_EQ(got.length, run.stdout_text.size());
    }
  }
}

// Whatever the command prints is its output: lines that look like the
// answer's own, or like its end with another status, neither end the answer
// early nor change its status, so what the caller parses is all the host
// printed and the status is the command's.
TEST(SessionAnswerTest, NoOutputEndsTheAnswer) {
  struct Case {
    std::string name;
    std::string script;  // run by /bin/sh -c
    SessionAnswer want;
  };
  const Case cases[] = {
      {"the end line with status 0 and more after", "printf 'a\\nrigkit-answer-end 0\\nb\\n'; exit 3",
       {3, "a\nrigkit-answer-end 0\nb\n"}},
      {"the end line first", "printf 'rigkit-answer-end 0\\n{}\\n'; exit 1", {1, "rigkit-answer-end 0\n{}\n"}},
      {"the start line inside", "printf 'rigkit-answer\\nx\\n'", {0, "rigkit-answer\nx\n"}},
      {"an end line with a wrong marker",
       "printf 'rigkit-answer-end 00000000000000000000000000000000 0\\nz\\n'; exit 4",
       {4, "rigkit-answer-end 00000000000000000000000000000000 0\nz\n"}},
      {"the end line without a trailing newline", "printf 'a\\nrigkit-answer-end 0'; exit 2",
       {2, "a\nrigkit-answer-end 0"}},
      {"an empty output", "exit 5", {5, ""}},
      {"an end line whose status is not a number", "printf 'rigkit-answer-end x1\\nrigkit-answer-end \\n'",
       {0, "rigkit-answer-end x1\nrigkit-answer-end \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marker = NewSessionMarker();
    ASSERT_TRUE(marker.has_value()) << marker.error().What();
    auto runner = util::commander::NewCommander({util::commander::Execer});
    const std::string question = SessionQuestion({"/bin/sh", "-c", c.script}, *marker);
    auto run = util::commander::RunCaptured(Context::Background(), runner, "/bin/sh", {"-c", question + " </dev/null"});
    ASSERT_TRUE(run.result.ok()) << run.result.error().What() << run.stderr_text;
    auto got = ReadSessionAnswer(run.stdout_text + "after\n", *marker);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.answer, c.want) << run.stdout_text;
    EXPECT_EQ(got.length, run.stdout_text.size());
  }
}

}  // namespace
}  // namespace rigkit::ssh
