/*
 * Checks the build stamps inside the test process and the handling of escaped exceptions from
 * outside it. The stamp test swaps util::InvariantHook for a recorder and compares the messages
 * collected. The exception test runs the throwing-program binary in a scratch directory and judges
 * it by its exit code, its two output streams and what remains in its runtime directory.
 */
#include "rigkit/cmd/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_home.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"
#include "util/invariant.h"

namespace rigkit::cmd {
namespace {

std::vector<std::string> failed;
// Returns after a failed condition instead of ending the process, so a single CheckBuildStamps
// call can record both missing stamps, in the order they are checked.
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
  // The hook is shared by the whole process, so the old one is kept and put back after the loop.
  // The loop checks with EXPECT, which does not return early, so a mismatch still reaches the
  // restore.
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

// What is left in a directory, by name.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Trailing newlines go first, because rfind would otherwise find the final one and return an empty
// string: "a\nb\n" becomes "a\nb" and yields "b". Text without an inner newline is returned whole.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// An exception that escapes a command (its run, or a unit it runs on the
// parallel executor) fails the command like any error: exit 1, the error as
// the last line on standard error, and the environment closed, so no
// session directory is left behind.
TEST(ProgramTest, AnExceptionEndsTheCommandAsAFailure) {
  struct Case {
    const char* command;
    std::string wantErr;
    std::string wantOut;
  } cases[] = {
      {"run-throws", "internal error: the run threw", ""},
      {"unit-throws", "internal error: unit 1 threw", "2 units reported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    rigkit::testing::ScratchDir scratch;
    const std::string run = scratch.Path("run");
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(scratch.Path("tmp"));
    std::ofstream(scratch.Path("state.hcl")) << "";
    std::ofstream(scratch.Path("rigkit.hcl")) << "version = 1\n\nuser = \"root\"\n";
    rigkit::testing::ProcessOptions opts;
    opts.env = rigkit::testing::ProgramHomeEnv(scratch.Dir());
    auto r = rigkit::testing::RunProcess(RIGKIT_BINARY_DIR "/tests/throwing-program",
                                         {c.command, "--config", scratch.Path("rigkit.hcl"), "--state-file",
                                          scratch.Path("state.hcl"), "--runtime-dir", run},
                                         opts);
    EXPECT_EQ(r.code, 1) << r.err;
    // Other lines may come before the error, so just the last one is compared, and the full text
    // is printed on a mismatch.
    EXPECT_EQ(lastLine(r.err), c.wantErr) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(entriesOf(run), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace rigkit::cmd
