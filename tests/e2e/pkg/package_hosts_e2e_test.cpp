// Real dpkg and rpm on loopback hosts with package views of their own,
// through the real connections and sudo as root.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "deploy/lowlevel/commands.h"
#include "rigkit/package_utils/install.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/pkg/managers.h"
#include "support/dravinctl_world.h"
#include "support/fixed_connections.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::pkg {
namespace {

namespace fs = std::filesystem;
using config::connection_manager::Privilege;
using system::PackageInfo;

const Context kCtx = Context::Background();

// The lab, the simulated world and the hosts are built once and shared by all tests here, while
// the session directory, buffers and connection manager are new for each test. A package installed
// on a shared host therefore outlives its test unless removed, which is why the tests that install
// there end with UninstallAll.
class PackageHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { state_ = new State(); }
  static void TearDownTestSuite() {
    delete state_;
    state_ = nullptr;
  }

  // Built in one go by its constructor, which stops at the first step that fails and keeps the
  // message in error. SetUp looks at that before it touches anything else, as the later members
  // may then be unset.
  struct State {
    std::unique_ptr<testing::SshLab> ssh;
    std::optional<testing::DravinctlWorld> world;
    testing::SudoUsers users;
    // Plain pointers to hosts that the lab hands out, keyed by host name; they must not be used
    // once the lab is gone.
    std::map<std::string, testing::SshHost*> hosts;
    std::string error;
    std::string dir;
    State() {
      auto lab = testing::SshLab::Create();
      if (!lab) {
        error = lab.error().What();
        return;
      }
      ssh = std::move(*lab);
      auto u = testing::EnsureSudoUsers();
      if (!u) {
        error = u.error().What();
        return;
      }
      users = *u;
      auto w = testing::DravinctlWorld::Create();
      if (!w) {
        error = w.error().What();
        return;
      }
      world.emplace(std::move(*w));
      dir = ssh->Dir() + "/pkgs";
      // Directory creation is subject to the umask, so the mode is set explicitly afterwards to
      // let other users read the packages.
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      if (auto st = testing::EnsureGroup("dravin"); !st) {
        error = st.error().What();
        return;
      }
      // usermod stand-ins record that they ran; one host lacks the group.
      const std::string record = "#!/bin/sh\necho \"$@\" >> /opt/usermod.calls\n";
      const std::string noGroup =
          "#!/bin/sh\nif [ \"$1\" = group ] && [ \"$2\" = dravin ]; then exit 2; fi\nexec /usr/bin/getent \"$@\"\n";
      // One host to build: which package tools its view offers, and the programs, as name and
      // script, that are placed in its local bin directory.
      struct Kind {
        std::string name;
        bool dpkg, rpm;
        std::vector<std::pair<std::string, std::string>> bin;
      };
      // Four hosts cover the combinations of dpkg and rpm; the other two have dpkg and differ in
      // how adding a user to the group goes. The badusermod script first records its call and then
      // exits with 6, so a test can tell a failed call from one that was never made.
      for (const Kind& k : {Kind{"deb", true, false, {}}, Kind{"rpm", false, true, {}}, Kind{"both", true, true, {}},
                            Kind{"none", false, false, {}},
                            Kind{"nogroup", true, false, {{"getent", noGroup}, {"usermod", record}}},
                            Kind{"badusermod", true, false, {{"usermod", record + "exit 6\n"}}}}) {
        // The world and the lab must know the host by the same name, because the packages'
        // simulated dravinctl is built for a host of that world.
        if (auto st = world->AddHost(k.name); !st) {
          error = st.error().What();
          return;
        }
        auto h = ssh->AddHost(
            {.name = k.name, .package_view = testing::PackageView{.dpkg = k.dpkg, .rpm = k.rpm, .local_bin = k.bin}});
        if (!h) {
          error = h.error().What();
          return;
        }
        hosts[k.name] = *h;
      }
      ssh->PrependBinDirToPath();
    }
  };

