// restore-backup: RESTORE DATABASE on the master aggregator for each valid
// backup selected from a repository, optionally under a changed name, one
// statement at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/cmd/create_backup.h"
#include "admin/cmd/query.h"
#include "backup/repository/backend.h"
#include "backup/repository/selector.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct RestoreOptions {
  util::PflagRequiredString Repository;
  bool FullChecksum = false;
  backup::repository::BackupSelector Selector;
  std::string DatabaseSuffix;
  std::string DatabasePrefix;
  bool NoCache = false;
  PflagDuration Timeout{std::chrono::hours(24)};
};

// The outcome of one restore statement; no error when it succeeded.
struct restoreResult {
  BackupQuery RestoreQuery;
  std::optional<Error> Err;
};

std::unique_ptr<rigkit::cmd::Command> RestoreBackup(std::shared_ptr<config::Env> env);

// The check made before anything is contacted.
[[nodiscard]] Status CheckRestoreArgs(const RestoreOptions& o);

[[nodiscard]] Status RestoreFromBackend(const Context& ctx, config::Env& env,
                                        const std::shared_ptr<const backup::repository::Backend>& backend,
                                        const RestoreOptions& o);

// The statement that restores `b` as `restoredName`, and where it leads.
[[nodiscard]] Result<BackupQuery> newRestoreQuery(const backup::repository::Backend& backend, const backup::Backup& b,
                                                  const std::string& restoredName);

// The confirmation: one "restore" line per statement.
[[nodiscard]] Status commitRestoreChanges(config::Env& env, const std::vector<BackupQuery>& queries);

// The reporting loop of the restores: a line per result until the executor
// has finished (the failures, no error) or the context ends ("aborting",
// the failures and the context's error).
[[nodiscard]] std::pair<int, Status> processRestoreReports(const Context& ctx, config::Env& env,
                                                           const util::Channel<restoreResult>& results,
                                                           const util::ParallelDoneChan& done, int restores);

}  // namespace rigkit::admin::cmd
