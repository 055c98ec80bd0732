// list-nodes: the nodes of every registered host, filtered by role, process
// state and availability group.
#pragma once

#include <memory>
#include <vector>

#include "dravin/process_state/process_state.h"
#include "dravin/role/role.h"
#include "rigkit/cluster/node.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag_enum.h"

namespace rigkit::admin::cmd {

struct ListNodesOptions {
  dravin::role::Role Role;                          // Unspecified: no filter
  dravin::process_state::ProcessState ProcessState;  // Unspecified: no filter
  util::PflagOptionalInt AvailabilityGroup;         // 0: no filter
  bool Quiet = false;
  util::PflagEnum RoleFlag = util::NewPflagEnum(&Role);
  util::PflagEnum ProcessStateFlag = util::NewPflagEnum(&ProcessState);
};

// The nodes that match every filter given, in the order given.
std::vector<cluster::Node> FilterNodes(const std::vector<cluster::Node>& nodes, const ListNodesOptions& o);

std::unique_ptr<rigkit::cmd::Command> ListNodes(std::shared_ptr<config::Env> env);

}  // namespace rigkit::admin::cmd