  void SetUp() override {
    ASSERT_TRUE(state_->error.empty()) << state_->error;
    // The lab directory is shared, so the test's name keeps session files apart, as in
    // sess-DetectOnEveryKindOfHost.
    sessionDir = state_->ssh->Dir() + "/sess-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(sessionDir);
    io = io::NewManager(std::make_shared<io::StringReader>(""), out, log);
    // Level 3 is needed for the log to hold the tool's error output from successful runs, which
    // InstallListOwnerUninstall searches for.
    io->SetVerbosity(3);
    cm = config::connection_manager::NewConnectionManager(osfs, util::commander::NewCommander({util::commander::Execer}),
                                                          io, state_->ssh->SshPath(), sessionDir, 10);
    env.Io = io;
    env.Fs = osfs;
    env.ConnectionManager = cm;
  }
  void TearDown() override { (void)cm->Close(kCtx); }

  // The registered host, connected and raised to root.
  system::HostPtr Root(const std::string& name) {
    // An unknown name throws here, so tests can only use hosts that State has built.
    testing::SshHost* h = state_->hosts.at(name);
    auto host = system::NewRemoteHost(name, "", "", "", "",
                                      system::Credentials{.Port = h->Port(),
                                                          .Username = state_->users.without_password.name,
                                                          .Host = h->Address(),
                                                          .IdentityFile = state_->ssh->IdentityFile()});
    // EXPECT and not ASSERT, since this function returns a value; after a failure the host is
    // still returned and the test goes on.
    EXPECT_TRUE(cm->Connect(kCtx, host));
    // The login user may use sudo without a password, so the callback should not be needed. If it
    // is asked, it returns an error and the test does not wait for input.
    auto st = cm->SetPrivilege(kCtx, host, Privilege::Root,
                               [](std::string_view) -> Result<std::string> { return Fail(Error("no password")); });
    EXPECT_TRUE(st) << st.error().What();
    return host;
  }
  std::shared_ptr<system::connection::Connection> Conn(const system::HostPtr& host) {
    auto c = cm->Connection(host);
    EXPECT_TRUE(c) << c.error().What();
    return *c;
  }

  // A server package whose install script points the host's dravinctl at
  // its copy.
  std::string Deb(const std::string& host, const std::string& name, const std::string& version) {
    // The files are made for one simulated host, so a package should be installed on the host it
    // was built for. The link is made with ln -sf, which replaces an existing one: the package
    // installed last is the one dravinctl points to.
    auto files = testing::SimDravinctlFiles(version, state_->world->Dir(), host);
    auto p = testing::BuildDeb(state_->dir, {.name = name,
                                             .version = version,
                                             .files = files,
                                             .postInstall = "#!/bin/sh\nln -sf /opt/" + name +
                                                            "/dravinctl /usr/local/bin/dravinctl\n"});
    EXPECT_TRUE(p) << p.error().What();
    // A failed build is recorded above and gives an empty path.
    return p ? *p : "";
  }
  std::string Rpm(const std::string& host, const std::string& name, const std::string& version) {
    auto files = testing::SimDravinctlFiles(version, state_->world->Dir(), host);
    // This install script is Lua, not shell. The old link is removed first because posix.symlink
    // does not replace an existing name; os.remove merely returns an error value when there is no
    // link yet, so a first install passes too.
    auto p = testing::BuildRpm(state_->dir, {.name = name,
                                             .version = version,
                                             .files = files,
                                             .postInstall = "os.remove(\"/usr/local/bin/dravinctl\")\n"
                                                            "posix.symlink(\"/opt/" + name +
                                                            "/dravinctl\", \"/usr/local/bin/dravinctl\")"});
    EXPECT_TRUE(p) << p.error().What();
    return p ? *p : "";
  }

  static State* state_;
  std::string sessionDir;
  // What the user would see goes to out and diagnostics go to log; tests search both, and clear
  // out when only the next step's text matters.
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io;
  std::shared_ptr<util::OsFileSystem> osfs = std::make_shared<util::OsFileSystem>();
  std::shared_ptr<config::connection_manager::ConnectionManager> cm;
  config::Env env;
  deploy::lowlevel::Commands cmds;
};
PackageHostsTest::State* PackageHostsTest::state_ = nullptr;

