// The cluster file: a YAML document that declares a whole cluster (its
// hosts, the nodes each must hold, the server release and the cluster-wide
// settings). setup-cluster reads it; generate-cluster-file writes the
// running cluster in the same form.
//
// These Host and Node records are the file's own; the registered host is
// system::Host and a listed node cluster::Node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/role/role.h"
#include "rigkit/system/host.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}

namespace rigkit::deploy::cmd {

// Fields are in declared order, which is the order in which keys are
// written. A key absent from the file leaves its field at the zero value.

struct OptimizeArgs {
  std::int64_t MemoryPercent = 0;  // memory_percentage; 0: not given
  bool NoNuma = false;             // no_numa

  bool operator==(const OptimizeArgs&) const = default;
};

struct NodeArgs {
  std::string AuditlogsDir;                // auditlogsdir
  std::string BaseInstallDir;              // baseinstalldir
  std::string ConfigPath;                  // configpath
  std::string DataDir;                     // datadir
  bool DisableAutoRestart = false;         // disable_auto_restart
  std::optional<std::string> Password;     // password; present but empty still counts
  std::string PlancacheDir;                // plancachedir
  std::int64_t Port = 0;                   // port; 0: not given
  std::string TracelogsDir;                // tracelogsdir
  std::string BindAddress;                 // bind_address

  bool operator==(const NodeArgs&) const = default;
};

struct Node {
  // The ID of a node read from the running cluster; never read from or
  // written to the file.
  std::string DravinID;
  bool Register = false;                  // register
  dravin::role::Role Role;                // role
  std::int64_t AvailabilityGroup = 0;     // availability_group; read, never written
  bool NoStart = false;                   // no_start
  NodeArgs Config;                        // config

  bool operator==(const Node&) const = default;
};

struct SSH {
  std::string User;        // user
  std::string Host;        // host; empty: the host's hostname
  std::int64_t Port = 0;   // port; 0: the SSH default
  std::string PrivateKey;  // private_key

  bool operator==(const SSH&) const = default;
};

struct Host {
  std::string Hostname;             // hostname
  bool Localhost = false;           // localhost
  std::string DravinctlPath;        // dravinctl_path
  std::string DravinctlConfigPath;  // dravinctl_config_path
  std::string TarInstallDir;        // tar_install_dir
  std::string TarInstallState;      // tar_install_state
  SSH Ssh;                          // ssh
  std::vector<Node> Nodes;          // nodes

  bool operator==(const Host&) const = default;
};

struct ClusterConfig {
  bool HighAvailability = false;                  // high_availability
  bool Optimize = false;                          // optimize
  std::optional<OptimizeArgs> OptimizeOptions;    // optimize_config
  std::string DravinServerVersion;                // dravin_server_version
  std::string DravinServerFilePath;               // dravin_server_file_path
  bool SkipInstall = false;                       // skip_install
  std::string ForcePackageType;                   // package_type
  std::optional<std::string> RootPassword;        // root_password
  std::vector<Host> Hosts;                        // hosts

  bool operator==(const ClusterConfig&) const = default;
};

// Where a node lives: its host's name and its port.
struct HostPort {
  std::string Hostname;
  std::int64_t Port = 0;

  // "<hostname>:<port>"
  std::string String() const;

  auto operator<=>(const HostPort&) const = default;
};

using HostPortNode = std::map<HostPort, Node>;

// A registered host and one node of the file that belongs on it.
struct NodeWithHost {
  system::HostPtr Host;
  cmd::Node Node;
};

// Every node of every host, grouped by role, in file order; a role without
// nodes has no entry.
std::map<dravin::role::Role::Value, std::vector<Node>> GetRoleNodeMap(const ClusterConfig& config);

// Decodes a cluster file strictly: a key no record carries fails naming its
// line and the key; a key given twice is decoded over its first value.
// Every failure reads "cannot unmarshal data: <reason>".
[[nodiscard]] Result<ClusterConfig> UnmarshalClusterConfig(std::string_view text);

// The same, and every password the file holds is registered with `io` as a
// secret before anything else can print it.
[[nodiscard]] Result<ClusterConfig> DecodeClusterFile(io::API& io, std::string_view text);

// The cluster file of a record: block style, two-space indentation, keys in
// declared order; false, 0, empty and absent values and records made only of
// them are left out, `hosts` is always written, `role` is left out when
// Unspecified, and node IDs and availability groups are never written.
[[nodiscard]] Result<std::string> MarshalClusterConfig(const ClusterConfig& config);

}  // namespace rigkit::deploy::cmd
