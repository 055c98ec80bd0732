// list-hosts: prints the registry without contacting any host.
#pragma once

#include <memory>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"

namespace rigkit::rigkit_config::cmd {

struct ListHostOptions {
  bool Quiet = false;
};

std::unique_ptr<rigkit::cmd::Command> ListHosts(std::shared_ptr<config::Env> env);

}  // namespace rigkit::rigkit_config::cmd
