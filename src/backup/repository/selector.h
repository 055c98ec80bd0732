// Picking backups out of a repository's listing with the selection flags
// that restore-backup, list-backups, validate-backup and delete-backup
// share.
#pragma once

#include <string>
#include <vector>

#include "backup/backup.h"
#include "util/error.h"
#include "util/pflag.h"
#include "util/string_set.h"

namespace rigkit::io {
class Manager;
}
namespace rigkit::cmd {
class Command;
}

namespace rigkit::backup::repository {

class BackupSelector {
 public:
  BackupSelector() = default;
  // The flag values point into the selector: it stays where it was made.
  BackupSelector(const BackupSelector&) = delete;
  BackupSelector& operator=(const BackupSelector&) = delete;

  // Registers the ten selection flags on the command, in their order.
  void AddFlags(cmd::Command& cmd);
  // The check of the flags, run before a command's own work.
  [[nodiscard]] Status Validate() const;
  // The backups the flags pick, in input order; with no flag at all the
  // newest of each cluster and database (saying so in human format unless
  // --latest was given).
  std::vector<Backup> Select(const std::vector<Backup>& backups, io::Manager& io) const;

  bool isDefault() const;
  bool doesSelect(const Backup& b) const;
  static std::vector<Backup> getMostRecentBackups(const std::vector<Backup>& backups);

  // Filled by the flags; tests set them directly.
  util::StringSet name, tag, notTag, database, clusterName, clusterID;
  util::PflagTime before, after;
  bool all = false;
  bool latest = false;

 private:
  util::PflagStringSet nameFlag_{name}, tagFlag_{tag}, notTagFlag_{notTag}, databaseFlag_{database},
      clusterNameFlag_{clusterName}, clusterIDFlag_{clusterID};
};

}  // namespace rigkit::backup::repository
