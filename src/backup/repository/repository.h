// A backup repository: one backend joined with the backup cache. Backups
// are listed from the cache (and selected) or from the store, fetched one
// by one, and the cache's changes are written back to the cache file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "backup/cache.h"
#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class Manager;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::backup::repository {

class BackupSelector;

// The repository's identity: scheme, "://" and the backend's path.
RepositoryID RepositoryIDOf(const Backend& backend);

// Where the objects of backup `name` of database `db` lie below the
// repository: file repositories keep one directory per backup, object
// stores one "<db>.backup" directory per database of the backup.
std::string getBackupCompletePath(std::string_view scheme, std::string_view name, std::string_view db);
std::string getBackupCompleteKey(std::string_view scheme, std::string_view name, std::string_view db);
std::string getReferencePartitionKey(std::string_view scheme, std::string_view name, std::string_view db);
std::string getRowstoreSnapshotKey(std::string_view scheme, std::string_view name, std::string_view db,
                                   int64_t partition);
std::string getColumnstoreKey(std::string_view scheme, std::string_view name, std::string_view db, int64_t partition,
                              int64_t file);

// The largest completion document read.
inline constexpr int64_t kMaxBackupCompleteSize = 1 << 20;

// Reads and decodes one completion document: a missing one is
// ErrBackupCompleteDoesNotExist, an empty one ErrEmptyBackupComplete.
[[nodiscard]] Result<Backup> readBackup(const Context& ctx, Bucket& bucket, const std::string& key);

// Whether listing `path` as a key prefix (delimiter "/") finds nothing at
// all; any error counts as not empty.
bool isEmpty(const Context& ctx, Bucket& bucket, const std::string& path);

// The CRC-32C of one object, as 8 lower-case hexadecimal digits; the object
// is streamed and closed once read.
[[nodiscard]] Result<std::string> getCrcOfFile(const Context& ctx, Bucket& bucket, const std::string& key);
// The same for any stream, read to its end.
[[nodiscard]] Result<std::string> getCrcOfReader(const Context& ctx, BlobReader& reader);

struct ValidateOptions {
  backup::Backup Backup;
  // Also compare the contents with the recorded checksum chain.
  bool Full = false;
};

class Repository {
 public:
  // The cache record is copied: the repository shares the cache's maps
  // until UpdateCache gives it fresh ones.
  Repository(std::shared_ptr<const Backend> backend, BackupCache cache);

  RepositoryID ID() const { return id_; }
  const Backend& GetBackend() const { return *backend_; }
  BackupCache& Cache() { return cache_; }

  // The cached backups of this repository passed through the selector.
  std::vector<Backup> List(const Context& ctx, io::Manager& io, const BackupSelector& selector) const;
  // Every backup whose completion document can be read in the store, in
  // listing order. The cache is left alone.
  [[nodiscard]] Result<std::vector<Backup>> ListFromBackend(const Context& ctx, io::Manager& io) const;
  // A cached backup, else the one read from the store (then cached and
  // counted among this run's additions).
  [[nodiscard]] Result<Backup> Get(const Context& ctx, const std::string& name, const std::string& database);

  // Whether the backup's objects are all there and, with Full, whether
  // their contents still give its checksum chain. Reads the store only.
  [[nodiscard]] Status Validate(const Context& ctx, const ValidateOptions& opts) const;
  // Takes the backup out of the cache (a removal to save), then deletes
  // every object of it, completion document first. Every object is tried;
  // the error lists each one that could not be deleted.
  [[nodiscard]] Status Delete(const Context& ctx, const backup::Backup& b);

  // Replaces this repository's entries of the cache file (and of its own
  // cache) by a fresh listing of the store.
  [[nodiscard]] Status UpdateCache(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                   io::Manager& io);
  // Merges this run's additions and removals into the cache file; an added
  // backup is written only while its completion document is in the store.
  [[nodiscard]] Status SaveCache(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                 io::Manager& io);

 private:
  std::shared_ptr<const Backend> backend_;
  BackupCache cache_;
  RepositoryID id_;
};

inline Repository NewRepository(std::shared_ptr<const Backend> backend, BackupCache cache) {
  return Repository(std::move(backend), std::move(cache));
}

}  // namespace rigkit::backup::repository
