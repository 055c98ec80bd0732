#include "rigkit/cmd/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/invariant.h"

namespace rigkit::cmd {
namespace {

std::vector<std::string> failed;
void recordingHook(bool cond, std::string_view f, fmt::format_args args) {
  if (!cond) failed.push_back(fmt::vformat(f, args));
}

TEST(BuildStampsTest, EachMissingStampNamesItsBuildSetting) {
  struct Case {
    const char* version;
    const char* commit;
    std::vector<std::string> want;
  } cases[] = {
      {"1.4.4", "0123456789ab", {}},
      {"", "0123456789ab", {"Ask whoever gave this to you to build it with RIGKIT_VERSION set"}},
      {"1.4.4", "", {"Ask whoever gave this to you to build it with RIGKIT_COMMIT set"}},
      {"",
       "",
       {"Ask whoever gave this to you to build it with RIGKIT_VERSION set",
        "Ask whoever gave this to you to build it with RIGKIT_COMMIT set"}},
  };
  util::InvariantFn saved = util::InvariantHook;
  util::InvariantHook = &recordingHook;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "/" + c.commit);
    failed.clear();
    CheckBuildStamps(c.version, c.commit);
    EXPECT_EQ(failed, c.want);
  }
  util::InvariantHook = saved;
}

}  // namespace
}  // namespace rigkit::cmd
