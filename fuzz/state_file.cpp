// The host registry's state file rigkit-state.hcl, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "rigkit/config/state_manager.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::config::StateFileV1>(rigkit::config::StateFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
