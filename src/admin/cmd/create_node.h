// create-node and register-node: bringing a database node on one registered
// host under the suite's management, made new or adopted as it is.
#pragma once

#include <memory>
#include <string>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct CreateNodeOptions {
  std::string Host;
  bool NoStart = false;
  bool DisableAutoRestart = false;
  util::PflagRequiredString Password;
  util::PflagPort Port;
  util::PflagRequiredString BindAddress;
  util::PflagRequiredString AuditlogsDir;
  util::PflagRequiredString BaseInstallDir;
  util::PflagRequiredString ConfigPath;
  util::PflagRequiredString DataDir;
  util::PflagRequiredString PlancacheDir;
  util::PflagRequiredString TracelogsDir;
};

struct RegisterNodeOptions {
  std::string Host;
  std::string ConfigPath;
  std::string AuditlogsDir;
  std::string DataDir;
  std::string PlancacheDir;
  std::string TracelogsDir;
  util::PflagPort Port;
  std::string PidFile;
  util::PflagRequiredString Password;
  bool Force = false;
};

std::unique_ptr<rigkit::cmd::Command> CreateNode(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> RegisterNode(std::shared_ptr<config::Env> env);

// The flag rules; DRAVIN_PASSWORD (set, even empty) stands in for a
// missing --password first.
[[nodiscard]] Status CheckCreateNodeFlags(CreateNodeOptions& o);
[[nodiscard]] Status CheckRegisterNodeFlags(RegisterNodeOptions& o);

// The plan of create-node on `hostname`: one dravinctl line in a fixed
// order of its own (the client orders the real call itself), a given
// password (even empty) shown only as a mask.
std::string createNodeCommitMessage(const std::string& hostname, const CreateNodeOptions& o);

}  // namespace rigkit::admin::cmd
