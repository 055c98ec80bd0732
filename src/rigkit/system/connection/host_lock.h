// A lock file on a host reached through its command runner (over SSH): the
// lock is held by a shell on the host, which keeps it until told to let go
// or until its session ends (where a host gives a connection one session,
// by a keeper that lasts until let go or until the connection ends),
// however the suite's process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"
#include "util/file_lock.h"

namespace rigkit::system::connection {

// An exclusive lock (the `flock` tool's kind) on the lock file `path` of
// the host that `exec` runs programs on, waiting until it is free or `ctx`
// ends; the end of `ctx` afterwards does not drop it, the returned value
// does. A missing lock file is made with mode `mode` (its directory with
// 0755); a link or anything but a regular file at the path is refused.
//
// Holders in this process that give the same non-empty `key` (one per host
// and path) take turns before they ask the host: a waiting holder keeps a
// session of the host's connection, and many of them could otherwise use
// up the sessions the one holding the lock needs.
//
// The lock is held by a shell in a session of its own, which ends with the
// session. Over an ssh connection (`connection` names it, its control
// socket) whose host's sshd gives it only the one session, that session
// would leave none to the commands under the lock: there the shell leaves
// the lock to a keeper on the host that lasts until let go or until the
// connection ends. Which of the two a connection needs is learnt at its
// first lock, from a second session beside the holder's. Without
// `connection` (the local host) the lock is always held in the session.
[[nodiscard]] Result<util::HeldLockPtr> LockOnHost(const Context& ctx, const util::commander::Commander& exec,
                                                   const std::string& path, unsigned mode, const std::string& key,
                                                   const std::string& connection = "");

// The script the host's shell runs: the lock file's path is "$1" and its
// mode (octal digits) "$2"; once it holds the lock it prints the line
// kHostLockHeld, followed by the connection's sshd process, and waits for a
// line of input. With "$3" = "keep" the line names the keeper's file and
// process instead, and the shell ends.
extern const char* const kHostLockScript;
inline constexpr std::string_view kHostLockHeld = "rigkit-lock-held";

// What a keeper's shell says of its keeper after kHostLockHeld: the file
// whose removal lets the lock go and the keeper's process number.
struct KeeperLine {
  std::string file;  // an absolute path
  std::string pid;   // decimal digits
  bool operator==(const KeeperLine&) const = default;
};
// Reads that line's rest (blanks around it ignored); none when it is not
// such a line.
std::optional<KeeperLine> ReadKeeperLine(std::string_view text);

}  // namespace rigkit::system::connection
