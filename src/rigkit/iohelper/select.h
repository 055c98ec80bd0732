// Letting the operator pick the hosts or nodes a command works on when its
// command line names none. With one candidate nothing is asked; with more,
// a numbered table is shown and a row number read. Without a way to ask
// (JSON format or non-interactive mode) a choice among several fails with
// io::ErrNoInput. A wrong answer is not asked again: it ends the selection.
#pragma once

#include <vector>

#include "dravin/role/role.h"
#include "rigkit/cluster/node.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::iohelper {

// One registered host, or all of them.
[[nodiscard]] Result<system::HostList> SelectHosts(config::Env& env);
// Exactly one registered host.
[[nodiscard]] Result<system::HostPtr> SelectHost(config::Env& env);
// One node or all nodes of every registered host.
[[nodiscard]] Result<std::vector<cluster::Node>> SelectNodes(const Context& ctx, config::Env& env);
// Exactly one node of `requiredRole`.
[[nodiscard]] Result<cluster::Node> SelectNodeByRole(const Context& ctx, config::Env& env,
                                                     dravin::role::Role requiredRole);

}  // namespace rigkit::iohelper
