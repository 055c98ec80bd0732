// What the hidden backup commands of dravin-admin share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/repository/backend.h"
#include "backup/repository/repository.h"
#include "backup/repository/selector.h"
#include "rigkit/config/env.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::admin::cmd {

// The address of the documentation page on backup repository locations.
std::string BackupRepositoryDocsURL();

// The repository location flag's help, as create-backup and restore-backup
// word it.
std::string RepositoryFlagHelp();

// The --no-cache flag's help.
inline constexpr const char* kNoCacheHelp =
    "This flag will force reads directly from the repositories bypassing the cache. The cache will be updated.";

// The backend of a repository location, its secrets registered in every
// form the statements carry them.
[[nodiscard]] Result<std::shared_ptr<const backup::repository::Backend>> OpenBackend(config::Env& env,
                                                                                     const std::string& location);

// Merges the repository's cache changes into the cache file. Once the run's
// context has ended (an interrupt), the merge runs under a fresh context of
// one minute, so what was done before the interrupt is still recorded.
[[nodiscard]] Status SaveRepositoryCache(config::Env& env, backup::repository::Repository& repo);

// The beginning list-backups, validate-backup and delete-backup share: with
// `refresh` the repository's cache entries are first replaced by a listing
// of the store (and written to the cache file), then the cached backups are
// passed through the selector.
[[nodiscard]] Result<std::vector<backup::Backup>> ListSelectedBackups(config::Env& env,
                                                                      backup::repository::Repository& repo,
                                                                      const backup::repository::BackupSelector& selector,
                                                                      bool refresh);

}  // namespace rigkit::admin::cmd
