// Lookups that connect the hosts of several nodes through the environment.
// Hosts are connected one after another; the connection manager may stop
// for a sudo password.
#pragma once

#include <string>
#include <vector>

#include "rigkit/cluster/node.h"
#include "rigkit/queries/records.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::queries {

// For every partition of the database that passes the filter (0: all), the
// connector of the leaf that holds it, in the master aggregator's partition
// order. Every leaf of the cluster is connected, whether it holds a chosen
// partition or not.
[[nodiscard]] Result<std::vector<PartitionConnector>> ConnectorsForAllPartitions(const Context& ctx, config::Env& env,
                                                                                 const std::string& database,
                                                                                 PartitionFilter filter);

// The nodes in the same order, each with its node ID; a node without one
// is asked for it (only those hosts are connected).
[[nodiscard]] Result<std::vector<cluster::Node>> EnsureNodeIDs(const Context& ctx, config::Env& env,
                                                               const std::vector<cluster::Node>& nodes);

}  // namespace rigkit::queries
