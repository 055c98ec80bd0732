// A command the master's own session runs after it said who the login user
// is, so that a question every run asks of a host (what dravinctl says of
// itself) costs no ssh process of its own. The session prints a start line,
// the command's output and an end line with its exit status; both lines
// carry a marker drawn afresh for each question, so that output of the
// host's that merely looks like the end line (a log line, a value, text the
// command echoes back) can neither end the answer early nor give it another
// status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::ssh {

inline constexpr std::string_view kSessionAnswerStart = "rigkit-answer";
inline constexpr std::string_view kSessionAnswerEnd = "rigkit-answer-end";
// An answer longer than this is taken for junk.
inline constexpr std::size_t kMaxSessionAnswer = 1024 * 1024;
// The marker's random bytes; it is written as their hex digits.
inline constexpr std::size_t kSessionMarkerBytes = 16;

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

// A fresh marker for one question, from the kernel's random source: no
// host can guess it, and a command that went looking for it in the
// question's own text could as well print any answer it likes.
[[nodiscard]] Result<std::string> NewSessionMarker();

// The shell text that runs `argv` (quoted word by word) in a POSIX shell of
// its own, whatever the login shell's syntax, with no input and its errors
// discarded (a failed answer is asked again the usual way, which reports
// them), and prints it as ReadSessionAnswer reads it with the same
// `marker` (one made by NewSessionMarker).
std::string SessionQuestion(const std::vector<std::string>& argv, std::string_view marker);

// Reads the session's output from where the answer is due; only lines that
// carry `marker` start and end it.
SessionAnswerRead ReadSessionAnswer(std::string_view text, std::string_view marker);

}  // namespace rigkit::ssh
