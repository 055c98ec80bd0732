#include "ssh/session_answer.h"

#include <charconv>

#include <fmt/core.h>

#include "util/shell_quote.h"

namespace rigkit::ssh {

std::string SessionQuestion(const std::vector<std::string>& argv) {
  // The newline printed after the output ends its last line whether or not
  // the command did; the reader takes it off again.
  const std::string inner = fmt::format("echo {}; {} </dev/null 2>/dev/null; s=$?; echo; echo {} $s", kSessionAnswerStart,
                                        util::ShellJoin(argv), kSessionAnswerEnd);
  // Words that the login shell, whatever its syntax, hands to /bin/sh as
  // they are: the question carries the registered dravinctl path and its
  // configuration path, which may hold what csh or fish would read otherwise.
  std::string out;
  for (const auto& w : util::LoginShellWords("/bin/sh", {"-c", inner})) out += (out.empty() ? "" : " ") + w;
  return out;
}

SessionAnswerRead ReadSessionAnswer(std::string_view text) {
  const SessionAnswerRead junk{.done = true};
  const std::string start = std::string(kSessionAnswerStart) + "\n";
  if (text.size() < start.size()) {
    return std::string_view(start).starts_with(text) ? SessionAnswerRead{} : junk;
  }
  if (!text.starts_with(start)) return junk;
  const std::string endMark = "\n" + std::string(kSessionAnswerEnd) + " ";
  const size_t body = start.size();
  const size_t limit = std::min(text.size(), kMaxSessionAnswer);
  // The output's own last newline is the one printed before the end line.
  size_t end = text.find(endMark, body - 1);
  if (end == std::string_view::npos || end + endMark.size() > limit) {
    return text.size() >= kMaxSessionAnswer ? junk : SessionAnswerRead{};
  }
  const size_t statusAt = end + endMark.size();
  const size_t eol = text.find('\n', statusAt);
  if (eol == std::string_view::npos || eol >= kMaxSessionAnswer) {
    if (text.size() >= kMaxSessionAnswer) return junk;
    for (char c : text.substr(statusAt)) {
      if (c < '0' || c > '9') return junk;
    }
    return {};
  }
  std::string_view word = text.substr(statusAt, eol - statusAt);
  int status = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (word.empty() || ec != std::errc() || p != word.data() + word.size() || word[0] == '-') return junk;
  SessionAnswerRead out{.done = true, .length = eol + 1};
  // The command printed nothing when the added newline follows the start.
  std::string output = end < body ? std::string() : std::string(text.substr(body, end - body + 1));
  if (!output.empty()) output.pop_back();
  out.answer = SessionAnswer{.status = status, .output = std::move(output)};
  return out;
}

}  // namespace rigkit::ssh
