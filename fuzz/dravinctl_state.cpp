// Dravinctl's node metadata file, read from every host, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "dravinctl/config/state_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::dravinctl::config::StateFileV1>(rigkit::dravinctl::config::StateFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
