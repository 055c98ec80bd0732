// The root command of dravin-admin and the program's own commands.
#pragma once

#include <memory>

#include "rigkit/cmd/root.h"

namespace rigkit::admin::cmd {

// The root-command maker of dravin-admin.
extern const rigkit::cmd::RootCmdFn Root;

// Adds the program's own commands.
void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env);

}  // namespace rigkit::admin::cmd
