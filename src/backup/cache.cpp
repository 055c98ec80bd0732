/*
 * Keeps the known backups in memory, keyed by repository, backup name and database, next to the
 * changes made since the cache was built. Whenever Add, Remove or RemoveAll puts a key into added
 * or removed, it takes it out of the other, so the two never overlap and SaveCacheChanges can
 * apply one after the other to the file. Methods that read or change the maps of a shared State
 * hold its mutex.
 */
#include "backup/cache.h"

namespace rigkit::backup {

BackupCache::BackupCache() : state_(std::make_shared<State>()) {}

BackupCache::BackupCache(BackupMap backups) : state_(std::make_shared<State>()) {
  state_->backups = std::move(backups);
}

void BackupCache::Add(const RepositoryID& repo, const std::vector<Backup>& backups) {
  std::lock_guard lock(state_->mu);
  for (const auto& b : backups) {
    // The name in the key comes from the backup's path, so a later record with the same path and
    // database replaces the earlier one.
    BackupKey k = BackupKey::Of(repo, b);
    state_->backups[k] = b;
    state_->added[k] = b;
    state_->removed.erase(k);
  }
}

Result<Backup> BackupCache::Get(const RepositoryID& repo, const std::string& name,
                                const std::string& database) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->backups.find(BackupKey{repo, name, database});
  if (it == state_->backups.end()) {
    return Fail(Errorf("backup \"{}\" does not exist in cache for repository \"{}\"", name, repo));
  }
  return it->second;
}

std::vector<Backup> BackupCache::List(const RepositoryID& repo) const {
  std::lock_guard lock(state_->mu);
  std::vector<Backup> out;
  for (const auto& [k, b] : state_->backups) {
    if (k.RepositoryID == repo) out.push_back(b);
  }
  return out;
}

Status BackupCache::Remove(const RepositoryID& repo, const Backup& b) {
  std::lock_guard lock(state_->mu);
  BackupKey k = BackupKey::Of(repo, b);
  if (!state_->backups.contains(k)) return Fail(Errorf("backup {} doesn't exist in {}", b.BackupPath, repo));
  state_->backups.erase(k);
  state_->added.erase(k);
  state_->removed[k] = b;
  return Ok();
}

void BackupCache::RemoveAll(const RepositoryID& repo) {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->backups.begin(); it != state_->backups.end();) {
    if (it->first.RepositoryID == repo) {
      // The key is still read through the iterator here and on the next line, so the erase from
      // backups has to come last; it returns the next entry.
      state_->added.erase(it->first);
      state_->removed[it->first] = it->second;
      it = state_->backups.erase(it);
    } else {
      ++it;
    }
  }
}

BackupMap BackupCache::Backups() const {
  std::lock_guard lock(state_->mu);
  return state_->backups;
}
BackupMap BackupCache::Added() const {
  std::lock_guard lock(state_->mu);
  return state_->added;
}
BackupMap BackupCache::Removed() const {
  std::lock_guard lock(state_->mu);
  return state_->removed;
}

void BackupCache::Reset(BackupMap backups) {
  auto fresh = std::make_shared<State>();
  fresh->backups = std::move(backups);
  state_ = std::move(fresh);
}

}  // namespace rigkit::backup
