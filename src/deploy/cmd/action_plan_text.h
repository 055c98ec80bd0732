// What the operator is shown of an action plan before it runs: one outline
// entry per kind of work, then the cluster that results. Passwords show
// only as a fixed mask.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "deploy/cmd/action_plan.h"
#include "deploy/cmd/cluster_config.h"
#include "dravin/role/role.h"
#include "dravinctl/client/args.h"
#include "rigkit/system/host.h"
#include "util/error.h"
#include "util/outline/outline.h"

namespace rigkit::io {
class API;
}

namespace rigkit::deploy::cmd {

inline constexpr const char* kClusterMatches = "The existing cluster matches the requested cluster definition.";

// Shows the plan and asks for confirmation; an empty plan is only reported
// (human format) and asks nothing. The error is the refusal's.
[[nodiscard]] Status CommitActionPlan(io::API& io, const ActionPlan& plan, const ClusterConfig& existing);

// The plan's entries in their fixed order; empty when there is nothing to do.
util::outline::Tree buildCommitMessage(const ActionPlan& plan);

// The node counts after the plan, and the entry that shows them; none when
// no count is above 0.
std::map<dravin::role::Role::Value, int> getFinalNodeCount(const ActionPlan& plan, const ClusterConfig& existing);
std::optional<util::outline::Tree> getFinalClusterState(const ActionPlan& plan, const ClusterConfig& existing);

// The registration fields of a host about to be registered.
util::outline::Tree HostInfoTree(const system::Host& host);

util::outline::Tree getServerInstallTree(const system::HostList& hosts, const std::string& version);

util::outline::Tree getCreateNodeCommitMesssage(const HostArgsMap<dravinctl::client::CreateNodeArgs>& nodes);
util::outline::Tree getCreateNodeCommitMessagePerHost(const std::vector<dravinctl::client::CreateNodeArgs>& nodes,
                                                      const std::string& hostname);
util::outline::Tree getRegisterNodeCommitMessage(const HostArgsMap<dravinctl::client::RegisterNodeArgs>& nodes);
util::outline::Tree getRegisterNodeCommitMessagePerHost(
    const std::vector<dravinctl::client::RegisterNodeArgs>& nodes, const std::string& hostname);

util::outline::Tree GetEnableHighAvailabilityCommitMessage(const dravinctl::client::EnableHighAvailabilityArgs& args);
util::outline::Tree getOptimizeCommitMessage(const dravinctl::client::OptimizeArgs& args);

}  // namespace rigkit::deploy::cmd
