// JSON form of a backup, for records that embed backups in their own JSON.
// Kept apart from backup.h so that nlohmann-json stays out of common headers.
#pragma once

#include <nlohmann/json.hpp>

#include "backup/backup.h"

namespace rigkit::backup {

nlohmann::ordered_json BackupToJSON(const Backup& b);

}  // namespace rigkit::backup