TEST_F(PackageHostsTest, DetectOnEveryKindOfHost) {
  // An empty err means detection must succeed and name the manager in want. Otherwise err is the
  // beginning of the expected message, so text after it may vary.
  struct Case {
    std::string host, want, err;
  } cases[] = {
      {"deb", "Dpkg", ""},
      {"rpm", "RPM", ""},
      {"both", "", "Both dpkg and rpm package managers found on the system"},
      {"none", "", "could not find dpkg or rpm\ndpkg: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto host = Root(c.host);
    auto got = system::pkg::Detect(kCtx, Conn(host)->Commander());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ((*got)->String(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().What().starts_with(c.err)) << got.error().What();
    }
  }
}

// One package tool with two server packages: the versions they are built with and the versions the
// list must then show. The deb case uses 1:7.0.14-1, so an epoch and a revision have to come
// through unchanged.
struct ToolCase {
  std::string host;
  std::string first, second;  // package names
  std::string firstVersion, secondVersion, wantFirst, wantSecond;
};

// Takes two packages side by side through their whole life, once with each tool: install both,
// list them, find the owner of the active program, remove one, then remove the rest.
TEST_F(PackageHostsTest, InstallListOwnerUninstall) {
  ToolCase cases[] = {
      {"deb", "dravin-server7.0.14", "dravin-server7.0.15", "1:7.0.14-1", "7.0.15-2", "1:7.0.14-1", "7.0.15-2"},
      {"rpm", "dravin-server7.0.14", "dravin-server7.0.15", "7.0.14", "7.0.15", "7.0.14", "7.0.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto host = Root(c.host);
    auto type = c.host == "deb" ? system::pkg::Dpkg() : system::pkg::RPM();
    std::string p1 = c.host == "deb" ? Deb(c.host, c.first, c.firstVersion) : Rpm(c.host, c.first, c.firstVersion);
    std::string p2 = c.host == "deb" ? Deb(c.host, c.second, c.secondVersion) : Rpm(c.host, c.second, c.secondVersion);
    // Through the host package operations: copied to the host, then the tool.
    ASSERT_TRUE(cmds.Install(kCtx, env, host, type, p1)) << log->Contents();
    // The second install moves the dravinctl link to its own copy, which makes this package the
    // current one in the checks below.
    ASSERT_TRUE(cmds.Install(kCtx, env, host, type, p2)) << log->Contents();
    auto manager = type->Manager(*host, Conn(host), io);
    auto listed = manager->InstalledPackages(kCtx);
    ASSERT_TRUE(listed) << listed.error().What();
    // Sorted by name so that the comparison does not depend on the order in which the tool lists
    // packages.
    std::ranges::sort(*listed, {}, &PackageInfo::Name);
    EXPECT_EQ(*listed, (std::vector<PackageInfo>{{c.first, c.wantFirst, false}, {c.second, c.wantSecond, true}}));

    auto real = system::pkg::Readlink(kCtx, Conn(host)->Commander(), "/usr/local/bin/dravinctl");
    ASSERT_TRUE(real) << real.error().What();
    EXPECT_EQ(*real, "/opt/" + c.second + "/dravinctl");
    // Goes from the link's target back to a package: /opt/dravin-server7.0.15/dravinctl must
    // belong to dravin-server7.0.15.
    EXPECT_EQ(*manager->Owner(kCtx, *real), c.second);

    // A success logs the tool's error output at level 3; a failure logs
    // label, output and error output at level 2.
    const std::string label = c.host == "deb" ? "dpkg --install" : "rpm --install";
    EXPECT_NE(log->Contents().find("STDERR of \"" + label + "\": "), std::string::npos);
    // A path that does not exist makes the tool itself fail, which brings out the failure form of
    // the log entry.
    EXPECT_FALSE(manager->Install(kCtx, "/nonexistent/package.file"));
    EXPECT_NE(log->Contents().find("\"" + label + "\" failed; STDOUT: "), std::string::npos);

    // Removes the package that is not current, so the link and the current mark of the other one
    // must stay as they are.
    ASSERT_TRUE(manager->Uninstall(kCtx, c.first));
    listed = manager->InstalledPackages(kCtx);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<PackageInfo>{{c.second, c.wantSecond, true}}));
    ASSERT_TRUE(cmds.UninstallAll(kCtx, env, host, type));
    EXPECT_TRUE(manager->InstalledPackages(kCtx)->empty());
  }
  // Nothing reached the machine's own package databases.
  auto own = testing::RunLocal("/usr/bin/dpkg-query", {"--show", "dravin-server7.0.15"});
  // The query fails for a package the machine's database does not know, and that failure is the
  // expected result.
  EXPECT_FALSE(own);
}

