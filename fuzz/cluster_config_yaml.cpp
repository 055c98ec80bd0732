// The cluster-file reader over arbitrary bytes. What it accepts must write
// and read back to the same record, availability groups aside (they are
// read but never written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deploy/cmd/cluster_config.h"

using rigkit::deploy::cmd::ClusterConfig;

static ClusterConfig withoutGroups(ClusterConfig c) {
  for (auto& h : c.Hosts) {
    for (auto& n : h.Nodes) n.AvailabilityGroup = 0;
  }
  return c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = rigkit::deploy::cmd::UnmarshalClusterConfig(text);
  if (!config) return 0;
  auto written = rigkit::deploy::cmd::MarshalClusterConfig(*config);
  if (!written) __builtin_trap();
  auto back = rigkit::deploy::cmd::UnmarshalClusterConfig(*written);
  if (!back || *back != withoutGroups(*config)) __builtin_trap();
  return 0;
}
