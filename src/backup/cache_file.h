// The backup cache file backup-cache.hcl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/cache.h"
#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace rigkit::io {
class API;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::backup {

// A Backup as the file holds it. Timestamps and size are text here, so BackupV1ToBackup has to
// parse them and returns a Result, while BackupToBackupV1 returns a plain value.
struct BackupV1 {
  std::string BackupID;
  std::string ClusterName;
  std::string ClusterID;
  std::string DatabaseName;
  std::string StartTimestamp;
  std::string EndTimestamp;
  int64_t NumPartitions = 0;
  std::string BackupPath;
  std::string Checksum;
  std::string Status;
  std::string SizeInMB;

  // Self is deduced, so one list of names can bind to a const record as well as to a mutable one.
  // The strings are the names used in the file: a renamed one no longer matches files already
  // written.
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("Backup_Id", r.BackupID);
    c.Attr("Cluster_Name", r.ClusterName);
    c.Attr("Cluster_Id", r.ClusterID);
    c.Attr("Database_Name", r.DatabaseName);
    c.Attr("Start_Timestamp", r.StartTimestamp);
    c.Attr("End_Timestamp", r.EndTimestamp);
    c.Attr("Num_Partitions", r.NumPartitions);
    c.Attr("Backup_Path", r.BackupPath);
    c.Attr("Checksum", r.Checksum);
    c.Attr("Status", r.Status);
    // Decimal text in megabytes, for example "2048"; the unit shows only in the field's name, not
    // in the file.
    c.Attr("Size", r.SizeInMB);
  }
};

// On loading, ID becomes the repository part of each key, while the name and database parts come
// from the backup record itself.
struct BackupCacheRepositoryRecordV1 {
  std::string ID;
  std::vector<BackupV1> Backups;
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("id", r.ID);
    c.Blocks("backup", r.Backups);
  }
};

struct BackupCacheFileV1 : util::HclRecord<BackupCacheFileV1> {
  std::vector<BackupCacheRepositoryRecordV1> Repositories;
  int VersionNumber() const override { return 1; }
  // The first version: nothing to migrate from.
  Status MigrateFrom(const util::Version&) override { return Ok(); }
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Blocks("repository", r.Repositories);
  }
};

// The definition of backup-cache.hcl.
const util::VersionedFile& BackupCacheFile();

BackupV1 BackupToBackupV1(const Backup& b);
[[nodiscard]] Result<Backup> BackupV1ToBackup(const BackupV1& b);

// The backups stored in the file; empty (with a log line) on any problem.
BackupMap LoadBackupsFromDisk(util::FileSystem& fs, const std::string& path, io::API& io);
// Never fails; this run's additions and removals start empty.
BackupCache LoadBackupCacheFromDisk(util::FileSystem& fs, const std::string& path, io::API& io);
// Writes only what the map holds: an entry that is on disk but not in the map is gone afterwards,
// so callers merge into a freshly loaded map first.
[[nodiscard]] Status SaveBackupsToDisk(util::FileSystem& fs, const std::string& path, const BackupMap& backups);

}  // namespace rigkit::backup
