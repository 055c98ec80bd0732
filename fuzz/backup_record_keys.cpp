// The names of a BACKUP_COMPLETE document (anyone who can write to the
// store can write it) as the repository builds keys and statements from
// them: a record whose names pass the check gives keys that all lie below
// the backup's own name, with no empty, "." or ".." element, in every
// scheme, and a restore location that cleaning cannot move.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "backup/repository/repository.h"
#include "backup/repository/statement.h"
#include "fuzz_check.h"
#include "util/path.h"

namespace {

bool plainElements(std::string_view key) {
  for (std::string_view rest = key;;) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\\') != std::string_view::npos ||
        elem.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace repo = rigkit::backup::repository;
  auto b = rigkit::backup::ParseBackupComplete(rigkit::fuzz::AsText(data, size));
  if (!b) return 0;
  if (!rigkit::backup::CheckRecordNames(*b)) return 0;
  const std::string name = b->GetName();
  const std::string& db = b->DatabaseName;
  for (std::string_view scheme : {"file", "s3", "gs", "azure"}) {
    for (const std::string& key :
         {repo::getBackupCompleteKey(scheme, name, db), repo::getReferencePartitionKey(scheme, name, db),
          repo::getRowstoreSnapshotKey(scheme, name, db, 7), repo::getColumnstoreKey(scheme, name, db, 7, 3)}) {
      rigkit::fuzz::Check(key.starts_with(name + "/") && plainElements(key),
                          "a record that passed the check gives a key outside its backup", key);
    }
  }
  repo::BackendFile file;
  file.Dir = "/repo";
  auto sql = repo::GenQuery(
      file, {.BackupName = name + "/" + db + ".backup", .DatabaseName = "d", .Type = repo::QueryType::Restore});
  rigkit::fuzz::Check(sql.has_value(), "a record that passed the check gives no restore statement", name);
  return 0;
}
