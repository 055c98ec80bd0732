// The cluster file reader over arbitrary bytes; whatever it accepts must
// also be writable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deploy/cmd/cluster_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = rigkit::deploy::cmd::UnmarshalClusterConfig(text);
  if (config) (void)rigkit::deploy::cmd::MarshalClusterConfig(*config);
  return 0;
}
