// A lock file on a host reached through its command runner (over SSH): the
// lock is held by a shell on the host, which keeps it until told to let go
// or until its session ends, however the suite's process ends.
#pragma once

#include <string>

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
[[nodiscard]] Result<util::HeldLockPtr> LockOnHost(const Context& ctx, const util::commander::Commander& exec,
                                                   const std::string& path, unsigned mode, const std::string& key);

// The script the host's shell runs: the lock file's path is "$1" and its
// mode (octal digits) "$2"; once it holds the lock it prints the line
// kHostLockHeld and waits for a line of input.
extern const char* const kHostLockScript;
inline constexpr std::string_view kHostLockHeld = "rigkit-lock-held";

}  // namespace rigkit::system::connection
