/*
 * Carries out the cluster-wide work of a plan by sending statements over a connection to the
 * master aggregator, which each step opens for itself. Snapshots go through attempt, which sends a
 * statement, has a verdict function classify a failure by its text, and then retries, skips the
 * database or stops. StepUpdateConfig carries the earlier rebalance delay from Execute to Undo in
 * originalValues. How a failure ends differs by step: some return it, others turn it into a
 * warning or a printed line and give Ok.
 */
#include "upgrade_steps/cluster_steps.h"

#include <chrono>
#include <vector>

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "rigkit/config/doc_links.h"
#include "rigkit/queries/actions.h"
#include "rigkit/queries/reads.h"
#include "rigkit/queries/waits.h"
#include "rigkit/wrench/wrench.h"
#include "upgrade_steps/check_helpers.h"
#include "util/clock.h"

namespace rigkit::upgrade_steps {

namespace {

using config::connection_manager::Privilege;
using host_connector::NodeConnector;

constexpr const char* kAutoAttach = "auto_attach";
constexpr const char* kLeafFailureDetection = "leaf_failure_detection";
// Besides naming the variable to the server, this is the key under which originalValues keeps the
// old delay between Execute and Undo.
constexpr const char* kAttachRebalanceDelay = "attach_rebalance_delay_seconds";

constexpr int kSnapshotAttempts = 5;
constexpr std::chrono::seconds kSnapshotRetryPause{5};

// A whole day, against 20 minutes when the ShorterTimeouts wrench is set.
constexpr std::chrono::seconds kRecoveryTimeout{86400};
constexpr std::chrono::seconds kShorterRecoveryTimeout{1200};

Result<NodeConnector> master(const Context& ctx, config::Env& env) {
  return host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
}

// An exact, case-sensitive match, so the fragments below must follow the server's wording to the
// letter.
bool holds(const Error& e, std::string_view text) { return e.What().find(text) != std::string::npos; }

// Both fragments must be present, so an error with just one of them is not retried on this ground.
// Both verdict functions ask this first.
bool noMasterInstance(const Error& e) {
  return holds(e, "has no master instance.") &&
         holds(e, "offline leaf nodes by running SHOW LEAVES and bring them back online");
}

// What a failed snapshot statement leads to.
enum class Next { Retry, Skip, Stop };

struct Verdict {
  // Stop is the default, so the empty Verdict a classifier returns for an unknown error ends the
  // attempts; its line is not shown.
  Next next = Next::Stop;
  std::string line;  // the progress text shown for it
};

Verdict snapshotVerdict(const std::string& db, const Error& e) {
  const std::string text = e.What();
  if (noMasterInstance(e)) {
    return {Next::Retry, fmt::format("SNAPSHOT DATABASE `{}` encountered error {}. Retrying in 5 seconds.", db, text)};
  }
  if (holds(e, "Error 1049: Unknown database ")) {
    return {Next::Skip, fmt::format("SNAPSHOT DATABASE `{}` encountered error {}, likely due to concurrent drop "
                                    "database. Continuing with upgrade.",
                                    db, text)};
  }
  // This message names a drop and a failover alike, so it cannot justify skipping. After a
  // failover the next attempt may succeed; after a drop it is skipped if it then reports "Error
  // 1049: Unknown database ".
  if (holds(e, "Error 2273: Snapshot for database") &&
      holds(e, "was aborted because of concurrent database drop or failover.")) {
    return {Next::Retry, fmt::format("SNAPSHOT DATABASE `{}` encountered error {}  Retrying in 5 seconds.", db, text)};
  }
  return {};
}

Verdict syncSnapshotVerdict(const std::string& db, const Error& e) {
  const std::string text = e.What();
  // Error 1049 comes in two forms here, told apart by what follows the number: "Leaf Error"
  // together with "Unknown database" is retried, while "Unknown database " directly after the
  // number skips the database.
  if (noMasterInstance(e) || (holds(e, "Error 1049: Leaf Error") && holds(e, "Unknown database"))) {
    return {Next::Retry,
            fmt::format("waiting for SNAPSHOT DATABASE `{}` encountered error {}. Retrying in 5 seconds.", db, text)};
  }
  if (holds(e, "Error 1049: Unknown database ")) {
    return {Next::Skip, fmt::format("waiting for SNAPSHOT DATABASE `{}` encountered error {}, likely due to "
                                    "concurrent drop database. Continuing with upgrade.",
                                    db, text)};
  }
  return {};
}

using Statement = std::function<Status()>;
using Classify = std::function<Verdict(const Error&)>;

using Failed = std::function<Error(const Error&)>;

// Sends a statement up to five times, pausing between attempts on the
// context's clock. Ok(true) when it succeeded, Ok(false) when the database
// is to be skipped; `unclassified` names the error of a failure that is not
// retried, `failed` that of the last attempt.
Result<bool> attempt(const Context& ctx, config::Env& env, const Statement& send, const Classify& classify,
                     const Failed& unclassified, const Failed& failed) {
  for (int i = 1;; ++i) {
    auto st = send();
    if (st) return true;
    Verdict v = classify(st.error());
    if (v.next == Next::Stop) return Fail(unclassified(st.error()));
    // Shown before the skip is acted on, so the operator also sees why a database was passed over.
    if (auto shown = env.Io->Spin(v.line); !shown) return Fail(shown.error());
    if (v.next == Next::Skip) return false;
    // When the pause does not complete, the context's error is returned in place of the
    // statement's.
    if (!ctx.Time().SleepFor(ctx, kSnapshotRetryPause)) return Fail(ctx.Err().error());
    // Failures 1 to 4 go round again; the fifth ends here, after its pause, with the error built
    // by `failed`.
    if (i == kSnapshotAttempts) return Fail(failed(st.error()));
  }
}

Status takeSnapshots(const Context& ctx, config::Env& env) {
  auto conn = master(ctx, env);
  if (!conn) return Fail(conn.error());
  auto names = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *conn);
  if (!names) return Fail(names.error());
  SpinScope spin(env);
  for (const std::string& db : *names) {
    if (auto st = env.Io->Spin(fmt::format("SNAPSHOT DATABASE `{}`", db)); !st) return st;
    // Serves as both error builders of the first attempt call, so a failure reads the same whether
    // it was not retried or outlasted its retries. The wait below words the two differently.
    const Failed snapshotFailed = [&](const Error& e) {
      return Errorf("Failed to perform SNAPSHOT DATABASE `{}`. Encountered error {}.", db, e.What());
    };
    auto taken = attempt(
        ctx, env, [&] { return queries::SnapshotDatabase(ctx, *conn, db); },
        [&](const Error& e) { return snapshotVerdict(db, e); }, snapshotFailed, snapshotFailed);
    if (!taken) return Fail(taken.error());
    // A skipped database has no snapshot to wait for.
    if (!*taken) continue;
    if (auto st = env.Io->Spin(fmt::format("Waiting for SNAPSHOT DATABASE `{}`", db)); !st) return st;
    auto synced = attempt(
        ctx, env, [&] { return queries::SyncSnapshotDatabase(ctx, *conn, db); },
        [&](const Error& e) { return syncSnapshotVerdict(db, e); },
        [&](const Error& e) {
          return Errorf("Failed to wait for SNAPSHOT DATABASE `{}` to finish. Encountered error {}", db, e.What());
        },
        [&](const Error& e) {
          return Errorf("Failed to perform wait for SNAPSHOT DATABASE `{}`. Encountered error {}.", db, e.What());
        });
    if (!synced) return Fail(synced.error());
  }
  // Stopped by hand so that the spinner is gone before the result line is printed; the scope's own
  // stop comes only on return.
  env.Io->StopSpin();
  return env.Io->Succeed("Snapshots completed");
}

}  // namespace

