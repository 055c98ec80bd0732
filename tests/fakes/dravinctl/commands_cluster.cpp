// Cluster membership, answered on the master aggregator's host.
#include "sim.h"

namespace rigkit::testing::sim {

std::vector<Subcommand> ClusterSubcommands() { return {}; }

}  // namespace rigkit::testing::sim
