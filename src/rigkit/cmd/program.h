// What every program's entry does: the bare environment, the root command
// with `env`, `version` and the program's own commands, execution with the
// environment closed afterwards, and the exit code.
#pragma once

#include <functional>
#include <memory>

#include "rigkit/cmd/root.h"

namespace rigkit::cmd {

// Adds the program's own commands to its root.
using AddCommandsFn = std::function<void(Command& root, const std::shared_ptr<config::Env>& env)>;

// Runs one program and returns its exit code.
int RunProgram(const RootCmdFn& root, const char* version, const char* commit, int argc, char** argv,
               const AddCommandsFn& addCommands);

}  // namespace rigkit::cmd
