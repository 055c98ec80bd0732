// Collecting one remote host through a copy of this program: make sure a
// copy of the same build is on the host, run it there as collect-local into
// a directory of the run's own, and fetch the archive it writes.
//
// The copy is trusted by place and checksum, never by what it says of
// itself: it is cached in a directory only the SSH user can write
// ("<tmp>/dravin-report-<uid>", mode 0700, checked to be the user's own
// directory and no link), and run only after its SHA-256 on the host equals
// that of this program. Uploads land under a temporary name and are renamed
// into place once their checksum matched, so no run ever starts a
// half-written copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rigkit/system/host.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
class Env;
}
namespace rigkit::report::schema {
class Registry;
}
namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::report::driver {

// What this program is: its file and the file's SHA-256 (lower-case hex).
struct OwnExecutable {
  std::string Path;
  std::string SHA256;
};

// The SHA-256 of a local file, through the local `sha256sum`.
[[nodiscard]] Result<std::string> LocalSHA256(const Context& ctx, const util::commander::Commander& exec,
                                              const std::string& path);

// Collects `host` and returns the path of its archive on the management
// host (a new temporary file the caller removes). `self` is asked for this
// program's checksum only once the host is connected, so that the checksum
// can be worked out while the connection is made.
[[nodiscard]] Result<std::string> RunCollectDistributed(const Context& ctx, config::Env& env,
                                                        const schema::Registry& registry,
                                                        const system::HostPtr& host,
                                                        const std::function<Result<OwnExecutable>()>& self);

// The answers of the checks that run batched in one remote shell each,
// every part of an answer ended by a NUL byte. Exposed for the fuzz target.
//
// `mkdir` of the run's own directory (whose name this program chose),
// `printenv TMPDIR`, then `id -u`: the run's own directory on the host once
// made, the host's temporary directory ("/tmp" when TMPDIR is unset or
// empty) and the SSH user's numeric id.
struct RunDirAndUser {
  Result<std::string> RunDir = Fail(Error("not asked"));
  std::string TmpDir = "/tmp";
  Result<std::string> Uid = Fail(Error("not asked"));
};
RunDirAndUser ReadRunDirAndUser(std::string_view out, const Status& result);

// `mkdir`, `stat`, `chmod` of the private cache directory, then `sha256sum`
// of the copy in it. `Stopped` names the step that failed (or, with
// `Failure` unset, the stat that showed a foreign directory); after None
// the directory passed and `Sum` holds the copy's checksum or its failure.
struct CacheDirAnswer {
  enum class Step { None, Mkdir, Stat, Chmod, Unknown };
  Step Stopped = Step::None;
  Status Failure = Ok();
  std::string StatAnswer;
  Result<std::string> Sum = Fail(Error("not asked"));
};
CacheDirAnswer ReadCacheDirAnswer(std::string_view out, const Status& result, const std::string& uid);

// The copy of this program to run on the host. `start.RunDir` is the run's
// own directory on the host, which receives the copy when the cache
// directory cannot be trusted.
[[nodiscard]] Result<std::string> GetRemoteBinaryPath(const Context& ctx, config::Env& env,
                                                      const system::connection::Connection& conn,
                                                      const OwnExecutable& self, const system::Host& host,
                                                      const RunDirAndUser& start);

// The commit hash a copy reports through `version --json`.
[[nodiscard]] Result<std::string> getCommitHash(const Context& ctx, const util::commander::Commander& runner,
                                                const std::string& path);

// The cached copy's file name: "dravin-report-<version>-<hash[0:10]>".
std::string CachedCopyName(const std::string& version, const std::string& commitHash);

}  // namespace rigkit::report::driver
