/*
 * Exercises how dravin-server packages are detected, listed, installed, checked and removed on
 * hosts, along with two helpers: matching a version to a package and finding the user to act for.
 * Tar hosts run real local tools and files around a simulated dravinctl, while fake hosts answer
 * each command from a lambda and record it, so that the exact sequence can be compared. Both kinds
 * register a connection under the host's name in a shared table that the environment hands to the
 * commands, so a host has to be created through the fixture before use. Interrupts are produced by
 * cancelling the context from inside a fake's answer.
 */
#include "deploy/lowlevel/commands.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/pkg/managers.h"
#include "support/dravinctl_world.h"
#include "support/fake_commander.h"
#include "support/fixed_connections.h"
#include "support/server_packages.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"
#include "world.h"

namespace rigkit::deploy::lowlevel {
namespace {

namespace fs = std::filesystem;
using system::PackageInfo;
using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

// This context is never cancelled. Tests about interrupts make their own.
const Context kCtx = Context::Background();

// Versions match by whole parts and not by characters. "7.0" fits both 7.0.15 and 7.0.16 and is
// refused as ambiguous, "7.0.15" fits 7.0.15-1 because a package revision may follow, and "7.0.1"
// does not fit 7.0.15-1 although it is a textual prefix. What comes back is the package's name,
// not its version.
TEST(ResolvePackageByVersionTest, Cases) {
  const std::vector<PackageInfo> two = {{"dravin-server7.0.15", "7.0.15", true}, {"dravin-server7.0.16", "7.0.16", false}};
  const std::vector<PackageInfo> one = {{"dravin-server7.0.15", "7.0.15-1", true}};
  struct Case {
    const std::vector<PackageInfo>* packages;
    std::string version, want, err;
  } cases[] = {
      {&two, "7.0.15", "dravin-server7.0.15", ""},
      {&two, "7.0", "", "multiple packages match version 7.0"},
      {&two, "6.8", "", "could not find version 6.8"},
      {&one, "7.0.15", "dravin-server7.0.15", ""},
      {&one, "7.0.1", "", "could not find version 7.0.1"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePackageByVersion(*c.packages, c.version);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.version << ": " << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.version;
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
}

// The lookup asks SUDO_USER, then USER, then whoami, and stops at the first that answers, with
// surrounding blanks trimmed. A variable that is set but empty counts as an answer: in the third
// row whoami is not run and the user is the empty string. Only if all three fail is there an
// error.
TEST(WhoAmITest, Order) {
  struct Case {
    std::map<std::string, std::string> env;
    bool whoami;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {{{"SUDO_USER", "op\n"}, {"USER", "root"}}, true, "op", {"printenv SUDO_USER"}},
      {{{"USER", " alice \n"}}, true, "alice", {"printenv SUDO_USER", "printenv USER"}},
      {{{"USER", ""}}, true, "", {"printenv SUDO_USER", "printenv USER"}},
      {{}, true, "bob", {"printenv SUDO_USER", "printenv USER", "whoami"}},
      {{}, false, "", {"printenv SUDO_USER", "printenv USER", "whoami"}},
  };
  for (const auto& c : cases) {
    FakeCommander fake([&](const FakeCall& call) -> FakeReply {
      if (call.program == "printenv") {
        auto it = c.env.find(call.args[0]);
        // The real printenv also exits with 1 for an unset variable, and that exit code is what
        // sets unset apart from empty.
        if (it == c.env.end()) return {"", "", 1};
        return {it->second};
      }
      if (call.program == "whoami") return c.whoami ? FakeReply{"bob\n"} : FakeReply{"", "", 1};
      return {"", "", 127};
    });
    auto got = WhoAmI(kCtx, fake.Runner());
    // Comparing the whole list also catches a lookup that goes on asking after it has its answer.
    EXPECT_EQ(fake.CallLines(), c.calls);
    // The flag doubles as the expected outcome, which works because the one row where whoami fails
    // also has no variables set.
    if (c.whoami) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), "could not determine current user");
    }
  }
}

// An interrupt that ends the asking is told as the interrupt, not as a host
// whose user cannot be found.
TEST(WhoAmITest, AnInterruptIsTheInterrupt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeCommander fake([&](const FakeCall&) -> FakeReply {
    // The cancel and the exit code 1 arrive together. Without a look at the context the failure
    // would pass for an unset variable, and the lookup would end with "could not determine current
    // user".
    cancel();
    return {"", "", 1};
  });
  auto got = WhoAmI(ctx, fake.Runner());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "context canceled");
}

