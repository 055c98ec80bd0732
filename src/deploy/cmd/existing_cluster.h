// Reads the running cluster (the registered hosts and the nodes on them)
// back into a cluster-file record. It only asks: nothing on a host changes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "deploy/cmd/cluster_config.h"
#include "rigkit/cluster/node.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::deploy::cmd {

// The listed nodes of each registered host, by host ID; a host without
// nodes has no entry.
using NodesPerHost = std::map<system::HostID, std::vector<cluster::Node>>;

// Lists every host through the snapshot. Hosts that cannot be listed are
// reported (human format) and taken to have no nodes; never fails.
NodesPerHost GetNodesPerHost(const Context& ctx, config::Env& env);

// The dravinctl version of the first registered host that answers; empty
// when none does.
std::string GetDravinServerVersion(const Context& ctx, config::Env& env);

// Whether the master aggregator reports redundancy level 2.
[[nodiscard]] Result<bool> CheckHighAvailability(const Context& ctx, config::Env& env, const NodesPerHost& nodes);

// The cluster-file host of a registered host, without nodes.
Host getHostConfig(const system::Host& host);

// The running cluster as a cluster-file record. `quiet` leaves out only the
// failure line of the high-availability check.
[[nodiscard]] Result<ClusterConfig> GetClusterConfig(const Context& ctx, config::Env& env, bool quiet);

}  // namespace rigkit::deploy::cmd
