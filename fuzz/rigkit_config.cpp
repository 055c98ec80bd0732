// The suite's own settings file, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "rigkit/config/config_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::config::ConfigFileV1>(rigkit::config::ConfigFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
