// validate-backup: checks that the selected backups of a repository are
// complete and, on request, that their contents match their checksums. Its
// parallel validation step is restore-backup's too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/repository/backend.h"
#include "backup/repository/repository.h"
#include "backup/repository/selector.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct ValidateOptions {
  util::PflagRequiredString Repository;
  backup::repository::BackupSelector Selector;
  bool FullChecksum = false;
  bool NoCache = false;
};

// The outcome of one backup's validation; no error when it is valid.
struct validateResult {
  backup::Backup Backup;
  std::optional<Error> Err;
};

std::unique_ptr<rigkit::cmd::Command> ValidateBackup(std::shared_ptr<config::Env> env);

// Validates the backups on the parallel executor, at most the environment's
// parallelism at once, printing a line per backup as its result arrives.
// An interrupt ends it with the context's error; otherwise every result, in
// arrival order.
[[nodiscard]] Result<std::vector<validateResult>> validateBackups(const Context& ctx, config::Env& env,
                                                                  const std::vector<backup::Backup>& backups,
                                                                  const backup::repository::Repository& repo,
                                                                  bool full);

// The reporting loop of validateBackups: takes results until the executor
// has finished (what has arrived by then, no error) or the context ends
// ("aborting", the context's error).
[[nodiscard]] Result<std::vector<validateResult>> processCheckReports(const Context& ctx, config::Env& env,
                                                                      const util::Channel<validateResult>& results,
                                                                      const util::ParallelDoneChan& done, int checks);

[[nodiscard]] Status ValidateRepository(const Context& ctx, config::Env& env,
                                        const std::shared_ptr<const backup::repository::Backend>& backend,
                                        const ValidateOptions& o);

}  // namespace rigkit::admin::cmd
