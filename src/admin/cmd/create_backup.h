// create-backup: BACKUP DATABASE on the master aggregator for each database
// named, each backup then read back from the repository and cached.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/cmd/query.h"
#include "backup/repository/backend.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct CreateOptions {
  util::PflagRequiredString Repository;
  util::PflagGlob Glob;
  PflagDuration Timeout{std::chrono::hours(24)};
  std::vector<std::string> Databases;
};

// One generated statement, and where it leads.
struct BackupQuery {
  std::string Path;  // shown after "<scheme>://"
  std::string BackupName;
  std::string DatabaseName;
  std::string Scheme;
  std::string SQLStatement;
};

std::unique_ptr<rigkit::cmd::Command> CreateBackup(std::shared_ptr<config::Env> env);

// The argument check, made before anything is contacted.
[[nodiscard]] Status CheckCreateArgs(const CreateOptions& o);

// "<UTC time><six digits>-<cluster ID>-<cluster name, 10 bytes at most>-<database>",
// with "/", "\\" and NUL in the cluster name written as "_".
std::string NewBackupName(std::chrono::system_clock::time_point now, int number, const std::string& clusterID,
                          const std::string& clusterName, const std::string& database);

[[nodiscard]] Result<BackupQuery> newQuery(const backup::repository::Backend& backend, const std::string& clusterID,
                                           const std::string& clusterName, const std::string& database);

[[nodiscard]] Status BackupDatabasesToBackend(const Context& ctx, config::Env& env, std::set<std::string> databases,
                                              const util::PflagGlob& glob, std::chrono::nanoseconds timeout,
                                              const std::shared_ptr<const backup::repository::Backend>& backend);

}  // namespace rigkit::admin::cmd
