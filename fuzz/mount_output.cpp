// The reader of `mount` output over any text. Every mount point it reads
// is found again by the path lookup, which ends for any path.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mounts = rigkit::report::collectors::parseMounts(rigkit::fuzz::AsText(data, size));
  if (!mounts) return 0;
  for (const auto& m : mounts->Entries) {
    rigkit::fuzz::Check(mounts->FindForPath(m.MountedOn).MountedOn == m.MountedOn, "a mount point is not found again",
                        m.MountedOn);
    (void)mounts->FindForPath(m.MountedOn + "/a/../b/./c");
    (void)mounts->FindForPath(m.Filesystem);
  }
  return 0;
}
