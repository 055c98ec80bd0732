// enable-high-availability: raises a running cluster to redundancy 2 by
// pairing its online leaves across hosts and moving one leaf of every pair
// into availability group 2.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rigkit/cluster/node.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct EnableHighAvailabilityOptions {
  // Read only for their deprecation notes.
  std::string User;
  util::PflagRequiredString Password;
  bool SkipDiskCheck = false;
  bool SkipColocateCheck = false;
};

// An online leaf's running node, by the leaf's ID (its node ID).
using LeafNodes = std::map<std::string, cluster::Node>;

std::unique_ptr<rigkit::cmd::Command> EnableHighAvailability(std::shared_ptr<config::Env> env);

// The leaves for which `pred` holds and the others, each in input order.
std::pair<std::vector<queries::MVNode>, std::vector<queries::MVNode>> partitionLeaves(
    const std::vector<queries::MVNode>& leaves, const std::function<bool(const queries::MVNode&)>& pred);

// One leaf of every pair, the one to move to availability group 2; pairs
// are made across the registered hosts of the leaves' nodes.
std::vector<queries::MVNode> getLeavesToRemove(const std::vector<queries::MVNode>& leaves, const LeafNodes& nodes);

// Each online leaf uses at most half of its maximum table memory.
[[nodiscard]] Status memoryCheck(const Context& ctx, const std::vector<queries::MVNode>& leaves);
// Each online leaf has at least half of its data disk free.
[[nodiscard]] Status diskCheck(const Context& ctx, const std::vector<queries::MVNode>& leaves);
// No registered host holds more than half of the leaves.
[[nodiscard]] Status colocateCheck(const std::vector<queries::MVNode>& leaves, const LeafNodes& nodes);

struct EnableHighAvailabilityPlan {
  cluster::Node Master;
  std::vector<queries::MVNode> LeavesToMove;
  std::vector<std::string> Databases;
  EnableHighAvailabilityOptions* Options = nullptr;
};

[[nodiscard]] Result<std::string> enableHighAvailabilityCommitMessage(const EnableHighAvailabilityPlan& plan);

}  // namespace rigkit::admin::cmd
