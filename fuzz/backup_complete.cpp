// The BACKUP_COMPLETE document a backup's store holds (anyone who can
// write to the store can write it): decoding never fails in any other way
// than with an error, and a decoded record written back decodes to itself.

#include <cstddef>
#include <cstdint>

#include "backup/backup.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = rigkit::backup::ParseBackupComplete(rigkit::fuzz::AsText(data, size));
  if (!b) return 0;
  (void)b->GetName();
  const std::string again = b->ToJSON();
  auto back = rigkit::backup::ParseBackupComplete(again);
  rigkit::fuzz::Check(back && *back == *b, "a decoded BACKUP_COMPLETE does not read back as itself", again);
  return 0;
}
