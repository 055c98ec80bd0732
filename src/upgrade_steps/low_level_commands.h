// The per-host package operations an upgrade plan needs; the host package
// operations of deploy/lowlevel implement them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rigkit/system/host.h"
#include "rigkit/system/package_info.h"
#include "rigkit/system/pkg/pkg.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::upgrade_steps {

// Per host, the server packages installed there, sorted by name.
using InstalledPackagesMap = std::map<system::HostID, std::vector<system::PackageInfo>>;

class LowLevelCommands {
 public:
  virtual ~LowLevelCommands() = default;
  // The one package format all the hosts use.
  [[nodiscard]] virtual Result<system::pkg::TypePtr> DetectPackageManager(const Context& ctx, config::Env& env,
                                                                          const system::HostList& hosts) const = 0;
  [[nodiscard]] virtual Result<InstalledPackagesMap> GetInstalledPackages(const Context& ctx, config::Env& env,
                                                                          const system::HostList& hosts,
                                                                          const system::pkg::TypePtr& type) const = 0;
  // What the package file on the management host says of itself.
  [[nodiscard]] virtual Result<system::pkg::Metadata> InspectPackageFile(config::Env& env,
                                                                         const std::string& path) const = 0;
  // Installs the package file at `path` on the management host onto `host`.
  [[nodiscard]] virtual Status Install(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                       const system::pkg::TypePtr& type, const std::string& path) const = 0;
};

}  // namespace rigkit::upgrade_steps
