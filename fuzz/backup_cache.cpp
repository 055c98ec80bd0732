// The backup cache, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "backup/cache_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::backup::BackupCacheFileV1>(rigkit::backup::BackupCacheFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