std::string SyncReplicationDocURL() { return std::string(config::doclinks::kSyncReplication); }

Status SetGlobalDravinVars(const Context& ctx, config::Env& env, const GlobalVars& varsToSet, bool ignoreFailure) {
  auto conn = master(ctx, env);
  if (!conn) return Ok();
  SpinScope spin(env);
  // The map yields names in sorted order, so attach_rebalance_delay_seconds is set before
  // auto_attach and leaf_failure_detection. Variables set before a failure keep their new values.
  for (const auto& [name, value] : varsToSet) {
    if (value.empty()) continue;
    if (auto st = env.Io->Spin(fmt::format("Setting {} to {}", name, value)); !st) return st;
    auto set = queries::UpdateConfig(ctx, *conn, name, value);
    env.Io->StopSpin();
    if (set) {
      if (auto st = env.Io->Succeed(fmt::format("Set {} to {}", name, value)); !st) return st;
      continue;
    }
    if (!ignoreFailure) return set;
    if (auto st = env.Io->Fail(fmt::format("Could not set {}: {}", name, set.error().What())); !st) return st;
  }
  return Ok();
}

// Configuration for the time of the plan.

std::optional<util::outline::Tree> StepUpdateConfig::Description() const {
  util::outline::Tree lines;
  // A vector keeps the lines in the order written here; GlobalVars would sort them by name.
  for (const auto& [name, value] : std::vector<std::pair<const char*, const queries::ConfigValue*>>{
           {kAutoAttach, &AutoAttach},
           {kLeafFailureDetection, &LeafFailureDetection},
           {kAttachRebalanceDelay, &AttachRebalanceDelaySeconds}}) {
    if (!value->empty()) lines = lines.Add(fmt::format("Set {} to {}", name, *value));
  }
  return lines;
}

