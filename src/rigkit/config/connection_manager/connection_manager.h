// The one object through which a program reaches its hosts: one SSH control
// master per connected remote host, a Connection for any registered host,
// and raising the rights commands run with to the level an operation needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/host.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}
namespace rigkit::util {
class FileSystem;
}
namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::config::connection_manager {

// Rights on a host.
enum class Privilege : int {
  None = 0,            // a working connection
  DravinctlGroup = 1,  // the group of dravinctl's user
  DravinctlUser = 2,   // dravinctl's user
  Root = 3,
};

// Asks the operator for a password; the I/O manager's PromptPassword.
using PromptFunc = std::function<Result<std::string>(std::string_view prompt)>;

// The host has no dravinctl; recognised by type through any wrapping.
struct ErrDravinctlNotInstalled {
  system::HostPtr Host;
};
[[nodiscard]] Error NewErrDravinctlNotInstalled(const system::HostPtr& host);

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // Stops every SSH master.
  [[nodiscard]] virtual Status Close(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Connect(const Context& ctx, const system::HostPtr& host) = 0;
  // Connect without ever asking the operator: where Connect would go on to
  // an interactive try, the host stays unconnected and the batch-mode error
  // comes back. For connecting many hosts at once ahead of a step that then
  // connects them in turn. A manager that never asks anything connects as
  // Connect does.
  [[nodiscard]] virtual Status TryConnect(const Context& ctx, const system::HostPtr& host) {
    return Connect(ctx, host);
  }
  [[nodiscard]] virtual Result<std::shared_ptr<system::connection::Connection>> Connection(
      const system::HostPtr& host) = 0;
  [[nodiscard]] virtual Result<std::string> ControlPath(const system::HostPtr& host) = 0;
  // The command runner of a host in its state now (for a host marked for
  // sudo, through sudo); what Connection would run its commands with.
  [[nodiscard]] virtual Result<util::commander::Commander> HostRunner(const system::HostPtr& host) = 0;
  [[nodiscard]] virtual Status SetPrivilege(const Context& ctx, const system::HostPtr& host, Privilege level,
                                            const PromptFunc& prompt) = 0;

  // The API version of the dravinctl at `binaryPath` on the host, as this
  // run has learnt it, for the clients of that host to share (0: not asked
  // yet): every node connector is a client of its own, and asking each
  // would cost one dravinctl run per connector. Null: nothing is shared.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> DravinctlAPIVersion(const system::HostPtr& host,
                                                                          const std::string& binaryPath) {
    (void)host;
    (void)binaryPath;
    return nullptr;
  }
  // Where dravinctl and its configuration were found on the hosts in this
  // run, for every client of a host to share. Null: nothing is shared.
  virtual system::DravinctlPathsMemo* DravinctlPaths() { return nullptr; }
  // Installing or removing a server package replaces the host's dravinctl:
  // what was learnt of it is asked again.
  virtual void ForgetDravinctl(const system::HostPtr& host) { (void)host; }
};

std::shared_ptr<ConnectionManager> NewConnectionManager(std::shared_ptr<util::FileSystem> fs,
                                                        util::commander::Commander exec,
                                                        std::shared_ptr<io::API> io, std::string sshBinaryPath,
                                                        std::string socketDir, int maxSSHSessionsPerHost);

}  // namespace rigkit::config::connection_manager
