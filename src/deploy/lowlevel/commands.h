// The operations on the server packages of registered hosts, one host at a
// time. The caller connects the hosts and raises their privilege first.
#pragma once

#include <string>
#include <vector>

#include "rigkit/config/doc_links.h"
#include "rigkit/system/host.h"
#include "rigkit/system/package_info.h"
#include "rigkit/system/pkg/pkg.h"
#include "upgrade_steps/low_level_commands.h"
#include "util/commander/commander.h"

namespace rigkit::deploy::lowlevel {

// Where the failure to add a user to the server's group is explained.
inline constexpr std::string_view kGroupMembershipDocURL = config::doclinks::kGroupMembership;

// The user name on the runner's host: the user who called sudo, else USER,
// else `whoami`.
[[nodiscard]] Result<std::string> WhoAmI(const Context& ctx, const util::commander::Commander& exec);

// The one installed package the version text names: by exact version, else
// by a name holding the text where no digit follows it.
[[nodiscard]] Result<std::string> ResolvePackageByVersion(const std::vector<system::PackageInfo>& packages,
                                                          const std::string& version);

// What removing packages needs: the checks before and the removals.
class UninstallCommands {
 public:
  virtual ~UninstallCommands() = default;
  [[nodiscard]] virtual Result<system::pkg::TypePtr> DetectPackageManager(const Context& ctx, config::Env& env,
                                                                          const system::HostList& hosts) const = 0;
  [[nodiscard]] virtual Status UninstallAll(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                            const system::pkg::TypePtr& type) const = 0;
  [[nodiscard]] virtual Status UninstallOne(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                            const system::pkg::TypePtr& type, const std::string& version) const = 0;
  [[nodiscard]] virtual Status CheckUninstallAll(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                                 const system::pkg::TypePtr& type) const = 0;
  [[nodiscard]] virtual Status CheckUninstallOne(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                                 const system::pkg::TypePtr& type,
                                                 const std::string& version) const = 0;
};

class Commands final : public upgrade_steps::LowLevelCommands, public UninstallCommands {
 public:
  Result<system::pkg::TypePtr> DetectPackageManager(const Context& ctx, config::Env& env,
                                                    const system::HostList& hosts) const override;
  Result<upgrade_steps::InstalledPackagesMap> GetInstalledPackages(const Context& ctx, config::Env& env,
                                                                   const system::HostList& hosts,
                                                                   const system::pkg::TypePtr& type) const override;
  Result<system::pkg::Metadata> InspectPackageFile(config::Env& env, const std::string& path) const override;
  Status Install(const Context& ctx, config::Env& env, const system::HostPtr& host,
                 const system::pkg::TypePtr& type, const std::string& path) const override;

  [[nodiscard]] Status UninstallAll(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                    const system::pkg::TypePtr& type) const override;
  [[nodiscard]] Status UninstallOne(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                    const system::pkg::TypePtr& type, const std::string& version) const override;
  [[nodiscard]] Status CheckUninstallAll(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                         const system::pkg::TypePtr& type) const override;
  [[nodiscard]] Status CheckUninstallOne(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                         const system::pkg::TypePtr& type, const std::string& version) const override;
};

}  // namespace rigkit::deploy::lowlevel
