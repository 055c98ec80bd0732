// Dravinctl's configuration file dravinctl.hcl, through its record mapping
// (FuzzVersionedFile, fuzz_check.h).

#include <cstddef>
#include <cstdint>

#include "dravinctl/config/config_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::fuzz::FuzzVersionedFile<rigkit::dravinctl::config::ConfigFileV1>(rigkit::dravinctl::config::ConfigFile(), rigkit::fuzz::AsText(data, size));
  return 0;
}