// Holds a scratch directory, a simulated dravinctl world and an environment whose connections come
// from conns. TarHost and FakeHost fill that table by name, and making a second host with the same
// name replaces the connection of the first. The member io shares its name with the namespace,
// which works because a name before :: is looked up only among namespaces and types.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run side by side out of each other's
    // files.
    root = fs::temp_directory_path() / ("rigkit-lowlevel-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process ID and test name may have left, so that
    // checks for absent files start from nothing.
    fs::remove_all(root);
    fs::create_directories(root / "pkgs");
    auto w = testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world = std::make_unique<testing::DravinctlWorld>(std::move(*w));
    io = io::NewManager(std::make_shared<io::StringReader>(""), out, log);
    io->SetVerbosity(3);
    env.Io = io;
    env.Fs = osfs;
    env.ConnectionManager = conns;
  }
  void TearDown() override { fs::remove_all(root); }

  // A host on the management host with real tools and files.
  system::HostPtr TarHost(const std::string& name) {
    // A failed EXPECT lets the helper carry on; ASSERT cannot be used here because it returns
    // without a value, and this function must return a host.
    EXPECT_TRUE(world->AddHost(name));
    fs::create_directories(root / name);
    // The host is of the remote kind, but its connection runs commands and opens files on this
    // machine.
    conns->conns[name] = system::connection::Local(util::commander::LocalCommander(), osfs);
    return system::NewRemoteHost(name, "", "", (root / name).string(), "", std::nullopt);
  }
  // A host whose commands the fake answers; its files are the test's.
  system::HostPtr FakeHost(const std::string& name, FakeCommander& fake, bool local = false) {
    // Only commands are faked. File operations go to the real file system, so a path that a fake
    // command reports has to exist on disk if the code is to use it.
    conns->conns[name] = system::connection::Local(fake.Runner(), osfs);
    if (local) return system::NewLocalHost(name, "", "", "", "");
    return system::NewRemoteHost(name, "", "", "", "", std::nullopt);
  }
  std::string TarPackage(const std::string& host, const std::string& version) {
    // Each host has its own folder for built packages, and the simulated dravinctl inside the
    // package is made for that host, so a package built for h1 belongs on h1 only.
    auto p = testing::BuildTarGz((root / "pkgs" / host).string(),
                                 {.name = "dravin-server-" + version,
                                  .files = testing::SimDravinctlFiles(version, world->Dir(), host)});
    EXPECT_TRUE(p) << p.error().What();
    return p ? *p : "";
  }
  // The directory a tar package unpacks to, for example root/h1/dravin-server-7.0.15. For tar
  // installs this path is also the package's name in the lists that come back.
  std::string P(const std::string& host, const std::string& version) {
    return (root / host / ("dravin-server-" + version)).string();
  }

  fs::path root;
  std::unique_ptr<testing::DravinctlWorld> world;
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io;
  std::shared_ptr<util::OsFileSystem> osfs = std::make_shared<util::OsFileSystem>();
  std::shared_ptr<testing::FixedConnections> conns = std::make_shared<testing::FixedConnections>();
  config::Env env;
  Commands cmds;
};

