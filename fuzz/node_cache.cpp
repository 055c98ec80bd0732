// The node cache rigkit-cache.hcl, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "rigkit/cluster/snapshot_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::cluster::SnapshotFileV1>(rigkit::cluster::SnapshotFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
