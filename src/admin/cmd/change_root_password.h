// change-root-password: a new database root password on one node or on all,
// or a new secure key for dravinctl on one host.
#pragma once

#include <memory>
#include <string>

#include "admin/cmd/config_commands.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct ChangeRootPasswordOptions {
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool All = false;
  util::PflagRequiredString Password;
  bool FixSecureKey = false;
};

std::unique_ptr<rigkit::cmd::Command> ChangeRootPassword(std::shared_ptr<config::Env> env);

// The flag rules; without --fix-secure-key DRAVIN_PASSWORD (set, even
// empty) stands in for a missing --password.
[[nodiscard]] Status CheckChangeRootPasswordFlags(ChangeRootPasswordOptions& o);

// The plan; the password itself never appears in it.
std::string changeRootPasswordCommitMessage(const UpdateTargets& nodes, const ChangeRootPasswordOptions& o);

}  // namespace rigkit::admin::cmd
