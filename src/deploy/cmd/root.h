// The root command of dravin-deploy and the program's own commands.
#pragma once

#include <memory>

#include "rigkit/cmd/root.h"

namespace rigkit::deploy::cmd {

// The root-command maker of dravin-deploy.
extern const rigkit::cmd::RootCmdFn Root;

// Adds the program's own commands.
void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env);

}  // namespace rigkit::deploy::cmd
