/*
 * Joins what the master aggregator says about partitions with what the environment's snapshot says
 * about nodes, and opens connectors to the nodes. The partition lookup reads partitions and roles
 * first, then connects the leaves, and only then matches each partition to its leaf by node ID.
 * Both lookups ask a node for its ID when the snapshot has none, and both give up at the first
 * error without a partial result.
 */
#include "rigkit/queries/lookups.h"

#include <fmt/core.h>

#include <map>
#include <memory>

#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/reads.h"

namespace rigkit::queries {

using host_connector::NodeConnector;

Result<std::vector<PartitionConnector>> ConnectorsForAllPartitions(const Context& ctx, config::Env& env,
                                                                   const std::string& database,
                                                                   PartitionFilter filter) {
  auto master = host_connector::NewMasterConnector(ctx, env, host_connector::Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto partitions = ShowPartitions(ctx, *master, database);
  if (!partitions) return Fail(partitions.error());
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles) return Fail(roles.error());

  // Partition rows name their leaf by node ID, while connectors are kept by DravinID, so a
  // partition reaches its connector in two steps: node ID to node, then DravinID to connector.
  std::map<std::string, cluster::Node> leafByNodeID;
  std::map<std::string, std::shared_ptr<const NodeConnector>> connByDravinID;
  for (const auto& [host, ids] : (*roles)[dravin::role::Role::Leaf]) {
    for (const std::string& id : ids) {
      auto node = env.Snapshot->LookupNodeByDravinID(ctx, id);
      if (!node) return Fail(node.error());
      auto conn = host_connector::NewNodeConnector(ctx, env, *node);
      if (!conn) return Fail(conn.error());
      // The ID must be known before the node is stored: leaves with an empty one would overwrite
      // each other under the same key.
      if (node->NodeID.empty()) {
        auto nodeID = GetNodeID(ctx, *conn);
        if (!nodeID) return Fail(nodeID.error());
        node->NodeID = *nodeID;
      }
      // Comes before the next line, which moves the node away and its DravinID with it.
      connByDravinID[node->DravinID] = std::make_shared<const NodeConnector>(std::move(*conn));
      leafByNodeID[node->NodeID] = std::move(*node);
    }
  }

  std::vector<PartitionConnector> out;
  for (const DistributedPartition& p : *partitions) {
    if (filter != AllPartitions && filter != p.Role) continue;
    auto leaf = leafByNodeID.find(p.NodeID);
    // The check for a missing leaf comes first because the end iterator must not be dereferenced;
    // both kinds of miss end in the same error below.
    auto conn = leaf == leafByNodeID.end() ? connByDravinID.end() : connByDravinID.find(leaf->second.DravinID);
    if (conn == connByDravinID.end()) return Fail(Errorf("Unable to find node with id {} in node lookup", p.NodeID));
    // Ordinal 3 of database "sales" becomes "sales_3". Partitions on the same leaf share one
    // connector.
    out.push_back({fmt::format("{}_{}", database, p.Ordinal), conn->second});
  }
  return out;
}

Result<std::vector<cluster::Node>> EnsureNodeIDs(const Context& ctx, config::Env& env,
                                                 const std::vector<cluster::Node>& nodes) {
  std::vector<cluster::Node> out;
  out.reserve(nodes.size());
  for (const cluster::Node& n : nodes) {
    // Works on a copy, so an ID learnt here reaches the caller only through the returned nodes.
    cluster::Node copy = n;
    if (copy.NodeID.empty()) {
      auto conn = host_connector::NewNodeConnector(ctx, env, copy);
      if (!conn) return Fail(conn.error());
      auto id = GetNodeID(ctx, *conn);
      if (!id) return Fail(id.error());
      copy.NodeID = *id;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace rigkit::queries
