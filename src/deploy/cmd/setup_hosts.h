// The hosts of a cluster set up from flags or a hosts file: reading them,
// checking them, and registering them with an undo that removes them again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/cmd/precheck_cluster.h"
#include "deploy/cmd/rollback.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "rigkit/system/pkg/pkg.h"
#include "rigkit/system/registration.h"
#include "util/error.h"

namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::deploy::cmd {

struct SetupClusterOptions;

// One host as the operator wrote it.
struct SSHHostInfo {
  std::string User;      // empty: the SSH default
  std::string Hostname;  // the registered hostname and the SSH target
  int Port = 0;          // 0: the SSH default

  bool operator==(const SSHHostInfo&) const = default;
};

// The address texts of a hosts file, by section, each in file order.
struct HostsFileHosts {
  std::vector<std::string> Master;
  std::vector<std::string> Aggregators;
  std::vector<std::string> Leaves;
};

[[nodiscard]] Result<HostsFileHosts> ParseHostsFile(std::string_view data);

// Each text through ParseSSHArgs, in order; the first refusal ends the list.
[[nodiscard]] Result<std::vector<SSHHostInfo>> parseHostAddressStrings(const std::vector<std::string>& addresses);

struct SetupHosts {
  SSHHostInfo Master;
  std::vector<SSHHostInfo> Aggregators;
  std::vector<SSHHostInfo> Leaves;
};

[[nodiscard]] Result<SetupHosts> getHostsFromOptions(config::Env& env, const SetupClusterOptions& o);

// What registration needs of the host registry.
class HostRegistrar {
 public:
  virtual ~HostRegistrar() = default;
  // Registers a host that passed the duplicate check; the check runs again
  // under the registry's lock.
  [[nodiscard]] virtual Result<system::HostPtr> RegisterHost(config::Env& env,
                                                             const system::CheckedHost& checked) const = 0;
  // Under `ctx`: a rollback's own context bounds it.
  [[nodiscard]] virtual Status UnregisterHosts(const Context& ctx, config::Env& env,
                                               const system::HostList& hosts) const = 0;
};

struct RegisteredHosts {
  system::HostList hosts;  // the hosts this run registered, in that order
  Rollback undo;           // none when nothing was changed
  Status status;
};

// Registers every host (master first, then aggregators, then leaves) after
// the checks that change nothing, raises each to the privilege the package
// format needs and reloads the cluster snapshot for the new registry.
RegisteredHosts RegisterMultiHosts(config::Env& env, const HostRegistrar& registrar,
                                   const std::vector<SSHHostInfo>& hosts, const std::string& identityFile,
                                   const system::pkg::TypePtr& forcedType, const Resolver& resolve = SystemResolve);

// The SSH user's home directory on the host.
[[nodiscard]] Result<std::string> getHome(const Context& ctx, const system::connection::Connection& conn);

}  // namespace rigkit::deploy::cmd
