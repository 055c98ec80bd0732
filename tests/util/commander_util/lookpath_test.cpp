/*
 * Checks how a program name is resolved to a path by running commands on a host. Most tests script
 * the host with a FakeCommander, whose function answers each call, and then read back the recorded
 * calls to fix which commands ran and in what order. A name with a slash is only tested; a bare
 * name goes to `which` first, and the directories in PATH are searched when `which` is not there.
 * The last tests run real commands on the local host.
 */
#include "util/commander_util/lookpath.h"

#include <gtest/gtest.h>

#include "support/fake_commander.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::util::commander_util {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

TEST(CmdLookPathTest, PathWithSlashIsOnlyTested) {
  // A default FakeReply stands for success without output, so the `test` command passes.
  FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "/usr/bin/x");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/usr/bin/x");
  // One command checks both that the path is a regular file and that it is executable, and no
  // search is made.
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"test -f /usr/bin/x -a -x /usr/bin/x"}));

  FakeCommander no([](const FakeCall&) { return FakeReply{.code = 1}; });
  auto missing = CmdLookPath(Context::Background(), no.Runner(), "/usr/bin/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), R"(unable to lookup path to the file "/usr/bin/x")");
}

TEST(CmdLookPathTest, EmptyName) {
  FakeCommander fake;
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().What(), R"(unable to lookup path to the file "": input file name shouldn't be empty)");
}

TEST(CmdLookPathTest, UsesWhichWhenPresent) {
  FakeCommander fake([](const FakeCall& c) {
    // The first call is `which which`, so both the program and its argument are "which"; it finds
    // out whether the host has the tool before the real question is asked.
    if (c.args[0] == "which") return FakeReply{.out = "/usr/bin/which\n"};
    // Blanks and the carriage return around the answer are stripped: " /opt/bin/x \r\n" becomes
    // "/opt/bin/x".
    if (c.args[0] == "x") return FakeReply{.out = " /opt/bin/x \r\n"};
    return FakeReply{.out = "", .code = 1};
  });
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "x");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/opt/bin/x");
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"which which", "which x"}));

  // The probe still succeeds here and the later command fails, so the error names "y" and carries
  // the command's failure as its cause.
  auto failed = CmdLookPath(Context::Background(), fake.Runner(), "y");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().What().starts_with(R"(unable to lookup path to the file "y": error running command: )"))
      << failed.error().What();
}

TEST(CmdLookPathTest, WhichPrintingNothingGivesEmptyPath) {
  FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "x");
  // Success with no output counts as an answer, so a caller that needs a usable path must look at
  // the string as well as at has_value().
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "");
}

TEST(CmdLookPathTest, SearchesPathWithoutWhich) {
  FakeCommander fake([](const FakeCall& c) {
    // 127 is the shell's exit code for a command that was not found; it sends the lookup on to
    // PATH.
    if (c.program == "which") return FakeReply{.code = 127};
    if (c.program == "printenv") return FakeReply{.out = "/a::/b\n"};
    // The arguments are -f, path, -a, -x, path, so args[1] is the candidate being tested.
    if (c.program == "test" && c.args[1] == "/b/x") return FakeReply{};
    return FakeReply{.code = 1};
  });
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "x");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/b/x");
  // The empty entry is not the working directory: it is not tried at all.
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"which which", "printenv PATH", "test -f /a/x -a -x /a/x",
                                                        "test -f /b/x -a -x /b/x"}));
}

// What lies in the host's working directory is never taken for a program:
// neither from an empty or relative search-path entry nor from a `which`
// that answers with a path that is not absolute.
TEST(CmdLookPathTest, OnlyAbsolutePathsAreAnswers) {
  struct Case {
    std::string which;  // the answer of `which x`; empty: the host has no `which`
    std::string path;   // the host's PATH
    std::vector<std::string> tried;
  };
  // The first rows have `which` answer with a relative path, which must fail without any `test`
  // call. The others search PATH: "bin:/a:./c:" splits into bin, /a, ./c and an empty entry, and
  // only /a/x is tried.
  const Case cases[] = {
      {"./x", "", {}},
      {"x", "", {}},
      {"bin/x", "", {}},
      {"", "/a::/b", {"/a/x", "/b/x"}},
      {"", ":/a", {"/a/x"}},
      {"", ".:/a", {"/a/x"}},
      {"", "bin:/a:./c:", {"/a/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which + " / " + c.path);
    FakeCommander fake([&](const FakeCall& call) {
      if (call.program == "which") {
        if (c.which.empty()) return FakeReply{.code = 127};
        // The probe gets a proper absolute path, so a failure can only come from the answer for x.
        return FakeReply{.out = call.args[0] == "which" ? "/usr/bin/which\n" : c.which + "\n"};
      }
      if (call.program == "printenv") return FakeReply{.out = c.path + "\n"};
      // Each `test` fails, so the search runs through the whole of PATH and the list of tried
      // paths is complete.
      return FakeReply{.code = 1};
    });
    auto p = CmdLookPath(Context::Background(), fake.Runner(), "x");
    ASSERT_FALSE(p.has_value()) << *p;
    EXPECT_TRUE(p.error().What().starts_with(R"(unable to lookup path to the file "x")")) << p.error().What();
    std::vector<std::string> tried;
    for (const auto& call : fake.Calls()) {
      if (call.program == "test") tried.push_back(call.args[1]);
    }
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(CmdLookPathTest, NotFoundAnywhere) {
  FakeCommander fake([](const FakeCall& c) {
    // The value has no newline at its end and must still be read whole. `which` fails here with 1
    // instead of 127, and PATH is searched all the same.
    if (c.program == "printenv") return FakeReply{.out = "/a"};
    return FakeReply{.code = 1};
  });
  auto p = CmdLookPath(Context::Background(), fake.Runner(), "x");
  ASSERT_FALSE(p.has_value());
  // The text ends after the name: a search that merely finds nothing has no cause to report.
  EXPECT_EQ(p.error().What(), R"(unable to lookup path to the file "x")");
}

TEST(CmdLookPathTest, RealLocalHost) {
  auto p = CmdLookPath(Context::Background(), commander::LocalCommander(), "sh");
  ASSERT_TRUE(p.has_value()) << p.error().What();
  // Only the ending is compared, since the directory of sh differs between hosts.
  EXPECT_TRUE(p->ends_with("/sh"));
}

TEST(CmdPrintenvTest, ValueAndUnsetVariable) {
  // Blanks around the value are stripped while those inside it stay.
  setenv("RIGKIT_PRINTENV_TEST", "  v a l  ", 1);
  auto v = CmdPrintenv(Context::Background(), commander::LocalCommander(), "RIGKIT_PRINTENV_TEST");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "v a l");
  unsetenv("RIGKIT_PRINTENV_TEST");
  auto unset = CmdPrintenv(Context::Background(), commander::LocalCommander(), "RIGKIT_PRINTENV_TEST");
  ASSERT_FALSE(unset.has_value());
  // printenv exits with 1 for an unset variable, which makes this an error and not an empty value.
  // The text between the opening backtick and the program name is left unchecked.
  EXPECT_TRUE(unset.error().What().starts_with(R"(unable to printenv "RIGKIT_PRINTENV_TEST": error running command: `)"));
  EXPECT_TRUE(unset.error().What().ends_with(R"(printenv "RIGKIT_PRINTENV_TEST"`: exit status 1)")) << unset.error().What();
}

}  // namespace
}  // namespace rigkit::util::commander_util