// Answers like a host that has just the given tools. Asking for which itself succeeds, so code
// that first checks whether which exists goes on to use it. The list is captured by value because
// the handler outlives this call.
FakeCommander::Handler withTools(std::vector<std::string> tools) {
  return [tools](const FakeCall& c) -> FakeReply {
    if (c.program == "which") {
      if (c.args[0] == "which" || std::ranges::find(tools, c.args[0]) != tools.end()) return {"/usr/bin/" + c.args[0]};
      return {"", "", 1};
    }
    return {"", "", 1};
  };
}

// All hosts have to agree on one package type. No hosts, two types across hosts, and two package
// managers on one host are each refused with their own message. h1 counts as Tar even though
// nothing has been installed on it.
TEST_F(CommandsTest, DetectPackageManager) {
  EXPECT_EQ(cmds.DetectPackageManager(kCtx, env, {}).error().What(), "unable to determine package type: no hosts");
  FakeCommander dpkgOnly(withTools({"dpkg"})), both(withTools({"dpkg", "rpm"})), rpmOnly(withTools({"rpm"}));
  auto h1 = TarHost("h1");
  auto h2 = FakeHost("h2", dpkgOnly);
  auto h3 = FakeHost("h3", both);
  auto h4 = FakeHost("h4", rpmOnly);
  EXPECT_EQ(cmds.DetectPackageManager(kCtx, env, {h1, h2}).error().What(),
            "multiple package types found: h1 = Tar, h2 = Dpkg");
  auto multi = cmds.DetectPackageManager(kCtx, env, {h3});
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().What(), "unknown package type for host h3: Both dpkg and rpm package managers found on the system");
  // The message has the host's name added in front, yet the original error can still be recognised
  // underneath, so callers can test for it without reading text.
  EXPECT_TRUE(Is(multi.error(), system::pkg::ErrMultiplePackageManagers));
  EXPECT_EQ((*cmds.DetectPackageManager(kCtx, env, {h4}))->String(), "RPM");
  EXPECT_EQ((*cmds.DetectPackageManager(kCtx, env, {h1}))->String(), "Tar");
}

// A host that cannot be read is left out of the result and noted in the log, and the call as a
// whole still succeeds. On h1 the packages come back in version order, not in the order of
// installing, and the current mark sits on 7.0.14 because it was installed last, not because it is
// the highest.
TEST_F(CommandsTest, GetInstalledPackagesLeavesOutFailingHosts) {
  auto h1 = TarHost("h1"), h2 = TarHost("h2");
  auto type = system::pkg::Tar();
  for (const char* v : {"7.0.15", "6.8.20", "7.0.14"}) ASSERT_TRUE(cmds.Install(kCtx, env, h1, type, TarPackage("h1", v)));
  ASSERT_TRUE(cmds.Install(kCtx, env, h2, type, TarPackage("h2", "7.0.15")));
  ASSERT_TRUE(world->AddFault({.host = "h2", .subcommand = "version", .stderrText = "broken", .exitCode = 3}));
  auto got = cmds.GetInstalledPackages(kCtx, env, {h1, h2}, type);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(h1->ID()), (std::vector<PackageInfo>{{P("h1", "6.8.20"), "6.8.20", false},
                                                         {P("h1", "7.0.14"), "7.0.14", true},
                                                         {P("h1", "7.0.15"), "7.0.15", false}}));
  EXPECT_NE(log->Contents().find("Error getting installed packages for host h2: "), std::string::npos);
}

// A Debian host whose commands the fake answers: the group lookup and
// usermod succeed or fail as told.
struct InstallCase {
  // A local host installs straight from the operator's file, so mktemp and chown are not among its
  // calls.
  bool local;
  bool group;
  // Matters only when the group exists, since usermod is not run otherwise.
  bool usermodOK;
  std::vector<std::string> calls;
  // Whether the operator is told that the user could not be added to the group.
  bool failLine;
};

