// The in-memory cache of the backups seen in every repository. Copies of a
// cache share its maps and its lock, as the environment and the
// repositories made from it do.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "util/error.h"

namespace rigkit::backup {

using RepositoryID = std::string;

// One backup name of an object store may hold several databases, each a
// backup of its own: the database is part of the key.
struct BackupKey {
  backup::RepositoryID RepositoryID;
  std::string BackupName;
  std::string DatabaseName;
  auto operator<=>(const BackupKey&) const = default;

  static BackupKey Of(const backup::RepositoryID& repo, const Backup& b) {
    return {repo, b.GetName(), b.DatabaseName};
  }
};

using BackupMap = std::map<BackupKey, Backup>;

class BackupCache {
 public:
  BackupCache();
  explicit BackupCache(BackupMap backups);

  // Records the backups as known and added, and forgets any removal of them.
  void Add(const RepositoryID& repo, const std::vector<Backup>& backups);
  void Add(const RepositoryID& repo, const Backup& b) { Add(repo, std::vector<Backup>{b}); }
  [[nodiscard]] Result<Backup> Get(const RepositoryID& repo, const std::string& name,
                                   const std::string& database) const;
  std::vector<Backup> List(const RepositoryID& repo) const;
  // Moves a known backup to the removed ones.
  [[nodiscard]] Status Remove(const RepositoryID& repo, const Backup& b);
  void RemoveAll(const RepositoryID& repo);

  // Copies of the three maps, taken under the lock.
  BackupMap Backups() const;
  BackupMap Added() const;
  BackupMap Removed() const;

  // Replaces the three maps by fresh ones (known backups given, no changes).
  void Reset(BackupMap backups);

 private:
  struct State {
    mutable std::mutex mu;
    BackupMap backups, added, removed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rigkit::backup
