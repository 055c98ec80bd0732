// start-node, stop-node and restart-node: whether database nodes run, for
// one node, the nodes of one role, or the whole cluster.
#pragma once

#include <memory>
#include <string>

#include "dravin/role/role.h"
#include "rigkit/cluster/node.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"
#include "util/pflag_enum.h"

namespace rigkit::admin::cmd {

struct StartNodeOptions {
  StartNodeOptions() { DravinID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool All = false;
  bool DisableAutoRestart = false;
  bool Force = false;
  dravin::role::Role Role;  // Unspecified: not given
  util::PflagEnum RoleFlag = util::NewPflagEnum(&Role);
};

struct StopNodeOptions {
  StopNodeOptions() { DravinID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool All = false;
  dravin::role::Role Role;
  util::PflagEnum RoleFlag = util::NewPflagEnum(&Role);
  bool Force = false;
};

struct RestartNodeOptions {
  RestartNodeOptions() { DravinID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool All = false;
  bool DisableAutoRestart = false;
  bool Online = false;
  bool Force = false;
};

std::unique_ptr<rigkit::cmd::Command> StartNode(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> StopNode(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> RestartNode(std::shared_ptr<config::Env> env);

// The flag rules, each with its fixed message.
[[nodiscard]] Status CheckStartNodeFlags(const StartNodeOptions& o);
[[nodiscard]] Status CheckStopNodeFlags(const StopNodeOptions& o);
[[nodiscard]] Status CheckRestartNodeFlags(const RestartNodeOptions& o);

// The plan of restart-node: the whole cluster with --all, else the two
// dravinctl calls on `hostname` with the ID as typed.
std::string restartNodeCommitMessage(const std::string& hostname, const RestartNodeOptions& o);

// Whether restarting `node` warns that its partitions go offline: a leaf,
// while the master aggregator's dravinctl is at least 7.0.0.
[[nodiscard]] Result<bool> needLeafWarning(const Context& ctx, config::Env& env, const cluster::Node& node);

}  // namespace rigkit::admin::cmd
