// The checks made before a backup or a restore touches anything: the whole
// cluster runs and the suite sees all of it, and a file repository is the
// same directory on every host that holds master partitions.
#pragma once

#include <vector>

#include "backup/repository/backend.h"
#include "rigkit/cluster/node.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::backup::lowlevel {

// Every node of the registered hosts running, and the master aggregator
// knowing no node the suite does not see.
[[nodiscard]] Status CheckClusterHealth(const Context& ctx, config::Env& env);

// For file repositories: a marker written into the repository on the
// management host must be visible on every host holding master
// partitions. The marker is removed again on every way out.
[[nodiscard]] Status VerifyAccessibility(const Context& ctx, config::Env& env, const repository::Backend& backend);

// The hosts of the leaves through which any master partition shows.
[[nodiscard]] Result<system::HostList> getHostsWithMasterPartitions(const Context& ctx, config::Env& env);
[[nodiscard]] Result<bool> hasMasterPartition(const Context& ctx, config::Env& env, const cluster::Node& node);

}  // namespace rigkit::backup::lowlevel
