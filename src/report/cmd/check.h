// `check`: runs the selected checkers over a report archive or directory.
#pragma once

#include <memory>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"

namespace rigkit::report::cmd {

std::unique_ptr<rigkit::cmd::Command> Check(std::shared_ptr<config::Env> env);

}  // namespace rigkit::report::cmd
