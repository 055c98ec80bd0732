// Who the login user of a master's own session is, as that session reports
// it right after its "ping" line, so that no separate `id` command need ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rigkit::ssh {

struct LoginIdentity {
  std::uint32_t UID = 0;
  std::vector<std::uint32_t> Groups;  // as `id -G` lists them: primary first
  bool operator==(const LoginIdentity&) const = default;
};

// The lines the session prints after "ping": a start line, `id -u`, `id -G`
// and an end line. Plain commands only, no substitution or quoting, so that
// a login shell of any syntax runs them as it runs `echo ping`.
inline constexpr std::string_view kLoginIdentityStart = "rigkit-id";
inline constexpr std::string_view kLoginIdentityEnd = "rigkit-id-end";
// A record longer than this is taken for junk: no user has that many groups.
inline constexpr std::size_t kMaxLoginIdentityRecord = 64 * 1024;

struct LoginIdentityRead {
  // False while the text may still become a record once more output comes.
  bool done = false;
  // When done: the identity, or none when the text is not a record of one
  // (another line came first, `id` failed, a value did not parse).
  std::optional<LoginIdentity> identity;
  // When done and the text began with a whole record, start and end line
  // included: its length, for the session's output to leave it out of what
  // it shows.
  std::size_t length = 0;
};

// Reads the session's output that followed the "ping" line.
LoginIdentityRead ReadLoginIdentity(std::string_view text);

}  // namespace rigkit::ssh
