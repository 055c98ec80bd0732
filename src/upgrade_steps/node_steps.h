// The steps that take database nodes down and bring them back: restarts of
// one availability group's leaves, of the child aggregators, of the master
// aggregator or of the whole cluster, and the detach and attach of a leaf
// group around its restart. A node started after a new package was
// installed comes up on it, which is what makes a restart an upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_connector/host_connector.h"
#include "rigkit/cluster/node.h"
#include "rigkit/cluster/snapshot.h"
#include "upgrade_steps/step.h"

namespace rigkit::upgrade_steps {

// Restarts `nodes` after the operator's consent: stops them (master
// first), starts them with the suite's version stamped into their
// configuration (leaves first) and waits until each has recovered its
// databases locally.
[[nodiscard]] Status UpgradeNodes(const Context& ctx, config::Env& env, bool disableAutoRestart,
                                  const std::vector<cluster::Node>& nodes);

// Steps that undo nothing.
class NodeStep : public Step {
 public:
  Status Undo(const Context&, config::Env&) override { return Ok(); }
};

class StepUpgradeLeaves final : public NodeStep {
 public:
  int64_t Group = 1;
  bool DisableAutoRestart = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context& ctx, config::Env& env) override;
  std::string Name() const override;

 private:
  std::vector<cluster::Node> leaves;
};

class StepUpgradeAggregators final : public NodeStep {
 public:
  bool DisableAutoRestart = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context& ctx, config::Env& env) override;
  std::string Name() const override { return "Restart child aggregators"; }

 private:
  std::vector<cluster::Node> aggs;
};

class StepUpgradeMaster final : public NodeStep {
 public:
  bool DisableAutoRestart = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context& ctx, config::Env& env) override;
  std::string Name() const override { return "Restart master aggregator"; }

 private:
  std::optional<cluster::Node> master;
};

class StepUpgradeCluster final : public NodeStep {
 public:
  bool DisableAutoRestart = false;

  std::optional<util::outline::Tree> Description() const override;
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context& ctx, config::Env& env) override;
  std::string Name() const override { return "Restart entire cluster"; }

 private:
  cluster::RoleMap roles;
  std::vector<host_connector::NodeConnector> nodes;
};

class StepDetachLeaves final : public NodeStep {
 public:
  int64_t Group = 1;
  bool TestPrompt = false;

  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override;
};

class StepAttachLeaves final : public NodeStep {
 public:
  int64_t Group = 1;

  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override;
};

}  // namespace rigkit::upgrade_steps
