// Whether the suite sees every node the master aggregator counts as part of
// the cluster; cluster-wide operations would otherwise skip the unseen ones
// without a word.
#pragma once

#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::cluster_checks {

// Fails, listing them, when the master knows nodes that no registered host
// reports. Needs dravinctl API 9 on every host (see
// RequireMinDravinctlAPIVersion). Only reads.
[[nodiscard]] Status CheckMAClusterView(const Context& ctx, config::Env& env);

}  // namespace rigkit::cluster_checks