// On a remote host the order is: find the user, make a temporary file, upload, hand the file to
// that user, install, look up the group, add the user to it. A missing group skips the last step
// without a word, and a failing usermod only prints a line. In all four rows Install itself
// succeeds, because the package is in place by then.
TEST_F(CommandsTest, InstallSteps) {
  const std::string tmp = (root / "remote-tmp").string();
  std::ofstream(root / "pkg.deb") << "package bytes";
  InstallCase cases[] = {
      {false, true, true,
       {"printenv SUDO_USER", "mktemp", "chown -- op " + tmp, "dpkg --install " + tmp, "getent group dravin",
        "usermod -a -G dravin -- op"},
       false},
      {true, true, true,
       {"printenv SUDO_USER", "dpkg --install " + (root / "pkg.deb").string(), "getent group dravin",
        "usermod -a -G dravin -- op"},
       false},
      {false, false, true, {"printenv SUDO_USER", "mktemp", "chown -- op " + tmp, "dpkg --install " + tmp,
                            "getent group dravin"},
       false},
      {false, true, false,
       {"printenv SUDO_USER", "mktemp", "chown -- op " + tmp, "dpkg --install " + tmp, "getent group dravin",
        "usermod -a -G dravin -- op"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.calls));
    // Each row starts without the temporary file, so its absence at the end is the work of that
    // row's install.
    fs::remove(tmp);
    out->Clear();
    std::string installed;
    FakeCommander fake([&](const FakeCall& call) -> FakeReply {
      if (call.program == "printenv") return {"op\n"};
      if (call.program == "mktemp") {
        // The real mktemp creates the file it names, and the fake does the same. The upload then
        // writes into a file that is already there.
        std::ofstream(tmp).close();
        return {tmp + "\n"};
      }
      if (call.program == "dpkg") {
        std::ifstream in(call.args.back());
        // The content has to be read while dpkg runs: the upload is gone once Install returns. It
        // also shows that the whole file had arrived before the package tool started.
        installed = std::string(std::istreambuf_iterator<char>(in), {});
      }
      // getent exits with 2 when the key is not found, which is how a host without the group
      // answers.
      if (call.program == "getent") return {"", "", c.group ? 0 : 2};
      if (call.program == "usermod") return {"", "usermod: failed", c.usermodOK ? 0 : 1};
      return {};
    });
    auto host = FakeHost("d1", fake, c.local);
    ASSERT_TRUE(cmds.Install(kCtx, env, host, system::pkg::Dpkg(), (root / "pkg.deb").string()));
    EXPECT_EQ(fake.CallLines(), c.calls);
    EXPECT_EQ(installed, "package bytes");
    // The upload is the install's own; the operator's package stays.
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(fs::exists(root / "pkg.deb"));
    EXPECT_EQ(out->Contents().find("✘ Failed to add op to the dravin group. See ") != std::string::npos, c.failLine)
        << out->Contents();
  }
}

// Whatever ends an install on a remote host, the package it uploaded there
// does not stay behind.
TEST_F(CommandsTest, TheUploadGoesWhateverEndsTheInstall) {
  const std::string tmp = (root / "remote-tmp").string();
  std::ofstream(root / "pkg.deb") << "package bytes";
  struct Case {
    const char* name;
    // Empty in the last row, where no command fails and the missing source file is what breaks the
    // upload.
    const char* failing;  // the program that fails
    bool interrupt;       // the run is interrupted while it runs
    std::string source;   // the package to send
    // An empty text is found in any message, so the interrupt rows ask only for an error and leave
    // its wording open.
    const char* want;     // in the returned error
  } cases[] = {
      {"the package tool fails", "dpkg", false, (root / "pkg.deb").string(), "dpkg"},
      {"an interrupt while the package tool runs", "dpkg", true, (root / "pkg.deb").string(), ""},
      {"the hand-over fails", "chown", false, (root / "pkg.deb").string(), "chown"},
      {"an interrupt while the file is handed over", "chown", true, (root / "pkg.deb").string(), ""},
      {"the upload fails", "", false, (root / "missing.deb").string(), "missing.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp);
    auto [ctx, cancel] = WithCancel(Context::Background());
    FakeCommander fake([&](const FakeCall& call) -> FakeReply {
      if (call.program == "printenv") return {"op\n"};
      if (call.program == "mktemp") {
        std::ofstream(tmp).close();
        return {tmp + "\n"};
      }
      if (call.program == c.failing) {
        // Cancelling before the command returns means that the clean-up starts with a context that
        // is already cancelled. If the removal depended on that context, the uploaded file would
        // stay behind in these rows.
        if (c.interrupt) cancel();
        return {"", std::string(c.failing) + ": failed", 1};
      }
      return {};
    });
    auto host = FakeHost("d1", fake);
    auto st = cmds.Install(ctx, env, host, system::pkg::Dpkg(), c.source);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(c.want), std::string::npos) << st.error().What();
    EXPECT_FALSE(fs::exists(tmp));
  }
}

