// update-config and optimize: server configuration across the cluster.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rigkit/cluster/node.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/optimize/optimize.h"
#include "rigkit/system/host.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct UpdateConfigOptions {
  UpdateConfigOptions() { DravinID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool All = false;
  std::string Key;
  std::string Value;
  bool Global = false;
  bool Reset = false;
};

struct OptimizeOptions {
  bool NoNuma = false;
  util::PflagOptionalInt MemoryPercentage;
};

// Hosts and the node IDs to update on each, in registry order.
using UpdateTargets = std::vector<std::pair<system::HostPtr, std::vector<std::string>>>;

// The nodes filed under their hosts, the hosts in registry order.
UpdateTargets NodesByHost(config::Env& env, const std::vector<cluster::Node>& nodes);

std::unique_ptr<rigkit::cmd::Command> UpdateConfig(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> Optimize(std::shared_ptr<config::Env> env);

[[nodiscard]] Status CheckUpdateConfigFlags(const UpdateConfigOptions& o);

// Whether the master aggregator's dravinctl lists `key` as a sync variable.
[[nodiscard]] Result<bool> isSyncVar(const Context& ctx, config::Env& env, const std::string& key);

std::string updateConfigCommitMessage(const UpdateTargets& targets, const UpdateConfigOptions& o);

// The plan text; entries in the order of `hosts` (registry order).
std::string optimizeCommitMessage(const optimize::Plan& plan, const system::HostList& hosts);

}  // namespace rigkit::admin::cmd
