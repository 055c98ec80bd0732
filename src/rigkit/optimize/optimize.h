// Planning the tuning of the hosts that run leaves: which hosts get a
// `dravinctl optimize` call, and which (the master aggregator's) get the
// default number of partitions per leaf. Shared by the administration and
// the deployment programs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravinctl/client/args.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::optimize {

// One host's share of the plan. Every host of a plan shares one arguments
// record and one partition count.
struct HostOptimization {
  std::shared_ptr<const dravinctl::client::OptimizeArgs> OptimizeArgs;  // null: no optimize call
  std::shared_ptr<const int64_t> DefaultPartitionsPerLeaf;               // null: no partition setting
};

using Plan = std::map<system::HostID, HostOptimization>;

// Every host holding a leaf gets `args`; when every such host has the same
// number of leaves and of processors, each master host also gets the
// partition count. The processors are counted over each leaf host's
// connection; a failure there ends the planning.
[[nodiscard]] Result<Plan> dryOptimize(const Context& ctx, config::Env& env, const cluster::RoleMap& roles,
                                       const dravinctl::client::OptimizeArgs& args);

// The common core count over the common leaf count (at least 1); nothing
// when the counts differ between hosts or there are none.
std::optional<int64_t> computeDefaultPartitionsPerLeaf(const std::vector<int64_t>& leafCounts,
                                                       const std::vector<int64_t>& coreCounts);

std::string makeOptimizeCommandString(const dravinctl::client::OptimizeArgs& args);

// The update-config call that sets the partition count.
std::string partitionsCommandString(int64_t count);

// How one planned call went: its command text, its host and its outcome.
using CallReport = std::function<void(const std::string& call, const system::HostPtr& host, const Status& st)>;

// Runs the plan over `hosts` in their order (a host without an entry has
// nothing to do), showing each call as it starts. A call that fails is only
// reported, and so is a lost connection for an optimize call; what ends the
// run is a host whose dravinctl cannot be found, or a lost connection for
// the partition count.
[[nodiscard]] Status ExecutePlan(const Context& ctx, config::Env& env, const Plan& plan,
                                 const system::HostList& hosts, const CallReport& report);

}  // namespace rigkit::optimize
