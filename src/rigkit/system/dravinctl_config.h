// Where dravinctl and its configuration file live on a host.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rigkit/system/host.h"
#include "rigkit/system/pkg/tar/package_db.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::system {

struct DravinctlPaths {
  std::string BinaryPath;  // empty: "dravinctl" on the host's search path
  std::string ConfigPath;  // empty: dravinctl's own default
};

// The paths resolved on the hosts of one run, for the many clients a run
// makes of a host to share: on a tar host each resolution reads the install
// database and runs dravinctl. Whoever replaces a host's dravinctl (a
// package tool run) forgets the host.
class DravinctlPathsMemo {
 public:
  [[nodiscard]] std::optional<DravinctlPaths> Find(const Host& host) const;
  void Keep(const Host& host, const DravinctlPaths& paths);
  void Forget(const HostID& host);

 private:
  mutable std::mutex mu_;
  // By host, then by what the host record registers for dravinctl.
  std::map<HostID, std::map<std::string, DravinctlPaths>> paths_;
};

// Resolves the paths over the host's file operations and command runner.
// For a tar installation with a path missing, the current package of the
// tar install database supplies dravinctl, and dravinctl.hcl in the tar
// install directory the configuration when dravinctl names none itself.
// On a database failure the registered paths come back with the error.
// With a memo, a resolution it holds for the host is used, and a complete
// one is kept there.
std::pair<DravinctlPaths, Status> DravinctlConfig(const Context& ctx, pkg::tar::ContextFs& fs,
                                                  const util::commander::Commander& runner, const Host& host,
                                                  DravinctlPathsMemo* memo = nullptr);

}  // namespace rigkit::system
