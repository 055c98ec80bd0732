// list-backups: the selected backups of a repository, printed as a table,
// their names, or JSON.
#pragma once

#include <memory>
#include <vector>

#include "backup/backup.h"
#include "backup/repository/backend.h"
#include "backup/repository/selector.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct ListOptions {
  util::PflagRequiredString Repository;
  backup::repository::BackupSelector Selector;
  bool Quiet = false;
  bool NoCache = false;
};

std::unique_ptr<rigkit::cmd::Command> ListBackups(std::shared_ptr<config::Env> env);

[[nodiscard]] Status ListFromBackend(const Context& ctx, config::Env& env,
                                     const std::shared_ptr<const backup::repository::Backend>& backend,
                                     const ListOptions& o);

}  // namespace rigkit::admin::cmd
