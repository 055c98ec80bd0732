// The command frame shared by the four programs: the root command with the
// global flags and the pre-run hook that completes the environment, the
// `env` and `version` commands, execution with the environment always
// closed afterwards, and the mapping of the outcome to the exit code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"

namespace rigkit::cmd {

struct RootCmdConfig {
  std::string Name;
  std::string ShortHelp;
  std::string LongHelp;
};

using Initialiser = std::function<Status(config::Env&, const config::EnvOptions&)>;
using RootCmdFn = std::function<std::unique_ptr<Command>(std::shared_ptr<config::Env>, Initialiser)>;

// The root-command maker of one program.
RootCmdFn MakeRootCmd(RootCmdConfig cfg);

// The `env` and `version` commands.
std::unique_ptr<Command> Env(std::shared_ptr<config::Env> env);
std::unique_ptr<Command> Version(std::shared_ptr<config::Env> env);

// Runs the command tree on `args` (without the program name), then closes
// the environment whatever the outcome.
[[nodiscard]] Status ExecuteAndClose(config::Env& env, Command& root, const std::vector<std::string>& args);

// Reports the outcome and gives the exit code: 0 on success; 2 when the
// error is itself a printable record (printed on standard output in the
// run's format); 1 otherwise, the error's text on standard error.
int ExitCode(config::Env& env, const Status& outcome);

}  // namespace rigkit::cmd
