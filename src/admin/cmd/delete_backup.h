// delete-backup: the selected backups of a repository removed from the
// store and from the backup cache, after a confirmation.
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

struct DeleteOptions {
  util::PflagRequiredString Repository;
  backup::repository::BackupSelector Selector;
  bool NoCache = false;
};

std::unique_ptr<rigkit::cmd::Command> DeleteBackup(std::shared_ptr<config::Env> env);

// The confirmation of the deletions, listing the backups by name.
[[nodiscard]] Status commitDeleteChanges(config::Env& env, const std::vector<backup::Backup>& backups);

[[nodiscard]] Status DeleteBackups(const Context& ctx, config::Env& env,
                                   const std::shared_ptr<const backup::repository::Backend>& backend,
                                   const DeleteOptions& o);

}  // namespace rigkit::admin::cmd
