// `collect-local`: a report archive of the machine the program runs on.
#pragma once

#include <memory>
#include <string>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"

namespace rigkit::report::cmd {

std::unique_ptr<rigkit::cmd::Command> CollectLocal(std::shared_ptr<config::Env> env);

// The long help of a collect command ("collect-local" or "collect") over
// the collectors' help table.
std::string CollectLongHelp(const std::string& command, const std::string& shortHelp, const std::string& table);

}  // namespace rigkit::report::cmd
