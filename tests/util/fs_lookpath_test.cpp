// The report's program look-up on the real file system: only absolute
// directories and only regular executable files count, so nothing planted
// in the working directory is ever taken.
#include "util/fs_lookpath.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/planted_programs.h"
#include "util/file_system.h"
#include "util/text.h"

namespace rigkit::util {
namespace {

TEST(FsLookPathExplicitTest, OnlyAbsoluteDirectoriesAndRegularFiles) {
  testing::PlantedPrograms planted({"rigkit-planted", "sh"}, "/usr/bin:/bin");
  OsFileSystem fs;
  ASSERT_EQ(::mkfifo((planted.Dir() + "/fifo").c_str(), 0755), 0);
  ::chmod((planted.Dir() + "/fifo").c_str(), 0755);
  struct Case {
    std::vector<std::string> dirs;
    std::string program;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {{"/x", "", "/usr/bin"}, "rigkit-planted", ""},
      {{"", "/usr/bin"}, "rigkit-planted", ""},
      {{".", "/usr/bin"}, "rigkit-planted", ""},
      {{"bin", "/usr/bin"}, "rigkit-planted", ""},
      {{"./bin"}, "rigkit-planted", ""},
      {{"", "/usr/bin"}, "sh", "/usr/bin/sh"},
      {{".", "bin", "/usr/bin"}, "sh", "/usr/bin/sh"},
      {{planted.Dir()}, "fifo", ""},
      {{planted.Dir()}, "rigkit-planted", planted.Dir() + "/rigkit-planted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + JoinStrings(c.dirs, ":"));
    auto found = FsLookPathExplicit(fs, c.dirs, c.program);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_TRUE(Is(found.error(), ErrExecutableNotFound)) << found.error().What();
    } else {
      ASSERT_TRUE(found) << found.error().What();
      EXPECT_EQ(*found, c.want);
    }
  }
  // The process's own PATH is read the same way.
  setenv("PATH", ":bin:.:/usr/bin", 1);
  EXPECT_EQ(*FsLookPathIfExists(fs, "rigkit-planted"), "");
  EXPECT_EQ(*FsLookPath(fs, "sh"), "/usr/bin/sh");
  EXPECT_EQ(planted.Ran(), "");
}

}  // namespace
}  // namespace rigkit::util