TEST_F(PackageHostsTest, InstallAddsTheUserToTheServerGroup) {
  // The user is taken out of the group first, so a membership seen afterwards comes from this
  // install. The result is ignored because the user may not have been a member.
  const std::string user = state_->users.without_password.name;
  (void)testing::RunLocal("gpasswd", {"--delete", user, "dravin"});
  auto deb = Root("deb");
  ASSERT_TRUE(cmds.Install(kCtx, env, deb, system::pkg::Dpkg(), Deb("deb", "dravin-server7.0.16", "7.0.16")));
  auto groups = testing::RunLocal("id", {"-nG", user});
  ASSERT_TRUE(groups);
  // The added space lets the group match even when it is the first in the list.
  EXPECT_NE((" " + *groups).find(" dravin"), std::string::npos) << *groups;

  // Without the group no usermod runs; a failing usermod is shown and the
  // install still succeeds.
  auto nogroup = Root("nogroup");
  ASSERT_TRUE(cmds.Install(kCtx, env, nogroup, system::pkg::Dpkg(), Deb("nogroup", "dravin-server7.0.16", "7.0.16")));
  EXPECT_FALSE(fs::exists(state_->hosts.at("nogroup")->ViewDir() + "/opt/usermod.calls"));
  auto bad = Root("badusermod");
  // Cleared so that the message found below can only come from this host's install.
  out->Clear();
  ASSERT_TRUE(cmds.Install(kCtx, env, bad, system::pkg::Dpkg(), Deb("badusermod", "dravin-server7.0.16", "7.0.16")));
  EXPECT_TRUE(fs::exists(state_->hosts.at("badusermod")->ViewDir() + "/opt/usermod.calls"));
  EXPECT_NE(out->Contents().find("✘ Failed to add " + user + " to the dravin group. See "), std::string::npos)
      << out->Contents();
  for (const auto& h : {deb, nogroup, bad}) ASSERT_TRUE(cmds.UninstallAll(kCtx, env, h, system::pkg::Dpkg()));
}

// Runs one install on three hosts at once and checks the combined report, in which a host can be
// skipped, fail or succeed without hiding the others.
TEST_F(PackageHostsTest, ParallelInstallReportsEachHost) {
  // One host already has the package, one cannot install it (no dpkg),
  // one installs it.
  auto has = Root("nogroup"), fails = Root("none"), installs = Root("deb");
  std::string deb = Deb("deb", "dravin-server7.0.17", "7.0.17");
  // Name and version are read from the package file itself, and that name is the key for the check
  // of what is already installed.
  auto md = cmds.InspectPackageFile(env, deb);
  ASSERT_TRUE(md) << md.error().What();
  package_utils::InstalledNames installed;
  // Nothing is put on this host: the entry alone makes the helper report the package as present
  // and skip the install.
  installed[has->ID()].Add(md->Name);
  package_utils::Installer installer = [this](const Context& ctx, config::Env& e, const system::HostPtr& h,
                                              const system::pkg::TypePtr& t, const std::string& p) {
    return cmds.Install(ctx, e, h, t, p);
  };
  // Carries the reports from the parallel units to PrintInstallReports, which prints them.
  util::Channel<package_utils::InstallReport> reports;
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& h : {has, fails, installs}) {
    units.push_back(package_utils::InstallHelper(env, h, *md, installer, reports, &installed, deb));
  }
  out->Clear();
  auto done = util::ParallelExecuteWithCancel(kCtx, 3, std::move(units));
  auto st = package_utils::PrintInstallReports(env, *md, reports, done, 3);
  // One failed host makes the overall result a failure, although the text still counts the others:
  // one found and one installed give the 2 hosts below.
  ASSERT_FALSE(st);
  const std::string text = out->Contents();
  EXPECT_NE(text.find("✓ Found existing package dravin-server7.0.17 on host nogroup ("), std::string::npos) << text;
  EXPECT_NE(text.find("✘ Failed to install dravin-server7.0.17 on host none ("), std::string::npos) << text;
  EXPECT_NE(text.find("✓ Installed dravin-server7.0.17 on host deb ("), std::string::npos) << text;
  // The units may finish in any order, so the counters are checked on their own and not tied to a
  // host.
  for (const char* n : {"(1/3)", "(2/3)", "(3/3)"}) EXPECT_NE(text.find(n), std::string::npos) << n;
  EXPECT_NE(text.find("✓ Successfully installed on 2 hosts"), std::string::npos) << text;
  // Only this host really received the package, so only this one needs cleaning up.
  ASSERT_TRUE(cmds.UninstallAll(kCtx, env, installs, system::pkg::Dpkg()));
}

