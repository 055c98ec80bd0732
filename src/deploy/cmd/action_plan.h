// The action plan of setup-cluster --cluster-file: what must change so that
// the running cluster holds everything the file asks for. It only adds:
// hosts to register, the server package where it is missing, a restart when
// the package changes under running nodes, nodes to register, create and add,
// high availability and the optimisation. Planning changes nothing on a host;
// it connects the hosts it is about to register, may download the release
// and reads the packages installed on the hosts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/cmd/cluster_config.h"
#include "deploy/cmd/packages.h"
#include "deploy/cmd/precheck_cluster.h"
#include "dravinctl/client/args.h"
#include "rigkit/system/host.h"
#include "rigkit/system/pkg/pkg.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::deploy::cmd {

// Argument lists per registered host, in the order hosts were first given
// work (file order); a host appears once.
template <class T>
struct HostArgs {
  system::HostPtr Host;
  std::vector<T> Args;
};

template <class T>
class HostArgsMap {
 public:
  // Appends to the entry of the host of that hostname, made on first use.
  void Add(const system::HostPtr& host, T args) {
    for (auto& e : entries_) {
      if (e.Host->Hostname() == host->Hostname()) {
        e.Args.push_back(std::move(args));
        return;
      }
    }
    entries_.push_back({host, {std::move(args)}});
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Number of argument records over all hosts.
  std::size_t Total() const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.Args.size();
    return n;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // The list of a hostname; null when it has none.
  const std::vector<T>* Find(const std::string& hostname) const {
    for (const auto& e : entries_) {
      if (e.Host->Hostname() == hostname) return &e.Args;
    }
    return nullptr;
  }

 private:
  std::vector<HostArgs<T>> entries_;
};

// What to do about the master aggregator: create it (and then bootstrap
// it), or bootstrap a node that exists outside any cluster.
struct MasterNode {
  std::optional<dravinctl::client::CreateNodeArgs> CreateNode;
  system::HostPtr Host;
  std::optional<dravinctl::client::BootstrapAggregatorArgs> BootstrapArgs;
};

// The work for one requested node other than the master.
struct NodeAction {
  std::optional<dravinctl::client::CreateNodeArgs> CreateNode;
  std::optional<dravinctl::client::AddLeafArgs> AddLeaf;
  std::optional<dravinctl::client::AddAggregatorArgs> AddAggregator;
};

struct NodeActions {
  std::optional<MasterNode> Master;
  HostArgsMap<dravinctl::client::CreateNodeArgs> NodesToCreate;      // other than the master
  HostArgsMap<dravinctl::client::RegisterNodeArgs> NodesToRegister;
  std::vector<dravinctl::client::AddLeafArgs> LeavesToAdd;            // file order
  std::vector<dravinctl::client::AddAggregatorArgs> AggregatorsToAdd;  // file order
};

struct ServerInstallation {
  // New hosts (file order), then registered hosts (registry order).
  system::HostList ServerHosts;
  // Absent, and the path empty, when the file skips installation.
  std::optional<system::pkg::Metadata> PkgMeta;
  std::string PkgPath;
};

struct ActionPlan {
  // Not registered yet, in file order; a remote one is already connected.
  system::HostList HostsToRegister;
  ServerInstallation Install;
  // Restart every node once the package is installed.
  bool RestartCluster = false;
  NodeActions Nodes;
  std::optional<dravinctl::client::EnableHighAvailabilityArgs> EnableHA;
  std::optional<dravinctl::client::OptimizeArgs> OptimizationArgs;
};

// Hostname to registered host over every host of the plan: new hosts, then
// registered ones; a later host of a hostname replaces an earlier one.
using HostnameMap = std::map<std::string, system::HostPtr>;

// ---- Hosts, installation and restart ----

// Builds the plan. The low-level set supplies the package detection, the
// installed-package listing and the package-file inspection. A release
// downloaded while planning is left for `cleanup` to remove: the caller runs
// it on every way out, after execution as after a failure or a refusal.
[[nodiscard]] Result<ActionPlan> CreateActionPlan(config::Env& env, const InstallCommands& lowlevel,
                                                  const ClusterConfig& requested, const ClusterConfig& existing,
                                                  std::function<void()>& cleanup,
                                                  const Resolver& resolve = SystemResolve);

// The file's hosts that are not registered yet, in file order, after the
// host-text rule, the duplicate check, the comparison with the registered
// hosts of the same hostname and the loopback rule.
[[nodiscard]] Result<std::vector<Host>> getHostsToRegister(const std::vector<Host>& existing,
                                                           const std::vector<Host>& requested,
                                                           const Resolver& resolve = SystemResolve);

// The package_type of a file as a package format; none for anything else.
system::pkg::TypePtr forcedPackageType(const std::string& packageType);

// The registered-host form of each file host, in order; remote hosts are
// connected. The first error ends the list.
[[nodiscard]] Result<system::HostList> getSystemHosts(config::Env& env, const std::vector<Host>& hosts,
                                                      const system::pkg::TypePtr& forced);
[[nodiscard]] Result<system::HostPtr> getSystemHost(config::Env& env, const Host& host,
                                                    const system::pkg::TypePtr& forced);

// Which hosts receive which package; empty with skip_install.
[[nodiscard]] Result<ServerInstallation> getDravinServerInstallation(config::Env& env, const InstallCommands& lowlevel,
                                                                     const ClusterConfig& requested,
                                                                     const system::HostList& hosts,
                                                                     std::function<void()>& cleanup);

struct ServerFile {
  std::string Path;
  system::pkg::Metadata Meta;
};

// The file's package, else the release downloaded for the file's version
// (or the latest).
[[nodiscard]] Result<ServerFile> getDravinServerFile(config::Env& env, const InstallCommands& lowlevel,
                                                     const ClusterConfig& requested, const system::HostList& hosts,
                                                     std::function<void()>& cleanup);

// The hosts, in the given order, without an active package of the name.
[[nodiscard]] Result<system::HostList> getHostsRequiringInstallation(config::Env& env,
                                                                     const InstallCommands& lowlevel,
                                                                     const system::HostList& hosts,
                                                                     const system::pkg::Metadata& meta);

// Whether a host that receives the package already runs nodes.
bool needsRestart(const system::HostList& serverHosts, const ClusterConfig& existing);

// ---- Node actions ----

[[nodiscard]] Status checkForDuplicateNodeRequests(const ClusterConfig& requested);

[[nodiscard]] Result<NodeActions> GetNodeActions(const HostnameMap& hosts, const ClusterConfig& existing,
                                                 const ClusterConfig& requested);

[[nodiscard]] Result<HostArgsMap<dravinctl::client::RegisterNodeArgs>> GetRegisterNodeActions(
    const HostPortNode& existing, const std::vector<NodeWithHost>& requested,
    const std::optional<std::string>& rootPassword);

// None when no master is requested or the requested one is already there.
// `existingHosts` gives the host and node order in which the first of
// several existing masters is taken.
[[nodiscard]] Result<std::optional<MasterNode>> GetMasterNodeActions(const std::vector<NodeWithHost>& toCreate,
                                                                     const HostPortNode& existing,
                                                                     const std::vector<Host>& existingHosts,
                                                                     const std::optional<std::string>& rootPassword);

[[nodiscard]] Result<NodeAction> GetNodeAction(const HostPortNode& existing, const system::HostPtr& host,
                                               const Node& requested,
                                               const std::optional<std::string>& rootPassword);

HostPortNode getHostPortNodeMap(const std::vector<Host>& hosts);
std::vector<NodeWithHost> getNodesWithHost(const HostnameMap& hosts, const ClusterConfig& config);
std::vector<NodeWithHost> filterNodesRegister(const std::vector<NodeWithHost>& nodes, bool reg);
HostnameMap getHostnameToHostMap(const system::HostList& hosts);

// The existing master and its place; an empty node and place ("", 0) when
// there is none. Of several, the first in host and node order.
std::pair<Node, HostPort> getMasterNodeAndHostPort(const std::vector<Host>& existingHosts);

// Requested first, existing second: the requested record's empty fields
// match anything.
bool SameConfig(const NodeArgs& requested, const NodeArgs& existing);
std::string getDifference(const NodeArgs& requested, const NodeArgs& existing);
bool SameConfig(const Host& requested, const Host& existing);
std::string getDifference(const Host& requested, const Host& existing);

}  // namespace rigkit::deploy::cmd
