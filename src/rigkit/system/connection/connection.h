// What an operation holds to work on one host: a command runner that runs
// programs there and file operations there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"
#include "util/file_lock.h"

namespace rigkit::util {
class FileSystem;
}

namespace rigkit::system::connection {

// File operations on one host. Only the nine permission bits of a mode are
// used on a remote host. Every operation stands alone and may be made from
// any task.
class Fs {
 public:
  virtual ~Fs() = default;
  // False without error when the path does not exist.
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status MkdirAll(const Context& ctx, const std::string& path, mode_t perm) = 0;
  [[nodiscard]] virtual Result<std::string> ReadFile(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status Remove(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status RemoveAll(const Context& ctx, const std::string& path) = 0;
  // Replaces `to` by `from` in one step (both on one file system).
  [[nodiscard]] virtual Status Rename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // Copies a file of the management host to `dest` on the host.
  [[nodiscard]] virtual Status SendFile(const Context& ctx, const std::string& src, const std::string& dest) = 0;
  // A new empty file with mode `perm`; its path.
  [[nodiscard]] virtual Result<std::string> TempFile(const Context& ctx, const std::string& dir,
                                                     const std::string& prefix, mode_t perm) = 0;
  // Creates the file with mode `perm` when missing; an existing one is left
  // untouched.
  [[nodiscard]] virtual Status Touch(const Context& ctx, const std::string& path, mode_t perm) = 0;
  [[nodiscard]] virtual Status WriteFile(const Context& ctx, const std::string& path, std::string_view data,
                                         mode_t perm) = 0;
  // An exclusive lock on the lock file `path` that excludes every other
  // holder on the host (other processes, other connections), waiting until
  // it is free or `ctx` ends; once held, only dropping the value ends it. A
  // missing lock file is made with mode `perm` (a missing directory with
  // 0755); a link or anything but a regular file at the path is refused.
  [[nodiscard]] virtual Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, mode_t perm) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The host's command runner, fixed when the connection was made.
  virtual util::commander::Commander Commander() const = 0;
  // A new Fs for the host.
  virtual std::unique_ptr<connection::Fs> Fs() const = 0;
};

// What a file copy to a remote host needs.
struct ScpInfo {
  std::string ControlPath;  // the host's control socket on the management host
  std::string Hostname;     // the host's registered name
  // Where the host's master connected to, and as whom (empty or 0: as
  // Hostname, or ssh's default). A copy names them all, so that one the
  // master refuses connects directly to the same place, never to ssh's
  // defaults or to wherever the registered name resolves.
  std::string Address;
  std::string User;
  int Port = 0;
  std::string IdentityFile;
};

// Fs::Lock of a lock file in `fs` of the management host.
[[nodiscard]] Result<util::HeldLockPtr> LockLocalFile(const Context& ctx, util::FileSystem& fs,
                                                      const std::string& path, mode_t perm);

// The management host: `exec` runs its programs, `fs` holds its files.
std::shared_ptr<Connection> Local(util::commander::Commander exec, std::shared_ptr<util::FileSystem> fs);

// A remote host: `exec` runs programs there; `local` (the management host,
// never under sudo) runs `scp` and holds temporary files.
std::shared_ptr<Connection> Remote(std::shared_ptr<Connection> local, util::commander::Commander exec, ScpInfo scp);

// The scp command line of a copy to a remote host (program and arguments).
util::commander::CmdInfo ScpCommand(const ScpInfo& scp, const std::string& src, const std::string& dest);

}  // namespace rigkit::system::connection
