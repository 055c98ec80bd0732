// A command the master's own session runs after it said who the login user
// is, so that a question every run asks of a host (what dravinctl says of
// itself) costs no ssh process of its own. The session prints a start line,
// the command's output and an end line with its exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rigkit::ssh {

inline constexpr std::string_view kSessionAnswerStart = "rigkit-answer";
inline constexpr std::string_view kSessionAnswerEnd = "rigkit-answer-end";
// An answer longer than this is taken for junk.
inline constexpr std::size_t kMaxSessionAnswer = 1024 * 1024;

struct SessionAnswer {
  int status = 0;      // the command's exit status
  std::string output;  // its standard output, as it printed it
  bool operator==(const SessionAnswer&) const = default;
};

struct SessionAnswerRead {
  // False while the text may still become an answer once more output comes.
  bool done = false;
  // When done: the answer, or none when the text is not one.
  std::optional<SessionAnswer> answer;
  // When done and the text began with a whole answer: its length.
  std::size_t length = 0;
};

// The shell text that runs `argv` (quoted word by word) in a POSIX shell of
// its own, whatever the login shell's syntax, with no input and its errors
// discarded (a failed answer is asked again the usual way, which reports
// them), and prints it as ReadSessionAnswer reads it.
std::string SessionQuestion(const std::vector<std::string>& argv);

// Reads the session's output from where the answer is due.
SessionAnswerRead ReadSessionAnswer(std::string_view text);

}  // namespace rigkit::ssh
