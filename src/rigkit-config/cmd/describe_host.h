// describe-host: every registered property of one host, with the dravinctl
// paths of a tar install read from the host itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"

namespace rigkit::rigkit_config::cmd {

struct DescribeHostOptions {
  std::string Host;
};

struct ResolvedDravinctlPaths {
  std::string Dravinctl;
  std::string Config;
};

// Resolves the host's dravinctl paths over its connection (connected
// already); on failure gives what it found beside the error.
using DravinctlPathResolver =
    std::function<std::pair<ResolvedDravinctlPaths, Status>(config::Env& env, const system::HostPtr& host)>;

// The resolver of a running program.
DravinctlPathResolver DefaultDravinctlPathResolver();

std::unique_ptr<rigkit::cmd::Command> DescribeHost(std::shared_ptr<config::Env> env,
                                                   DravinctlPathResolver resolve = DefaultDravinctlPathResolver());

}  // namespace rigkit::rigkit_config::cmd
