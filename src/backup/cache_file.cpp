/*
 * Converts between the in-memory backup map and the versioned cache file, in which a repository is
 * a block holding its backup records. Loading reports problems to the log and goes on with an
 * empty or partial map instead of returning an error. SaveCacheChanges and UpdateCacheFile load
 * the map under their lock, change it and hand it to SaveBackupsToDisk, which writes the file anew
 * from that map.
 */
#include "backup/cache_file.h"

#include <charconv>

#include "io/api.h"
#include "util/user_info.h"

namespace rigkit::backup {

const util::VersionedFile& BackupCacheFile() {
  // Built on the first call and shared from then on; the language runs this initialisation once
  // even when threads call at the same time.
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<BackupCacheFileV1>(); }});
  return file;
}

BackupV1 BackupToBackupV1(const Backup& b) {
  return BackupV1{.BackupID = b.BackupID,
                  .ClusterName = b.ClusterName,
                  .ClusterID = b.ClusterID,
                  .DatabaseName = b.DatabaseName,
                  .StartTimestamp = b.StartTimestamp.String(),
                  .EndTimestamp = b.EndTimestamp.String(),
                  .NumPartitions = b.NumPartitions,
                  .BackupPath = b.BackupPath,
                  .Checksum = b.Checksum,
                  .Status = b.Status,
                  .SizeInMB = std::to_string(b.SizeInMB)};
}

Result<Backup> BackupV1ToBackup(const BackupV1& v) {
  Backup b;
  const std::string& s = v.SizeInMB;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), b.SizeInMB);
  // from_chars stops at the first non-digit without an error, so the comparison of p with the end
  // is what refuses "12MB", where it reads 12 and stops at "M". A number too large for uint64_t
  // sets ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Errorf("failed to parse \"{}\" as SizeInMB", s));
  }
  auto start = BackupCompleteTime::Parse(v.StartTimestamp);
  if (!start) return Fail(Wrapf(start.error(), "failed to parse \"{}\" as StartTimestamp", v.StartTimestamp));
  auto end = BackupCompleteTime::Parse(v.EndTimestamp);
  if (!end) return Fail(Wrapf(end.error(), "failed to parse \"{}\" as EndTimestamp", v.EndTimestamp));
  b.BackupID = v.BackupID;
  b.ClusterName = v.ClusterName;
  b.ClusterID = v.ClusterID;
  b.DatabaseName = v.DatabaseName;
  b.StartTimestamp = *start;
  b.EndTimestamp = *end;
  b.NumPartitions = v.NumPartitions;
  b.BackupPath = v.BackupPath;
  b.Checksum = v.Checksum;
  b.Status = v.Status;
  return b;
}

BackupMap LoadBackupsFromDisk(util::FileSystem& fs, const std::string& path, io::API& io) {
  BackupMap out;
  auto record = BackupCacheFile().LoadFromDisk(fs, path);
  if (!record) {
    io.Logf("Could not load backup cache from {}: {}", path, record.error().What());
    return out;
  }
  const auto* file = util::RecordAs<BackupCacheFileV1>(*record);
  if (file == nullptr) {
    io.Logf("Unexpected version of backup cache file");
    return out;
  }
  for (const auto& repo : file->Repositories) {
    for (const auto& rec : repo.Backups) {
      auto b = BackupV1ToBackup(rec);
      // A cached record is never read from the store again before a
      // deletion or restore builds keys from its names.
      if (b) {
        // A refused name becomes an error in b, so it takes the same path as a parse failure:
        // logged and skipped, while the other records still load.
        if (auto st = CheckRecordNames(*b); !st) b = Fail(st.error());
      }
      if (!b) {
        io.Logf("failed to parse backup cache record: {}", b.error().What());
        continue;
      }
      out[BackupKey::Of(repo.ID, *b)] = std::move(*b);
    }
  }
  return out;
}

BackupCache LoadBackupCacheFromDisk(util::FileSystem& fs, const std::string& path, io::API& io) {
  return BackupCache(LoadBackupsFromDisk(fs, path, io));
}

Status SaveBackupsToDisk(util::FileSystem& fs, const std::string& path, const BackupMap& backups) {
  BackupCacheFileV1 file;
  for (const auto& [key, b] : backups) {
    // The map is ordered by repository first, so a repository's backups are adjacent and only the
    // last block needs comparing: keys (r1, a), (r1, b), (r2, a) give two blocks.
    if (file.Repositories.empty() || file.Repositories.back().ID != key.RepositoryID) {
      file.Repositories.push_back({key.RepositoryID, {}});
    }
    file.Repositories.back().Backups.push_back(BackupToBackupV1(b));
  }
  util::UserInfo me = util::GetCurrentUserInfo();
  return BackupCacheFile().SaveToDisk(fs, path, &me, file);
}

}  // namespace rigkit::backup
