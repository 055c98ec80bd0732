// Every test of this directory runs with the machine's cloud settings
// cleared and the store addresses on a closed loopback port.
#include <gtest/gtest.h>

#include "support/cloud_env.h"

namespace {

class CloudEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { rigkit::testing::IsolateCloudEnvironment(); }
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

}  // namespace
