#include "ssh/session_answer.h"

#include <charconv>

#include <fmt/core.h>

#include "util/invariant.h"
#include "util/random_bytes.h"
#include "util/shell_quote.h"

namespace rigkit::ssh {

namespace {

// A marker is hex digits only, so it needs no quoting in any shell and
// cannot hold the blank or the newline the reader splits at.
bool IsMarker(std::string_view marker) {
  if (marker.size() != 2 * kSessionMarkerBytes) return false;
  for (char c : marker) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> NewSessionMarker() {
  auto bytes = util::RandomBytes(kSessionMarkerBytes);
  if (!bytes) return Fail(Wrap(bytes.error(), "failed to make the session question's marker"));
  std::string out;
  out.reserve(2 * kSessionMarkerBytes);
  for (unsigned char b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string SessionQuestion(const std::vector<std::string>& argv, std::string_view marker) {
  util::Invariant(IsMarker(marker), "a session question needs a marker from NewSessionMarker");
  // The newline printed after the output ends its last line whether or not
  // the command did; the reader takes it off again.
  const std::string inner =
      fmt::format("echo {} {}; {} </dev/null 2>/dev/null; s=$?; echo; echo {} {} $s", kSessionAnswerStart, marker,
                  util::ShellJoin(argv), kSessionAnswerEnd, marker);
  // Words that the login shell, whatever its syntax, hands to /bin/sh as
  // they are: the question carries the registered dravinctl path and its
  // configuration path, which may hold what csh or fish would read otherwise.
  std::string out;
  for (const auto& w : util::LoginShellWords("/bin/sh", {"-c", inner})) out += (out.empty() ? "" : " ") + w;
  return out;
}

SessionAnswerRead ReadSessionAnswer(std::string_view text, std::string_view marker) {
  const SessionAnswerRead junk{.done = true};
  // Without a marker nothing the host prints can be told from the end line.
  if (!IsMarker(marker)) return junk;
  const std::string start = fmt::format("{} {}\n", kSessionAnswerStart, marker);
  if (text.size() < start.size()) {
    return std::string_view(start).starts_with(text) ? SessionAnswerRead{} : junk;
  }
  if (!text.starts_with(start)) return junk;
  const std::string endMark = fmt::format("\n{} {} ", kSessionAnswerEnd, marker);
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
