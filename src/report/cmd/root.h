// The root command of dravin-report and the program's own commands.
#pragma once

#include <memory>
#include <string>

#include "rigkit/cmd/root.h"
#include "util/error.h"

namespace rigkit::report::cmd {

// The root-command maker of dravin-report.
extern const rigkit::cmd::RootCmdFn Root;

// Adds collect-local, collect and check; `collect` uploads the executable
// at `executablePath` to remote hosts.
void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env,
                 const std::string& executablePath);

// The running program's own file, every symbolic link resolved.
[[nodiscard]] Result<std::string> ExecutablePath();

}  // namespace rigkit::report::cmd
