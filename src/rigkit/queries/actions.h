// Named statements that change the cluster, sent to the master aggregator
// (CLUSTER MEMBER RESET goes to the restarted node itself). Each returns
// the connector's error unchanged, or "Simulating failure" when its
// failure point is enabled, in which case nothing was sent.
#pragma once

#include <string>

#include "host_connector/host_connector.h"
#include "rigkit/cluster/node.h"
#include "rigkit/queries/records.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::queries {

using host_connector::NodeConnector;

// The node is named by the hostname of its registered host and its SQL port.
[[nodiscard]] Status AttachLeaf(const Context& ctx, const NodeConnector& conn, const cluster::Node& node);
[[nodiscard]] Status DetachLeaf(const Context& ctx, const NodeConnector& conn, const cluster::Node& node);
[[nodiscard]] Status SnapshotDatabase(const Context& ctx, const NodeConnector& conn, const std::string& database);
[[nodiscard]] Status SyncSnapshotDatabase(const Context& ctx, const NodeConnector& conn, const std::string& database);
[[nodiscard]] Status RestoreRedundancy(const Context& ctx, const NodeConnector& conn, const std::string& database);
[[nodiscard]] Status Rebalance(const Context& ctx, const NodeConnector& conn, const std::string& database);
// The statement Rebalance sends, for telling the operator what to run.
std::string RebalanceStatement(const std::string& database);
[[nodiscard]] Status WaitForUpgrade(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Status UpgradeVariables(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Status PrepareForOnlineUpgrade(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Status UnlockUpgrade(const Context& ctx, const NodeConnector& conn);

// Whether the node has finished its safe restart: "CLUSTER MEMBER RESET 0"
// succeeds. Any failure of the statement means not yet, never an error.
bool IsSafeRestartDone(const Context& ctx, const NodeConnector& conn);

// Sets a configuration key in the node's file and on the running node
// (dravinctl update-config --set-global); no SQL is sent.
[[nodiscard]] Status UpdateConfig(const Context& ctx, const NodeConnector& conn, const std::string& key,
                                  const ConfigValue& value);

}  // namespace rigkit::queries
