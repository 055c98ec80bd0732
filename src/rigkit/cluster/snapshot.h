// Which database node lives on which registered host. Hosts are listed
// lazily, in parallel, at most once per run; between runs the node cache
// keeps the hostname on which each node was last seen, so that a lookup
// visits the likely host first and stops as soon as one reports the node.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rigkit/cluster/node.h"
#include "rigkit/cluster/snapshot_file.h"
#include "util/context.h"
#include "util/error.h"
#include "util/user_info.h"

namespace rigkit::io {
class API;
}
namespace rigkit::util {
class FileSystem;
}
namespace rigkit::config::connection_manager {
class ConnectionManager;
}

namespace rigkit::cluster {

// Role -> host -> Dravin IDs. Leaf, Aggregator, Master and Unknown are
// always present.
using RoleMap = std::map<dravin::role::Role::Value, std::map<system::HostPtr, std::vector<std::string>>>;

class SnapshotInterface {
 public:
  virtual ~SnapshotInterface() = default;
  virtual void AddNode(const std::string& dravinID, const std::string& hostname) = 0;
  virtual void ClearCache() = 0;
  virtual void DeleteNode(const std::string& dravinID) = 0;
  [[nodiscard]] virtual Result<std::vector<Node>> FilterByDravinIDPrefix(const std::vector<Node>& nodes,
                                                                         const std::string& prefix) = 0;
  [[nodiscard]] virtual Result<RoleMap> GetRoleMap(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<RoleMap> GetRoleMapOnHosts(const Context& ctx, const system::HostList& hosts) = 0;
  // The nodes found are returned beside the error of the hosts that failed.
  virtual std::pair<std::vector<Node>, Status> ListNodesAllHosts(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<Node>> ListNodesOnHost(const Context& ctx, const system::HostPtr& host) = 0;
  [[nodiscard]] virtual Result<system::HostPtr> LookupHost(const std::string& hostname) = 0;
  [[nodiscard]] virtual Result<system::HostPtr> LookupHostByMaster(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<system::HostPtr> LookupHostByNode(const Context& ctx, const std::string& prefix) = 0;
  [[nodiscard]] virtual Result<Node> LookupNodeByMaster(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Node> LookupNodeByDravinID(const Context& ctx, const std::string& prefix) = 0;
  [[nodiscard]] virtual Status SaveToDisk(util::FileSystem& fs, const std::string& path,
                                          const util::UserInfo& owner) = 0;
};

// One host's list-nodes answer (Host left empty).
using NodeLister = std::function<Result<std::vector<Node>>(const Context&, const system::HostPtr&)>;

class Snapshot final : public SnapshotInterface {
 public:
  Snapshot(std::shared_ptr<io::API> io, std::shared_ptr<config::connection_manager::ConnectionManager> cm,
           system::HostList hosts, int parallelism, NodeLister lister);

  void AddNode(const std::string& dravinID, const std::string& hostname) override;
  void ClearCache() override;
  void DeleteNode(const std::string& dravinID) override;
  Result<std::vector<Node>> FilterByDravinIDPrefix(const std::vector<Node>& nodes, const std::string& prefix) override;
  Result<RoleMap> GetRoleMap(const Context& ctx) override;
  Result<RoleMap> GetRoleMapOnHosts(const Context& ctx, const system::HostList& hosts) override;
  std::pair<std::vector<Node>, Status> ListNodesAllHosts(const Context& ctx) override;
  std::pair<std::vector<Node>, Status> ListNodesOnHosts(const Context& ctx, const system::HostList& hosts);
  Result<std::vector<Node>> ListNodesOnHost(const Context& ctx, const system::HostPtr& host) override;
  Result<system::HostPtr> LookupHost(const std::string& hostname) override;
  Result<system::HostPtr> LookupHostByMaster(const Context& ctx) override;
  Result<system::HostPtr> LookupHostByNode(const Context& ctx, const std::string& prefix) override;
  Result<Node> LookupNodeByMaster(const Context& ctx) override;
  Result<Node> LookupNodeByDravinID(const Context& ctx, const std::string& prefix) override;
  Status SaveToDisk(util::FileSystem& fs, const std::string& path, const util::UserInfo& owner) override;

  // Loading support: the hints read from the node cache file.
  void LoadHints(const SnapshotFileV1& file);
  const std::map<std::string, std::string>& Hints() const { return hostHint_; }
  const std::string& MasterHint() const { return masterHint_; }

 private:
  struct Failure {
    system::HostPtr host;
    Error error;
  };
  using Predicate = std::function<bool(const system::HostPtr&, const std::vector<Node>&)>;

  void updateSessionCache(const system::HostPtr& host, const std::vector<Node>& records);
  system::HostList hostsByDravinID(const std::string& idHint);
  std::vector<Failure> scanHosts(const Context& ctx, const system::HostList& hosts, const Predicate& stop);
  std::vector<Node> sessionNodes() const;
  Status joinFailures(const std::vector<Failure>& failures) const;
  Result<std::optional<Node>> matchPrefix(const std::string& prefix) const;

  std::shared_ptr<io::API> io_;
  std::shared_ptr<config::connection_manager::ConnectionManager> cm_;
  system::HostList hosts_;
  int parallelism_;
  NodeLister lister_;
  std::map<system::HostPtr, std::vector<Node>> hostMap_;
  std::map<std::string, Node> sessionCache_;
  std::map<std::string, std::string> hostHint_;
  std::string masterHint_;
  std::set<system::HostPtr> fetched_;
  // Hosts whose listing failed in this run, with the failure: they are not
  // asked again, but every later listing reports them again, so that no
  // caller mistakes their missing nodes for a complete answer.
  std::map<system::HostPtr, Error> failed_;
};

// Builds the snapshot from the node cache file; never fails. Hosts are
// listed through the connection manager and each host's dravinctl.
std::shared_ptr<Snapshot> LoadSnapshotFromDisk(util::FileSystem& fs, const std::string& path,
                                               std::shared_ptr<io::API> io,
                                               std::shared_ptr<config::connection_manager::ConnectionManager> cm,
                                               system::HostList hosts, int parallelism);

// The same with a lister of one's own.
std::shared_ptr<Snapshot> LoadSnapshotFromDiskWith(util::FileSystem& fs, const std::string& path,
                                                   std::shared_ptr<io::API> io,
                                                   std::shared_ptr<config::connection_manager::ConnectionManager> cm,
                                                   system::HostList hosts, int parallelism, NodeLister lister);

// The lister of a running program: connect, raise to the dravinctl group,
// resolve dravinctl and run list-nodes. A host without dravinctl has no
// nodes.
NodeLister DefaultNodeLister(std::shared_ptr<io::API> io,
                             std::shared_ptr<config::connection_manager::ConnectionManager> cm);

}  // namespace rigkit::cluster
