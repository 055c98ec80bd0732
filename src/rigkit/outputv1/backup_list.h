// The backups of a repository, printed by list-backups.
#pragma once

#include <vector>

#include "backup/backup.h"
#include "io/output/format.h"

namespace rigkit::outputv1 {

struct BackupList final : io::output::Formatter {
  // JSON and human text sort this list in place (cluster ID, database name,
  // backup ID); the quiet form leaves it as it is.
  mutable std::vector<backup::Backup> Backups;  // "backups"

  // JSON: the record, each backup in its own JSON form; human: the backup
  // table or "No backups found"; quiet: the backup names, sorted, one per
  // line.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::outputv1
