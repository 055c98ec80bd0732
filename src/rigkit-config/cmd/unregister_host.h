// unregister-host: removes hosts from the registry, asking again when a
// host still carries nodes, and prints how to register them again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"

namespace rigkit::rigkit_config::cmd {

struct UnregisterHostOptions {
  std::string Host;
  bool All = false;
};

using Unregistrar = std::function<Status(config::Env&, const system::HostList&)>;

std::unique_ptr<rigkit::cmd::Command> UnregisterHost(std::shared_ptr<config::Env> env, Unregistrar unregistrar);

std::string unregisterHostCommitMessage(const system::HostList& hosts);
system::HostList listHostsWithNodes(config::Env& env, const system::HostList& hosts);
std::string unregisterHostsWithNodesCommitMessage(const system::HostList& hosts);

// The register-host arguments that would register the host again.
std::vector<std::string> GetRegisterHostArgs(const system::Host& host);

}  // namespace rigkit::rigkit_config::cmd
