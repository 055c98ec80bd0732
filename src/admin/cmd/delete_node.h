// delete-node: one node, or every node of the cluster, deleted through
// dravinctl on each node's host, leaves and child aggregators first
// detached from the master aggregator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin/cmd/config_commands.h"
#include "rigkit/cluster/node.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct DeleteNodeOptions {
  std::string CtlHost;
  util::PflagDravinID DravinID;  // at least 10 characters
  bool All = false;
  bool Stop = false;
  bool SkipRemove = false;
};

std::unique_ptr<rigkit::cmd::Command> DeleteNode(std::shared_ptr<config::Env> env);

[[nodiscard]] Status CheckDeleteNodeFlags(const DeleteNodeOptions& o);

// Whether any of the nodes is the master aggregator.
bool hasMA(const std::vector<cluster::Node>& nodes);

// The plan lines of the detach step: the leaves' remove-leaf calls, then the
// child aggregators' remove-aggregator calls, each in list order.
std::vector<std::string> getRemoveNodeTree(const std::vector<cluster::Node>& nodes);

// The plan: the detach step when there is one, then the nodes to delete
// under their hosts, in the order given (registry order).
std::string deleteNodeCommitMessage(const UpdateTargets& toDelete, const std::vector<cluster::Node>& toRemove,
                                    const DeleteNodeOptions& o);

// Detaches the leaves and child aggregators from the master aggregator,
// one after the other; other roles are passed over.
[[nodiscard]] Status removeNodeFromMaster(const Context& ctx, config::Env& env,
                                          const std::vector<cluster::Node>& nodes);

}  // namespace rigkit::admin::cmd