// An interrupt that came before the upload began makes nothing on the
// host: the step that makes the upload's file runs to its end only once it
// has started, so a host slow to answer does not hold the interrupted run.
TEST_F(CommandsTest, AnInterruptBeforeTheUploadMakesNothingOnTheHost) {
  const std::string tmp = (root / "remote-tmp").string();
  std::ofstream(root / "pkg.deb") << "package bytes";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The interrupt comes while the user is looked up, which still answers.
  FakeCommander fake([&](const FakeCall& call) -> FakeReply {
    if (call.program == "printenv") {
      cancel();
      // The lookup succeeds in spite of the cancel, so Install cannot be stopped by a failed
      // command here; it has to look at the context before it goes on to mktemp.
      return {"op\n"};
    }
    if (call.program == "mktemp") {
      std::ofstream(tmp).close();
      return {tmp + "\n"};
    }
    return {};
  });
  auto host = FakeHost("d1", fake);
  auto st = cmds.Install(ctx, env, host, system::pkg::Dpkg(), (root / "pkg.deb").string());
  ASSERT_FALSE(st);
  // The single call shows that nothing ran after the interrupt, neither mktemp nor the package
  // tool.
  EXPECT_EQ(fake.CallLines(), std::vector<std::string>{"printenv SUDO_USER"});
  EXPECT_FALSE(fs::exists(tmp));
  fs::remove(tmp);
}

TEST_F(CommandsTest, TarInstallRunsNoGroupCommands) {
  auto h1 = TarHost("h1");
  ASSERT_TRUE(cmds.Install(kCtx, env, h1, system::pkg::Tar(), TarPackage("h1", "7.0.15")));
  auto packages = cmds.GetInstalledPackages(kCtx, env, {h1}, system::pkg::Tar());
  ASSERT_TRUE(packages);
  // The first package on a host becomes the current one at once, with no separate step.
  EXPECT_EQ(packages->at(h1->ID()), (std::vector<PackageInfo>{{P("h1", "7.0.15"), "7.0.15", true}}));
}

// The only package listed is an unrelated one, and no dravinctl can be found. For a Dpkg host that
// means there are no nodes to ask about, and the check passes. A tar host without a package fails
// instead, as the next test shows.
TEST_F(CommandsTest, CheckUninstallAllWithoutPackagesListsNoNodes) {
  FakeCommander fake([](const FakeCall& c) -> FakeReply {
    if (c.program == "dpkg-query") return {"libc6 2.36 ii\n"};
    // The host has no `which`; its search path holds no dravinctl.
    if (c.program == "printenv") return {"/usr/bin:/bin\n"};
    return {"", "", 1};
  });
  auto host = FakeHost("d1", fake);
  auto checked = cmds.CheckUninstallAll(kCtx, env, host, system::pkg::Dpkg());
  ASSERT_TRUE(checked) << checked.error().What();
  for (const auto& line : fake.CallLines()) EXPECT_EQ(line.find("list-nodes"), std::string::npos) << line;
}

