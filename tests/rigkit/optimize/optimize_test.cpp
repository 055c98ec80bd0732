/*
 * Checks the default number of partitions per leaf and the text of the optimize command.
 */
#include "rigkit/optimize/optimize.h"

#include <gtest/gtest.h>

namespace rigkit::optimize {
namespace {

TEST(ComputeDefaultPartitionsPerLeaf, CommonCountsOnly) {
  struct Case {
    std::vector<int64_t> leaves, cores;
    std::optional<int64_t> want;
  };
  // Each pair lists leaves and cores per host. The result is cores divided by leaves, such as 16 /
  // 4 = 4 or 8 / 3 = 2, and at least 1. Hosts that differ in either count, or no hosts, give no
  // default.
  const std::vector<Case> cases{
      {{4, 4}, {16, 16}, 4},
      {{2, 2, 2}, {8, 8, 8}, 4},
      {{4}, {2}, 1},  // fewer cores than leaves still gives one
      {{3}, {8}, 2},  // rounded down
      {{2, 3}, {8, 8}, std::nullopt},
      {{2, 2}, {8, 16}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeDefaultPartitionsPerLeaf(c.leaves, c.cores), c.want)
        << ::testing::PrintToString(c.leaves) << " " << ::testing::PrintToString(c.cores);
  }
}

TEST(MakeOptimizeCommandString, FlagsInOrder) {
  EXPECT_EQ(makeOptimizeCommandString({}), "dravinctl optimize");
  EXPECT_EQ(makeOptimizeCommandString({.NoNuma = true, .MemoryPercentage = 80}),
            "dravinctl optimize --no-numa --memory-percentage 80");
  // An explicit 0 is still written; only an unset percentage drops the flag.
  EXPECT_EQ(makeOptimizeCommandString({.MemoryPercentage = 0}), "dravinctl optimize --memory-percentage 0");
}

}  // namespace
}  // namespace rigkit::optimize
