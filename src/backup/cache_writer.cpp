#include "backup/cache_writer.h"

#include "backup/cache_file.h"
#include "io/api.h"
#include "util/atomic_file.h"
#include "util/file_lock.h"
#include "util/file_system.h"

namespace rigkit::backup {

namespace {

// Readable by the group, as the cache file itself is.
constexpr unsigned kLockFileMode = 0640;

// The lock excludes other processes; a file system of the process's own
// memory has none to exclude.
Status lockCache(const Context& ctx, util::FileSystem& fs, util::FileLock& lock, const std::string& path) {
  if (!fs.IsOperatingSystem()) return Ok();
  if (auto st = lock.AcquireWrite(ctx); !st) return st;
  // What a writer killed mid-write left: every writer holds this lock.
  (void)util::RemoveStaleTemps(fs, path);
  return Ok();
}

// A message shown in human format only.
struct HumanNotice final : io::output::Formatter {
  std::string text;
  Result<std::string> Format(io::output::Format format) const override {
    if (format != io::output::Format::Human) return Fail(io::output::ErrUnsupportedFormat);
    return text + "\n";
  }
};

}  // namespace

Status SaveCacheChanges(const Context& ctx, util::FileSystem& fs, const std::string& path, const BackupCache& cache,
                        const StillStoredFn& stillStored, io::API& io) {
  BackupMap added = cache.Added();
  BackupMap removed = cache.Removed();
  if (added.empty() && removed.empty()) return Ok();

  util::FileLock lock(util::LockPathFor(path), kLockFileMode);
  if (auto st = lockCache(ctx, fs, lock, path); !st) return st;

  // Read afresh: other runs may have written the file since this run
  // started. A file that cannot be read is replaced, as at start-up.
  BackupMap onDisk = LoadBackupsFromDisk(fs, path, io);
  for (const auto& [key, b] : added) {
    auto stored = stillStored(key, b);
    if (!stored) return Fail(stored.error());
    if (*stored) onDisk[key] = b;
  }
  for (const auto& [key, b] : removed) onDisk.erase(key);
  return SaveBackupsToDisk(fs, path, onDisk);
}

Result<BackupCache> UpdateCacheFile(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                    const RepositoryID& repo, const ListBackupsFn& list, io::API& io) {
  util::FileLock lock(util::LockPathFor(path), kLockFileMode);
  if (auto st = lockCache(ctx, fs, lock, path); !st) {
    return Fail(Wrap(st.error(), "failed to create a lock for backup cache file"));
  }
  auto listed = list();
  if (!listed) return Fail(listed.error());

  // Entries that other runs wrote since this run started are kept.
  BackupCache fresh = LoadBackupCacheFromDisk(fs, path, io);
  fresh.RemoveAll(repo);
  fresh.Add(repo, *listed);
  if (auto st = SaveBackupsToDisk(fs, path, fresh.Backups()); !st) {
    HumanNotice notice;
    notice.text = "failed to update backup cache file: " + st.error().What();
    (void)io.Output(notice);
  }
  return BackupCache(fresh.Backups());
}

}  // namespace rigkit::backup