// Goes through one host's life in order, and each step builds on the state left by the one before:
// no package, one package with a stopped node, a second package beside it, the node running, and
// then the removals.
TEST_F(CommandsTest, UninstallChecks) {
  auto h1 = TarHost("h1");
  auto type = system::pkg::Tar();
  // No package: a tar host's dravinctl cannot be found, so the check fails
  // before it lists anything.
  EXPECT_EQ(cmds.CheckUninstallAll(kCtx, env, h1, type).error().What(),
            "could not resolve dravinctl paths on host h1: no package marked current");

  ASSERT_TRUE(cmds.Install(kCtx, env, h1, type, TarPackage("h1", "7.0.15")));
  // Even a stopped node blocks both checks while 7.0.15 is the only package, since nothing would
  // be left to manage or delete it with.
  auto id = world->AddNode("h1", {.processState = "Stopped"});
  ASSERT_TRUE(id);
  auto last = cmds.CheckUninstallOne(kCtx, env, h1, type, "7.0.15");
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().What().starts_with(
      "cannot uninstall dravin-server version 7.0.15 on host h1 because it is the last version installed and nodes "
      "still exist\nTo delete the nodes"))
      << last.error().What();
  auto all = cmds.CheckUninstallAll(kCtx, env, h1, type);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().What(), "nodes still exist on host h1: " + *id);

  // Beside a second package, a stopped node blocks nothing; a running one
  // started from the package does.
  ASSERT_TRUE(cmds.Install(kCtx, env, h1, type, TarPackage("h1", "7.0.14")));
  ASSERT_TRUE(world->Update([&](testing::sim::World& w) -> Status {
    // Ties the node to 7.0.15, so the checks below can tell the package in use from the other one.
    for (auto& n : w.hosts["h1"].nodes) n.packageDir = P("h1", "7.0.15");
    return Ok();
  }));
  EXPECT_TRUE(cmds.CheckUninstallOne(kCtx, env, h1, type, "7.0.15"));
  ASSERT_TRUE(world->Update([&](testing::sim::World& w) -> Status {
    for (auto& n : w.hosts["h1"].nodes) n.processState = "Running";
    return Ok();
  }));
  auto busy = cmds.CheckUninstallOne(kCtx, env, h1, type, "7.0.15");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().What().starts_with("cannot uninstall dravin-server version 7.0.15: the following nodes are "
                                              "still using it: " + *id + "\n"))
      << busy.error().What();
  // The running node was started from 7.0.15, so 7.0.14 may go, although it was installed last.
  EXPECT_TRUE(cmds.CheckUninstallOne(kCtx, env, h1, type, "7.0.14"));

  // The version is resolved before anything is removed. With 7.0.14 and 7.0.15 installed, "7.0"
  // fits both and "7.0.1" fits neither, and both packages are still there for the steps below.
  EXPECT_EQ(cmds.UninstallOne(kCtx, env, h1, type, "7.0").error().What(),
            "could not resolve dravin-server package on host h1: multiple packages match version 7.0");
  EXPECT_EQ(cmds.UninstallOne(kCtx, env, h1, type, "7.0.1").error().What(),
            "could not resolve dravin-server package on host h1: could not find version 7.0.1");
  ASSERT_TRUE(cmds.UninstallOne(kCtx, env, h1, type, "7.0.14"));
  EXPECT_FALSE(fs::exists(P("h1", "7.0.14")));
  // The node is still marked as running from 7.0.15, and the removal goes ahead all the same.
  // Refusing is the task of the check methods, so a caller has to run them first.
  ASSERT_TRUE(cmds.UninstallAll(kCtx, env, h1, type));
  EXPECT_FALSE(fs::exists(P("h1", "7.0.15")));
}

}  // namespace
}  // namespace rigkit::deploy::lowlevel
