// Programs the suite runs by name on the management host are found only in
// absolute search-path entries, and its children inherit a search path
// without the others: an empty or relative entry would run whatever lies in
// the working directory.
#include <gtest/gtest.h>

#include "support/planted_programs.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"

namespace rigkit::util::commander {
namespace {

struct Case {
  std::string path;
  std::string childPath;  // the PATH the children get
};

const Case kCases[] = {
    {"/x::/usr/bin:/bin", "/x:/usr/bin:/bin"},
    {":/usr/bin:/bin", "/usr/bin:/bin"},
    {".:/usr/bin:/bin", "/usr/bin:/bin"},
    {"bin:/usr/bin:/bin", "/usr/bin:/bin"},
    {"/usr/bin:/bin:", "/usr/bin:/bin"},
    {"/usr/bin:./bin:/bin", "/usr/bin:/bin"},
};

TEST(SearchPathTest, PlantedProgramsNeverRun) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    testing::PlantedPrograms planted({"rigkit-planted", "true", "sh", "timeout"}, c.path);
    // A name found nowhere else fails to start.
    auto missing = LocalCommander()(Context::Background(), "rigkit-planted", {})->Run();
    EXPECT_FALSE(missing.ok());
    // A name that is also in an absolute entry runs from there.
    auto found = LocalCommander()(Context::Background(), "true", {});
    EXPECT_TRUE(found->Info().path.starts_with("/")) << found->Info().path;
    EXPECT_TRUE(found->Run().ok());
    // What a child looks up by name follows the same rule.
    Captured child = RunCaptured(Context::Background(), LocalCommander(), "/bin/sh",
                                 {"-c", "printf %s \"$PATH\"; rigkit-planted; sh -c true; timeout 5 true"});
    EXPECT_EQ(child.stdout_text, c.childPath);
    EXPECT_EQ(planted.Ran(), "");
  }
}

// A child's own PATH, set by the caller, is cleaned the same way.
TEST(SearchPathTest, PathSetForAChildIsCleanedToo) {
  testing::PlantedPrograms planted({"rigkit-planted"}, "/usr/bin:/bin");
  auto cmd = LocalCommander()(Context::Background(), "/bin/sh", {"-c", "printf %s \"$PATH\"; rigkit-planted"});
  cmd->SetEnv("PATH", ".::/usr/bin:bin");
  auto out = std::make_shared<BufferWriter>();
  cmd->SetStdout(out);
  (void)cmd->Run();
  EXPECT_EQ(out->Contents(), "/usr/bin");
  EXPECT_EQ(planted.Ran(), "");
}

}  // namespace
}  // namespace rigkit::util::commander
