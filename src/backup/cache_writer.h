// Writing the backup cache file back. The file may be shared by several runs
// of the suite at once: every writer holds the lock file beside it
// ("<cache path>.lock", waited for until the caller's context ends),
// re-reads the file under the lock and applies only its own changes, so
// that concurrent runs do not lose each other's backups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backup/cache.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::backup {

// Whether an added backup is still in its store (its completion document
// exists). Asked under the lock, for each backup added in this run.
using StillStoredFn = std::function<Result<bool>(const BackupKey& key, const Backup& backup)>;

// Merges this run's additions and removals into the file: with no changes
// nothing is touched (not even the lock file); otherwise, under the lock,
// the file is read afresh, the added backups that are still stored are put
// in, the removed ones taken out, and the file is rewritten. An error of
// `stillStored` ends the merge with that error and nothing written.
[[nodiscard]] Status SaveCacheChanges(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                      const BackupCache& cache, const StillStoredFn& stillStored, io::API& io);

// Lists one repository's store, all of its backups.
using ListBackupsFn = std::function<Result<std::vector<Backup>>()>;

// Refreshes one repository's entries: under the lock, list the store (a
// failure is returned and nothing is written), read the file afresh, replace
// that repository's entries by the listing and rewrite the file. A failure
// to write is no error: in human format it is shown as "failed to update
// backup cache file: %s". The result is the fresh cache, with no additions
// or removals, for the repository to use from then on.
[[nodiscard]] Result<BackupCache> UpdateCacheFile(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                                  const RepositoryID& repo, const ListBackupsFn& list, io::API& io);

}  // namespace rigkit::backup
