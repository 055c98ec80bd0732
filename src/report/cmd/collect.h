// `collect`: one report of every selected registered host. The management
// host is collected in this process, every other host through a copy of
// this program run there as collect-local; the per-host archives are then
// merged into one, each host's directory named after its nodes' roles.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "report/collectors/nodes.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"

namespace rigkit::report::cmd {

// `executablePath` is this program's own file, uploaded to remote hosts.
std::unique_ptr<rigkit::cmd::Command> CollectCommand(std::shared_ptr<config::Env> env, std::string executablePath);

// The host's directory name: the host name followed by "-MA", "-CA" and
// "-LEAF" for the roles of its described nodes, each once, in the order the
// node list first shows them.
std::string getHostDirWithRole(const collectors::NodesOutput& nodes, const std::string& hostname);

}  // namespace rigkit::report::cmd
