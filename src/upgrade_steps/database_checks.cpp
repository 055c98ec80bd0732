// The checks of a plan crossing 7.0 that read settings and databases one
// statement at a time: durability, cross-cluster replication, rebalance.
#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/reads.h"
#include "rigkit/queries/row_read.h"
#include "upgrade_steps/check_helpers.h"
#include "upgrade_steps/check_steps.h"

namespace rigkit::upgrade_steps {

namespace {

using config::connection_manager::Privilege;

constexpr std::string_view kUnknownDatabase = "Error 1049: Unknown database";

}  // namespace

// Compares each node with the first one listed and stops at the first mismatch. An empty listing
// passes.
Status StepCheckDurability::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return listed;
  std::optional<std::string> reference;
  for (const cluster::Node& n : nodes) {
    auto conn = host_connector::NewNodeConnector(ctx, env, n);
    if (!conn) return Fail(conn.error());
    auto value = queries::GetVariableAsString(ctx, *conn, "transaction_buffer");
    if (!value) return Fail(value.error());
    // The first node only sets the reference, as there is nothing to compare it with yet.
    if (!reference) {
      reference = *value;
      continue;
    }
    // Only durability on or off matters; sizes may differ.
    if ((*reference == "0") != (*value == "0")) {
      return Fail(
          Errorf("Cannot upgrade: found different values '{}' and '{}' for transaction_buffer", *reference, *value));
    }
  }
  return Ok();
}

Status StepCheckDR::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto dbs = queries::GetDistributedDatabasesFromInfoSchema(ctx, *master);
  if (!dbs) return Fail(dbs.error());
  for (const queries::DistributedDatabase& d : *dbs) {
    // A non-empty RemoteName marks a database replicated from elsewhere. Databases that
    // IsUserDatabase rejects do not block the upgrade, whatever their RemoteName.
    if (queries::IsUserDatabase(d.DatabaseName) && !d.RemoteName.empty()) {
      return Fail(Errorf("Cannot upgrade: database '{}' is being replicated from another cluster, which is not "
                         "supported when upgrading to Dravin 7.0",
                         d.DatabaseName));
    }
  }
  return Ok();
}

// Asks the master for the rebalance plan of each database in turn and fails at the first one with
// work pending. Nothing is rebalanced here, only explained.
Status StepCheckNoRebalance::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto names = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!names) return Fail(names.error());
  for (const std::string& db : *names) {
    auto plan = queries::ExplainRebalance(ctx, *master, db);
    if (!plan) {
      // The server naming the database as unknown is proof enough that it is gone, so it is
      // reported and skipped. Any other failure goes to SkipIfDropped, which settles whether the
      // loop may go on.
      if (ErrorSays(plan.error(), kUnknownDatabase)) {
        if (auto st = env.Io->Println(fmt::format("Failed to explain rebalance for database `{}`. Encountered error "
                                                  "{}.  The database might have been dropped concurrently. ",
                                                  db, plan.error().What()));
            !st) {
          return st;
        }
        continue;
      }
      if (auto st = SkipIfDropped(ctx, env, *master, db,
                                  fmt::format("Failed to explain rebalance on database `{}`. ", db), plan.error());
          !st) {
        return st;
      }
      continue;
    }
    // An empty plan means there is nothing to move. Otherwise its rows go into the error, so the
    // operator sees which operations are pending.
    if (!plan->empty()) {
      return Fail(Errorf("Pending rebalance operations for database {}:\n{}", db, queries::RowsText(*plan)));
    }
  }
  return Ok();
}

}  // namespace rigkit::upgrade_steps