Status StepUpdateConfig::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  if (auto st = env.Io->Println("Updating node configuration:"); !st) return st;
  const GlobalVars varsToSet{{kAutoAttach, AutoAttach},
                             {kLeafFailureDetection, LeafFailureDetection},
                             {kAttachRebalanceDelay, AttachRebalanceDelaySeconds}};
  // Only the rebalance delay has a value of its own worth keeping; the
  // other two always end ON.
  originalValues.clear();
  // Without a master nothing is recorded. SetGlobalDravinVars then tries a connection of its own,
  // and gives Ok without changing anything if that fails too.
  if (auto conn = master(ctx, env)) {
    queries::ConfigValue before;
    if (!AttachRebalanceDelaySeconds.empty()) {
      auto read = queries::GetVariableAsString(ctx, *conn, kAttachRebalanceDelay);
      // Ends the step before any variable is changed, whatever IgnoreFailure says, because Undo
      // would not know the delay to put back.
      if (!read) return Fail(Wrapf(read.error(), "Could not get the value for variable {}", kAttachRebalanceDelay));
      before = *read;
    }
    // Stays empty when this step leaves the delay alone, and Undo then leaves it alone as well.
    originalValues[kAttachRebalanceDelay] = before;
  }
  if (auto st = SetGlobalDravinVars(ctx, env, varsToSet, IgnoreFailure); !st) return st;
  return env.Io->Println("");
}

Status StepUpdateConfig::Undo(const Context& ctx, config::Env& env) {
  const auto delay = originalValues.find(kAttachRebalanceDelay);
  // If the delay was 120 before Execute changed it, 120 is set again. A missing entry, as when
  // Execute did not run or found no master, becomes an empty value, which SetGlobalDravinVars
  // passes over.
  return SetGlobalDravinVars(ctx, env,
                             {{kAutoAttach, "ON"},
                              {kLeafFailureDetection, "ON"},
                              {kAttachRebalanceDelay, delay == originalValues.end() ? "" : delay->second}},
                             false);
}

// Snapshots.

Status StepSnapshotDatabases::Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  auto st = takeSnapshots(ctx, env);
  if (st || !logAndSkipErrors) return st;
  // With logAndSkipErrors the failure becomes a warning and the step succeeds, although databases
  // after the failed one got no snapshot.
  warnings.AddWarnings(Wrap(st.error(), "failed to perform databases snapshot").What(), {});
  return Ok();
}

// The replication mode of existing databases, when crossing 7.0.

Status StepUpgradeDatabasesToSyncReplication::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto conn = master(ctx, env);
  if (!conn) return Ok();
  auto async = queries::HasAsyncReplDatabases(ctx, *conn);
  if (!async) {
    // IgnoreFailure covers this query alone; a failed prompt or node update below still fails the
    // step.
    if (IgnoreFailure) return Ok();
    return Fail(async.error());
  }
  if (!*async) return Ok();
  auto yes = env.Io->Confirm(
      fmt::format("Do you want upgraded databases to use synchronous replication (default and strongly "
                  "recommended)? This choice only affects existing databases; newly created databases in Dravin 7.0 "
                  "use synchronous replication. For more information on replication, see {}",
                  SyncReplicationDocURL()),
      true);
  if (!yes) return Fail(yes.error());
  // Agreeing needs no change; only a refusal is written to the nodes.
  if (*yes) return Ok();
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return listed;
  // The setting goes to each node over its own connection, not through the master. The first
  // failure ends the loop, and nodes already written keep the setting, since this step's Undo does
  // nothing.
  for (const cluster::Node& n : nodes) {
    auto node = host_connector::NewNodeConnector(ctx, env, n);
    if (!node) return Fail(node.error());
    dravinctl::client::UpdateConfigArgs args;
    args.DravinIDs = {node->DravinID};
    args.Key = "upgrade_skip_sync_repl_step";
    args.Value = "on";
    if (auto st = node->Ctl->UpdateConfig(ctx, args); !st) return st;
  }
  return Ok();
}

