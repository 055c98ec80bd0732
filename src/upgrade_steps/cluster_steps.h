// The steps that work on the cluster as a whole through its master
// aggregator, around the node restarts: the server variables changed for
// the time of a plan, database snapshots, the replication mode of existing
// databases, the upgrade of global variables, the wait for recovery and
// the final rebalance.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "rigkit/queries/records.h"
#include "upgrade_steps/step.h"

namespace rigkit::upgrade_steps {

// Variable name to the value to give it; an empty value leaves it alone.
using GlobalVars = std::map<std::string, queries::ConfigValue>;

// Sets each non-empty variable cluster-wide through the master aggregator,
// one after another. Without a reachable master it does nothing. With
// `ignoreFailure` a variable that cannot be set is reported and the others
// are still set; otherwise the first failure ends it.
[[nodiscard]] Status SetGlobalDravinVars(const Context& ctx, config::Env& env, const GlobalVars& varsToSet,
                                         bool ignoreFailure);

// Steps whose Init and Undo have nothing to do and that show no lines.
class ClusterStep : public Step {
 public:
  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Init(const Context&, config::Env&) override { return Ok(); }
  Status Undo(const Context&, config::Env&) override { return Ok(); }
};

class StepUpdateConfig final : public Step {
 public:
  queries::ConfigValue AutoAttach;
  queries::ConfigValue LeafFailureDetection;
  queries::ConfigValue AttachRebalanceDelaySeconds;
  bool IgnoreFailure = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override { return "Update node configuration"; }
  // auto_attach and leaf_failure_detection back to ON, the rebalance delay
  // to what it was when this step changed it.
  Status Undo(const Context& ctx, config::Env& env) override;

 private:
  GlobalVars originalValues;
};

class StepSnapshotDatabases final : public ClusterStep {
 public:
  explicit StepSnapshotDatabases(bool logAndSkipErrors = false) : logAndSkipErrors(logAndSkipErrors) {}
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Take snapshots of all databases"; }

 private:
  // The snapshot after the upgrade only warns; the one before fails the plan.
  bool logAndSkipErrors;
};

class StepUpgradeDatabasesToSyncReplication final : public ClusterStep {
 public:
  bool IgnoreFailure = false;

  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Switch databases to the replication mode chosen by the user."; }
};

class StepUpgradeVariables final : public ClusterStep {
 public:
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Upgrade several global variables to cluster variables."; }
};

class StepWaitForRecovery final : public ClusterStep {
 public:
  bool ForReplLog = false;

  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Wait for all databases to recover."; }
};

class StepRebalancePartitions final : public ClusterStep {
 public:
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Rebalance partitions in the cluster"; }
};

// Where the replication question sends the operator for more.
std::string SyncReplicationDocURL();

}  // namespace rigkit::upgrade_steps
