// Waits that repeat a read until the cluster reaches a state.
//
// Each try starts right after the previous one (the pace is that of the
// dravinctl runs) unless a pause is given. Every wait checks its context
// before each try and, once the context has ended (the operator
// interrupted the run), ends with the context's error instead of polling
// on until its time-out. A wait that runs out of time ends with
// "timeout while waiting for state to become 'true'". Time-outs and pauses
// follow the context's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "dravin/role/role.h"
#include "host_connector/host_connector.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::queries {

using host_connector::NodeConnector;

inline constexpr std::chrono::nanoseconds kNodesOnlineTimeout = std::chrono::minutes(20);
inline constexpr std::chrono::nanoseconds kLocalRecoveryTimeout = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kPromotionsTimeout = std::chrono::hours(24);

// Until every node has finished its safe restart. A try asks the nodes in
// order and stops at the first that has not.
[[nodiscard]] Status WaitForNodesToBeOnline(const Context& ctx, const std::vector<NodeConnector>& conns);

// Until a restarted node has finished its safe restart and recovered its
// databases: "online" everywhere; a leaf also accepts "pending" and
// "replicating", a child aggregator "replicating". A database found
// "unrecoverable" ends the wait with an error.
[[nodiscard]] Status WaitForLocalRecovery(const Context& ctx, const NodeConnector& conn, dravin::role::Role role);

// Until no partition of the cluster is still pending (unless detached) or
// recovering, as the master aggregator sees it.
[[nodiscard]] Status WaitForPartitionRecovery(const Context& ctx, const NodeConnector& conn,
                                              std::chrono::nanoseconds timeout,
                                              std::chrono::nanoseconds pause = std::chrono::nanoseconds(1));

// Until the leaves of availability group `group` that are online when the
// wait begins hold no replica of a user database's partition.
[[nodiscard]] Status WaitForPromotions(const Context& ctx, config::Env& env, int64_t group);

}  // namespace rigkit::queries
