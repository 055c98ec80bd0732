// One backup in a repository, as its completion document describes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::backup {

// A point in time, written "YYYY-MM-DD hh:mm:ss" and read back in UTC.
struct BackupCompleteTime {
  std::chrono::sys_seconds Time{};

  std::string String() const;
  static Result<BackupCompleteTime> Parse(std::string_view text);
  bool operator==(const BackupCompleteTime&) const = default;
};

struct Backup {
  std::string BackupID;
  std::string ClusterName;
  std::string ClusterID;
  std::string DatabaseName;
  BackupCompleteTime StartTimestamp;
  BackupCompleteTime EndTimestamp;
  int64_t NumPartitions = 0;
  std::string BackupPath;
  std::string Checksum;
  std::string Status;
  uint64_t SizeInMB = 0;

  // The second-to-last piece of BackupPath split at "/"; empty without "/".
  std::string GetName() const;

  // The JSON object, keys in field order, two-space indent, no final newline.
  std::string ToJSON() const;

  bool operator==(const Backup&) const = default;
};

// Whether `s` can stand as one element of a key or a path below the
// repository: not empty, not "." or "..", without "/", "\\" or NUL. A
// backup's names come from its completion document, which anyone who may
// write the repository wrote; anything else would place its keys (and the
// objects a deletion removes) outside the backup.
[[nodiscard]] bool IsPlainName(std::string_view s);

// Refuses a record whose backup name (GetName) or database name is no
// plain name, naming the record by its Backup_Path.
[[nodiscard]] Status CheckRecordNames(const Backup& b);

inline const Error ErrBackupCompleteDoesNotExist = Error::Sentinel("BACKUP_COMPLETE file does not exist");
inline const Error ErrEmptyBackupComplete = Error::Sentinel("BACKUP_COMPLETE file is empty");

// Decodes a BACKUP_COMPLETE document; keys match regardless of case.
[[nodiscard]] Result<Backup> ParseBackupComplete(std::string_view bytes);

}  // namespace rigkit::backup
