// What every program's entry does: the bare environment, the root command
// with `env`, `version` and the program's own commands, execution with the
// environment closed afterwards, and the exit code.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "rigkit/cmd/root.h"

namespace rigkit::cmd {

// Adds the program's own commands to its root.
using AddCommandsFn = std::function<void(Command& root, const std::shared_ptr<config::Env>& env)>;

// States, as invariants, that a version and a commit hash were stamped into
// the build; each missing stamp names the build setting that provides it.
// Invariants do not stop the delivered programs: a build without stamps
// runs with an empty version or commit hash.
void CheckBuildStamps(std::string_view version, std::string_view commit);

// Runs one program and returns its exit code.
int RunProgram(const RootCmdFn& root, const char* version, const char* commit, int argc, char** argv,
               const AddCommandsFn& addCommands);

}  // namespace rigkit::cmd
