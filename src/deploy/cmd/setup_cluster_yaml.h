// The cluster-file road of setup-cluster: read what runs, plan the
// difference to the file, confirm it, carry it out step by step (nothing is
// undone when a step fails) and print the cluster that results.
#pragma once

#include <optional>
#include <vector>

#include "deploy/cmd/action_plan.h"
#include "deploy/cmd/cluster_config.h"
#include "deploy/cmd/setup_cluster.h"
#include "rigkit/config/env.h"
#include "util/error.h"

namespace rigkit::deploy::cmd {

[[nodiscard]] Status setupClusterYAML(config::Env& env, const SetupCommands& lowlevel, ClusterConfig requested);

// The steps in their order; the first error ends it.
[[nodiscard]] Status ExecuteActionPlan(config::Env& env, const SetupCommands& lowlevel, const ActionPlan& plan);

// The registry and the nodes as they are now: a host list and a node list.
[[nodiscard]] Status PostProcessing(config::Env& env, const ActionPlan& plan);

// The steps of ExecuteActionPlan.
[[nodiscard]] Status registerHosts(config::Env& env, const HostRegistrar& registrar, const system::HostList& hosts,
                                   const std::optional<system::pkg::Metadata>& meta);
[[nodiscard]] Status installDravinServer(config::Env& env, const SetupCommands& lowlevel, const ActionPlan& plan);
[[nodiscard]] Status restartIfRequired(const Context& ctx, config::Env& env, bool restart);
[[nodiscard]] Status registerNodes(const Context& ctx, config::Env& env,
                                   const HostArgsMap<dravinctl::client::RegisterNodeArgs>& nodes);
[[nodiscard]] Status deployNodesAcrossCluster(config::Env& env, const NodeActions& actions);
[[nodiscard]] Status performMasterActions(const Context& ctx, config::Env& env, const MasterNode& master);
// One unit per host; each holds the snapshot lock for all of its creations,
// so nodes are created one host at a time while the connections are made
// in parallel.
[[nodiscard]] Status parallelCreateAllNodes(const Context& ctx, config::Env& env,
                                            const HostArgsMap<dravinctl::client::CreateNodeArgs>& nodes);
[[nodiscard]] Status enableHA(config::Env& env, const std::optional<dravinctl::client::EnableHighAvailabilityArgs>& args);
[[nodiscard]] Status addLeavesToCluster(const Context& ctx, config::Env& env,
                                        const std::vector<dravinctl::client::AddLeafArgs>& leaves);
[[nodiscard]] Status addAggregatorsToCluster(const Context& ctx, config::Env& env,
                                             const std::vector<dravinctl::client::AddAggregatorArgs>& aggregators);
// Best effort: a failed optimize or update-config call is reported (in JSON
// on standard error) and the others still run.
[[nodiscard]] Status optimizeCluster(config::Env& env, const std::optional<dravinctl::client::OptimizeArgs>& args);

}  // namespace rigkit::deploy::cmd
