#include "ssh/login_identity.h"

#include <charconv>

namespace rigkit::ssh {

namespace {

std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decimal ids separated by single blanks, as `id` prints them; at least one.
std::optional<std::vector<std::uint32_t>> Ids(std::string_view line) {
  std::vector<std::uint32_t> ids;
  for (size_t at = 0;;) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(at, end - at);
    if (word.empty()) return std::nullopt;
    for (char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t id = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
    if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
    ids.push_back(id);
    if (end == line.size()) return ids;
    at = end + 1;
  }
}

}  // namespace

LoginIdentityRead ReadLoginIdentity(std::string_view text) {
  const LoginIdentityRead junk{.done = true};
  // The start line, the two lines of `id` and the end line; what is seen
  // is never more than the longest record allowed.
  std::string_view lines[4];
  size_t at = 0;
  for (auto& line : lines) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos || end >= kMaxLoginIdentityRecord) {
      if (text.size() >= kMaxLoginIdentityRecord) return junk;
      // A line still coming may only be the expected one.
      std::string_view partial = WithoutCR(text.substr(at));
      if (&line == &lines[0] && !kLoginIdentityStart.starts_with(partial)) return junk;
      return {};
    }
    line = WithoutCR(text.substr(at, end - at));
    at = end + 1;
    if (&line == &lines[0] && line != kLoginIdentityStart) return junk;
    // A failed `id` prints nothing: the end line comes early.
    if (&line != &lines[3] && line == kLoginIdentityEnd) return {.done = true, .length = at};
  }
  if (lines[3] != kLoginIdentityEnd) return junk;
  LoginIdentityRead out{.done = true, .length = at};
  auto uid = Ids(lines[1]);
  auto groups = Ids(lines[2]);
  if (!uid || uid->size() != 1 || !groups) return out;
  out.identity = LoginIdentity{.UID = uid->front(), .Groups = std::move(*groups)};
  return out;
}

}  // namespace rigkit::ssh