// Global variables to cluster variables, after crossing 7.0.

Status StepUpgradeVariables::Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  // Gives Ok for every failure, so this step cannot fail the plan; the warning carries the error
  // and the manual remedy. Print results are dropped so that the warning is added regardless.
  auto report = [&](const Error& e) {
    (void)env.Io->Println(fmt::format("Could not upgrade variables: {}", e.What()));
    (void)env.Io->Println("Run UPGRADE VARIABLES manually on the master aggregator.");
    warnings.AddWarnings(
        Wrap(e, "UPGRADE VARIABLES failed, it needs to be manually run on the Master Aggregator. The error was")
            .What(),
        {});
    return Ok();
  };
  auto conn = master(ctx, env);
  if (!conn) return report(conn.error());
  auto upgraded = queries::GetVariableAsString(ctx, *conn, "upgraded_variables");
  if (!upgraded) return report(upgraded.error());
  // Makes a repeated run harmless: a cluster already upgraded is not sent the statement again.
  if (*upgraded == "ON") return Ok();
  if (auto st = queries::UpgradeVariables(ctx, *conn); !st) return report(st.error());
  return Ok();
}

// Recovery after the restarts.

Status StepWaitForRecovery::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto conn = master(ctx, env);
  if (!conn) return Fail(conn.error());
  SpinScope spin(env);
  if (ForReplLog) {
    if (auto st = env.Io->Spin("Waiting for the databases to recover and upgrade to new type of replication"); !st) {
      return st;
    }
    // Unlike the partition recovery below, this wait is given no timeout here.
    if (auto st = queries::WaitForUpgrade(ctx, *conn); !st) {
      return Fail(Wrap(st.error(), "Could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR "
                                   "UPGRADE` manually on the Master Aggregator. The last error was"));
    }
    return Ok();
  }
  const std::chrono::nanoseconds timeout =
      wrench::Wrenched(wrench::ShorterTimeouts) ? kShorterRecoveryTimeout : kRecoveryTimeout;
  if (auto st = env.Io->Spin("Waiting for the databases to recover"); !st) return st;
  if (auto st = queries::WaitForPartitionRecovery(ctx, *conn, timeout); !st) {
    // The scope would stop the spinner only after the failure line was printed, so it is stopped
    // first.
    env.Io->StopSpin();
    (void)env.Io->Fail("Cluster did not come back online");
    return st;
  }
  return Ok();
}

// The final rebalance of an online plan.

Status StepRebalancePartitions::Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  auto conn = master(ctx, env);
  if (!conn) return Fail(conn.error());
  auto names = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *conn);
  if (!names) {
    // No warning is added here: the operator learns of it from this line alone, and the step
    // succeeds if it could be printed.
    return env.Io->Println(
        "Could not get user databases for rebalance partitions. Please run `REBALANCE PARTITIONS` on every database");
  }
  std::vector<std::string> failures;
  for (const std::string& db : *names) {
    if (auto st = queries::Rebalance(ctx, *conn, db); !st) {
      std::string text = fmt::format("Could not rebalance partitions for database `{}`: {}\nPlease run `{}` manually",
                                     db, st.error().What(), queries::RebalanceStatement(db));
      (void)env.Io->Println(text);
      // Collected rather than returned, so the remaining databases are still rebalanced; one
      // warning then lists each failure with the statement to run.
      failures.push_back(std::move(text));
    }
  }
  if (!failures.empty()) warnings.AddWarnings("Could not rebalance partitions for all databases:", failures);
  return Ok();
}

}  // namespace rigkit::upgrade_steps
