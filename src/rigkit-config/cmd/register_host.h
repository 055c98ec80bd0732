// register-host: adds one host to the registry after the duplicate check,
// the operator's confirmation and a working connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "rigkit/system/registration.h"
#include "rigkit/system/ssh_address.h"

namespace rigkit::rigkit_config::cmd {

struct RegisterHostOptions {
  bool Localhost = false;
  system::SSHAddressFlag ClusterHostname;
  system::SSHAddressFlag SSHAddress;
  system::SSHAddressFlag Host;
  std::string IdentityFile;
  std::string DravinctlPath;
  std::string DravinctlConfigPath;
  std::string TarInstallDir;
  std::string TarInstallState;
};

using Registrar = std::function<Result<system::HostPtr>(config::Env&, const system::CheckedHost&)>;

std::unique_ptr<rigkit::cmd::Command> RegisterHost(std::shared_ptr<config::Env> env, Registrar registrar);

// The flag rules; may rewrite the options as the rules say, and writes the
// deprecation note through `note` (human format only).
[[nodiscard]] Status CheckRegisterHostOptions(RegisterHostOptions& o, const std::function<void()>& deprecationNote);

// The host the options describe (after CheckRegisterHostOptions).
system::HostPtr NewHostFromOptions(const RegisterHostOptions& o);

std::string registerHostCommitMessage(const system::Host& host);

}  // namespace rigkit::rigkit_config::cmd
