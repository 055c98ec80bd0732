/*
 * Each wait hands a single try to waitUntil, which repeats it until it says true, returns an error
 * or runs out of time. A try answers false for "not yet" and an error only for what should end the
 * wait. Tries keep no progress between them: each reads the state afresh and checks it from the
 * start.
 */
#include "rigkit/queries/waits.h"

#include <fmt/core.h>

#include <functional>

#include "io/manager.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/actions.h"
#include "rigkit/queries/partition_role/partition_role.h"
#include "rigkit/queries/reads.h"
#include "rigkit/queries/row_read.h"
#include "util/state_change.h"

namespace rigkit::queries {

namespace {

using dravin::role::Role;

// One try, under a context that the wait's time-out ends: done, not yet, or
// an error that ends the wait.
using Try = std::function<Result<bool>(const Context&)>;

// Adapts a try to util::StateChange: the target state is true, so false leads to another refresh
// after the pause. The lambda holds references to this function's arguments, which is sound
// because WaitForState runs to its end before they go away.
Status waitUntil(const Context& ctx, std::chrono::nanoseconds timeout, std::chrono::nanoseconds pause,
                 const Try& once) {
  util::StateChange<bool> change;
  change.Target = true;
  change.Timeout = timeout;
  change.NextRefresh = util::ConstantRefresh(pause);
  change.Refresh = [&](const Context& tryCtx) -> Result<bool> {
    // Some tries treat every failure as "not yet"; without this check a
    // cancelled run would keep trying, failing at once, until the time-out.
    if (auto live = tryCtx.Err(); !live) return Fail(live.error());
    return once(tryCtx);
  };
  Status st = change.WaitForState(ctx);
  // A try that failed because the context ended reports the context.
  if (!st && ctx.Done()) return ctx.Err();
  return st;
}

constexpr std::chrono::nanoseconds kNoPause{1};

// States a database may stay in once its node counts as recovered. "online" does for every role;
// roles other than Leaf and Aggregator accept nothing else.
bool acceptable(Role role, const std::string& state) {
  if (state == "online") return true;
  if (role == Role::Leaf) return state == "pending" || state == "replicating";
  if (role == Role::Aggregator) return state == "replicating";
  return false;
}

}  // namespace

Status WaitForNodesToBeOnline(const Context& ctx, const std::vector<NodeConnector>& conns) {
  return waitUntil(ctx, kNodesOnlineTimeout, kNoPause, [&](const Context& tctx) -> Result<bool> {
    for (const NodeConnector& c : conns) {
      // A failed check counts as "not yet", so a node that does not answer while restarting does
      // not end the wait.
      if (!IsSafeRestartDone(tctx, c)) return false;
    }
    return true;
  });
}

Status WaitForLocalRecovery(const Context& ctx, const NodeConnector& conn, Role role) {
  return waitUntil(ctx, kLocalRecoveryTimeout, kNoPause, [&](const Context& tctx) -> Result<bool> {
    // The databases are read only after the restart is done. From there on a failed read ends the
    // wait, unlike a failed restart check.
    if (!IsSafeRestartDone(tctx, conn)) return false;
    auto rows = ShowDatabasesExtended(tctx, conn);
    if (!rows) return Fail(rows.error());
    for (const Row& r : *rows) {
      const std::string& state = Cell(r, "State");
      if (acceptable(role, state)) continue;
      if (state == "unrecoverable") return Fail(Errorf("Database {} is unrecoverable", Cell(r, "Database")));
      // Returns at the first database that is not ready, so an "unrecoverable" one further down is
      // noticed only in a later try, once those before it are acceptable.
      return false;
    }
    return true;
  });
}

Status WaitForPartitionRecovery(const Context& ctx, const NodeConnector& conn, std::chrono::nanoseconds timeout,
                                std::chrono::nanoseconds pause) {
  return waitUntil(ctx, timeout, pause, [&](const Context& tctx) -> Result<bool> {
    auto status = ShowClusterStatus(tctx, conn);
    if (!status) return Fail(status.error());
    for (const ClusterStatus& s : *status) {
      // Being detached excuses only "pending"; a "recovering" partition holds the wait up whatever
      // its role.
      if ((s.State == "pending" && s.Role != "detached") || s.State == "recovering") return false;
    }
    return true;
  });
}

Status WaitForPromotions(const Context& ctx, config::Env& env, int64_t group) {
  auto master = host_connector::NewMasterConnector(ctx, env, host_connector::Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto leaves = GetLeaves(ctx, *master);
  if (!leaves) return Fail(leaves.error());
  // The leaves that must give up their replicas, as they stand now.
  std::vector<std::string> watched;
  for (const MVNode& l : *leaves) {
    // Chosen once, before the polling: a leaf that comes online later is not waited for. With no
    // match the list stays empty, and the first successful status read ends the wait.
    if (l.AvailabilityGroup == group && l.State == "online") watched.push_back(l.ID);
  }
  // Printed only in the human format, which keeps the line out of other output formats.
  if (env.Io->GetFormat() == io::output::Format::Human) {
    if (auto st = env.Io->Println(fmt::format("Waiting for all partitions in AG {} to be promoted", group)); !st) {
      return st;
    }
  }
  return waitUntil(ctx, kPromotionsTimeout, kNoPause, [&](const Context& tctx) -> Result<bool> {
    auto status = ShowClusterStatus(tctx, *master);
    if (!status) return Fail(status.error());
    for (const ClusterStatus& s : *status) {
      // Reference partitions and databases that hold no user data are left out, so replicas of
      // those on a watched leaf do not hold up the wait.
      if (!IsUserDatabase(s.Database) || s.MetadataRole == "Reference") continue;
      if (!partition_role::PartitionRole(s.Role).IsSlave()) continue;
      for (const std::string& id : watched) {
        // One replica left on a watched leaf is enough to go on waiting. With leaves "3" and "4"
        // watched, an "async slave" row on node "4" gives false, while a "master" row there was
        // already skipped above.
        if (s.NodeID == id) return false;
      }
    }
    return true;
  });
}

}  // namespace rigkit::queries
