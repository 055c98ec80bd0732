// The steps that check, before anything changes, that a cluster can be
// upgraded or restarted, and the lockdown an online upgrade across 7.0
// puts first. A broken condition fails the step, and with it the plan.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host_connector/host_connector.h"
#include "ssh/semaphore.h"
#include "upgrade_steps/step.h"
#include "util/channel.h"

namespace rigkit::upgrade_steps {

// Steps whose Init and Undo have nothing to do.
class CheckStep : public Step {
 public:
  Status Init(const Context&, config::Env&) override { return Ok(); }
  Status Undo(const Context&, config::Env&) override { return Ok(); }
  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
};

class StepHealthCheck final : public CheckStep {
 public:
  bool Online = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Cluster health checks"; }
};

class StepCheckDurability final : public CheckStep {
 public:
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Check that all nodes have the same transaction_buffer value"; }
};

class StepCheckDR final : public CheckStep {
 public:
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no databases replicating across clusters."; }
};

// At most this many repair checks talk to one node at a time.
inline constexpr int kRepairChecksPerNode = 8;

// Node identifier to the semaphore that bounds the repair checks on it.
using ConnectionLimiter = std::map<std::string, std::shared_ptr<ssh::Semaphore>>;

class StepCheckColumnstore final : public CheckStep {
 public:
  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context& ctx, config::Env& env) override;
  std::string Name() const override { return "Check that all columnstore tables can be safely upgraded"; }

 private:
  ConnectionLimiter connectionLimiter;
};

class StepCheckNoRebalance final : public CheckStep {
 public:
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no pending rebalance operations"; }
};

class StepPrepareForOnlineUpgrade final : public Step {
 public:
  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override {
    return "Lockdown most DDL and clustering operations to prepare for online upgrade";
  }
  // Unlocks the cluster again.
  Status Undo(const Context& ctx, config::Env& env) override;
};

// The repair check of the columnstore step: every master partition's
// columnstore tables are asked for pending repairs, in shuffled order on
// the parallel executor, no node serving more than kRepairChecksPerNode at
// once. `limiter` gains a semaphore for every node holding a partition.
[[nodiscard]] Status CheckMissingBlobs(const Context& ctx, config::Env& env, ConnectionLimiter& limiter);
// The disk-space check of the columnstore step.
[[nodiscard]] Status CheckDiskSpace(const Context& ctx, config::Env& env);

}  // namespace rigkit::upgrade_steps