TEST_F(PackageHostsTest, LocalHostInstallsInItsOwnView) {
  // The management host itself, each of its commands inside a package view,
  // so the machine's own dpkg database is never touched.
  const std::string dir = state_->ssh->Dir() + "/localview";
  testing::PackageView view{.rpm = false,
                            .local_bin = {{"usermod", "#!/bin/sh\necho \"$@\" >> /opt/usermod.calls\n"}}};
  ASSERT_TRUE(testing::SetupPackageView(dir, view));
  auto fixed = std::make_shared<testing::FixedConnections>();
  auto runner = testing::PackageViewCommander(dir, view);
  std::vector<std::string> programs;
  std::mutex mu;
  // Notes each program's name and then passes the call on to the view's commander. The lock guards
  // the list in case commands are started from several threads. Everything is captured by
  // reference, so these locals must outlive the last use of the connection.
  util::commander::Commander recording = [&](const Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args) {
    std::lock_guard lock(mu);
    programs.push_back(program);
    return runner(ctx, program, args);
  };
  // The key must equal the name of the local host created below, as the connection is looked up by
  // it.
  fixed->conns["mgmt"] = system::connection::Local(recording, osfs);
  // A separate environment, because the fixture's own would use the SSH connection manager instead
  // of the fixed local connection.
  config::Env local;
  local.Io = io;
  local.Fs = osfs;
  local.ConnectionManager = fixed;
  auto host = system::NewLocalHost("mgmt", "", "", "", "");
  // Built for the simulated host deb, since mgmt was never added to the world.
  std::string deb = Deb("deb", "dravin-server7.0.18", "7.0.18");
  ASSERT_TRUE(cmds.Install(kCtx, local, host, system::pkg::Dpkg(), deb)) << log->Contents();
  // A local package is installed from where it lies, so no temporary copy is made and no ownership
  // is changed.
  for (const char* p : {"mktemp", "chown"}) EXPECT_EQ(std::ranges::count(programs, p), 0) << p;
  // The view's /opt lies below dir, so files that the package installs there show up under that
  // path.
  EXPECT_TRUE(fs::exists(dir + "/opt/dravin-server7.0.18/dravinctl"));
  EXPECT_TRUE(fs::exists(dir + "/opt/usermod.calls"));
  auto listed = system::pkg::Dpkg()->Manager(*host, fixed->conns["mgmt"], io)->InstalledPackages(kCtx);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(*listed, (std::vector<PackageInfo>{{"dravin-server7.0.18", "7.0.18", true}}));
  EXPECT_FALSE(testing::RunLocal("/usr/bin/dpkg-query", {"--show", "dravin-server7.0.18"}));
  // The same path outside the view must not exist, which shows the install stayed within it.
  EXPECT_FALSE(fs::exists("/opt/dravin-server7.0.18"));
}

}  // namespace
}  // namespace rigkit::e2e::pkg
