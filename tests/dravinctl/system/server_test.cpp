/*
 * Runs FindDravinVersion over texts with and without a usable version, expecting nullopt for the
 * latter, and pins the exact wording of ErrNoMasterAggregator.
 */
#include "dravinctl/system/server.h"

#include <gtest/gtest.h>

namespace rigkit::dravinctl::system {
namespace {

TEST(ServerTest, VersionPattern) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The first text shows that the leading 5.7.32 must lose to the number after "Ver".
  const Case cases[] = {
      {"5.7.32 Ver 8.1.2 compatible with MySQL", "8.1.2"},
      {"Ver 7.3.10-0c1ad8b3d0 compatible with x", "7.3.10-0c1ad8b3d0"},
      {"Ver 8.1 compatible with", std::nullopt},
      {"Version 8.1.2 compatible with", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindDravinVersion(c.text), c.want);
  }
  EXPECT_EQ(ErrNoMasterAggregator.What(), "No online master aggregator found on this host");
}

}  // namespace
}  // namespace rigkit::dravinctl::system
