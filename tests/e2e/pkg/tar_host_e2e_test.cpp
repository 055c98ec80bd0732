// The tar package manager and its install database on a loopback host over
// SSH, checked by reading the host's files.

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/local_fs.h"
#include "rigkit/system/pkg/managers.h"
#include "support/dravinctl_world.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::pkg {
namespace {

namespace fs = std::filesystem;
using system::PackageInfo;
const Context kTarCtx = Context::Background();

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RemoteTarHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = testing::SshLab::Create();
    ASSERT_TRUE(lab) << lab.error().What();
    ssh = std::move(*lab);
    auto w = testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world.emplace(std::move(*w));
    ASSERT_TRUE(world->AddHost("t1"));
    auto h = ssh->AddHost(HostOptions());
    ASSERT_TRUE(h) << h.error().What();
    ssh->PrependBinDirToPath();
    root = ssh->Dir() + "/tar";
    install = root + "/install";
    state = root + "/state/db.hcl";
    for (const auto& d : {root, install, root + "/state", root + "/pkgs"}) {
      fs::create_directories(d);
      ASSERT_TRUE(testing::RunLocal("chown", {ssh->LoginUser(), d}));
    }
    fs::permissions(root + "/pkgs", fs::perms(0755));
    io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                        std::make_shared<io::BufferWriter>());
    fs::create_directories(ssh->Dir() + "/sess");
    cm = config::connection_manager::NewConnectionManager(std::make_shared<util::OsFileSystem>(),
                                                          util::commander::NewCommander({util::commander::Execer}),
                                                          io, ssh->SshPath(), ssh->Dir() + "/sess", 10);
    host = system::NewRemoteHost("t1", "", "", install, state,
                                 system::Credentials{.Port = (*h)->Port(),
                                                     .Username = ssh->LoginUser(),
                                                     .Host = (*h)->Address(),
                                                     .IdentityFile = ssh->IdentityFile()});
    ASSERT_TRUE(cm->Connect(kTarCtx, host));
    auto c = cm->Connection(host);
    ASSERT_TRUE(c);
    conn = *c;
  }
  void TearDown() override {
    if (cm) (void)cm->Close(kTarCtx);
  }
  virtual testing::SshHostOptions HostOptions() const { return {.name = "t1"}; }
  // Two installs, the list, an uninstall.
  void InstallAndUninstall() {
    auto h = system::pkg::Tar()->Manager(*host, conn, io);
    auto first = h->Install(kTarCtx, Package("7.0.14"));
    ASSERT_TRUE(first) << first.error().What();
    auto second = h->Install(kTarCtx, Package("7.0.15"));
    ASSERT_TRUE(second) << second.error().What();
    auto listed = h->InstalledPackages(kTarCtx);
    ASSERT_TRUE(listed) << listed.error().What();
    EXPECT_EQ(*listed, (std::vector<PackageInfo>{{P("7.0.14"), "7.0.14", false}, {P("7.0.15"), "7.0.15", true}}));
    auto gone = h->Uninstall(kTarCtx, P("7.0.14"));
    ASSERT_TRUE(gone) << gone.error().What();
    EXPECT_FALSE(fs::exists(P("7.0.14")));
    EXPECT_EQ(*h->InstalledPackages(kTarCtx), (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", true}}));
  }

  std::string Package(const std::string& version) {
    auto p = testing::BuildTarGz(root + "/pkgs", {.name = "dravin-server-" + version,
                                                  .files = testing::SimDravinctlFiles(version, world->Dir(), "t1")});
    EXPECT_TRUE(p) << p.error().What();
    fs::permissions(*p, fs::perms(0644));
    return p ? *p : "";
  }
  std::string P(const std::string& v) { return install + "/dravin-server-" + v; }

  // Starts this test program again as a writer of its own (see
  // RemoteTarHostChild below): `mode` says what it does, `readyFd` (or -1)
  // is where it writes one byte once it is connected, then a second one
  // once it holds the lock when it is a holder. A process forked from this
  // one would inherit its threads' locks (the sanitizer's allocator among
  // them) in whatever state they were, so the child execs at once.
  pid_t StartChild(const std::string& mode, int readyFd = -1) {
    const std::string sess = ssh->Dir() + "/sess-child" + std::to_string(++children_);
    fs::create_directories(sess);
    const auto& cred = *host->GetCredentials();
    const std::vector<std::string> args = {
        "/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=RemoteTarHostChild.DISABLED_Run"};
    std::vector<std::string> env = testing::ChildEnvironment({
        {"RIGKIT_TAR_CHILD", mode},
        {"RIGKIT_TAR_CHILD_READY", std::to_string(readyFd)},
        {"RIGKIT_TAR_CHILD_HOST", fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", cred.Host, cred.Port, cred.Username,
                                              cred.IdentityFile, ssh->SshPath(), sess, install, state)},
    });
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  int children_ = 0;

  std::unique_ptr<testing::SshLab> ssh;
  std::optional<testing::DravinctlWorld> world;
  std::string root, install, state;
  std::shared_ptr<io::Manager> io;
  std::shared_ptr<config::connection_manager::ConnectionManager> cm;
  system::HostPtr host;
  std::shared_ptr<system::connection::Connection> conn;
};

TEST_F(RemoteTarHostTest, Lifecycle) {
  auto h = system::pkg::Tar()->Manager(*host, conn, io);
  ASSERT_TRUE(h->Install(kTarCtx, Package("7.0.14")));
  EXPECT_EQ(slurp(install + "/dravinctl.hcl"), system::pkg::kDefaultDravinctlConfig);
  EXPECT_TRUE(fs::is_regular_file(install + "/nodes/nodes.hcl.lock"));
  EXPECT_TRUE(fs::is_regular_file(state));
  EXPECT_FALSE(fs::exists(install + "/packages.hcl"));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_TRUE(h->Install(kTarCtx, Package("7.0.15")));
  ASSERT_TRUE(h->Install(kTarCtx, Package("6.8.20")));
  ASSERT_TRUE(h->Install(kTarCtx, Package("7.0.14")));
  auto listed = h->InstalledPackages(kTarCtx);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(*listed, (std::vector<PackageInfo>{{P("7.0.14"), "7.0.14", true},
                                               {P("7.0.15"), "7.0.15", false},
                                               {P("6.8.20"), "6.8.20", false}}));
  ASSERT_TRUE(h->Uninstall(kTarCtx, P("7.0.14")));
  EXPECT_FALSE(fs::exists(P("7.0.14")));
  EXPECT_EQ((*h->InstalledPackages(kTarCtx))[0], (PackageInfo{P("7.0.15"), "7.0.15", true}));
  // The file itself lists the packages relative to its own directory only
  // where they lie below it: here they do not.
  EXPECT_NE(slurp(state).find("path    = \"" + P("7.0.15") + "\""), std::string::npos) << slurp(state);
}

// The host's login user has a shell of another syntax than sh's: the
// database's lock and every command of an install and an uninstall still
// run as written.
class TcshTarHostTest : public RemoteTarHostTest {
  testing::SshHostOptions HostOptions() const override { return {.name = "t1", .own_home = true, .login_shell = "/usr/bin/tcsh"}; }
};
class FishTarHostTest : public RemoteTarHostTest {
  testing::SshHostOptions HostOptions() const override { return {.name = "t1", .own_home = true, .login_shell = "/usr/bin/fish"}; }
};

TEST_F(TcshTarHostTest, InstallAndUninstall) { InstallAndUninstall(); }
TEST_F(FishTarHostTest, InstallAndUninstall) { InstallAndUninstall(); }

TEST_F(RemoteTarHostTest, ArchivesLeavingTheInstallDirectoryChangeNothing) {
  auto h = system::pkg::Tar()->Manager(*host, conn, io);
  for (std::string top : {"../", "./", "/"}) {
    SCOPED_TRACE(top);
    std::string path = root + "/pkgs/bad.tar.gz";
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, top.c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    fs::permissions(path, fs::perms(0644));
    auto st = h->Install(kTarCtx, path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("refusing to install " + path), std::string::npos) << st.error().What();
    EXPECT_TRUE(fs::is_empty(install));
    EXPECT_FALSE(fs::exists(state));
  }
}

// A writer of the remote database killed at random moments leaves, each
// time, a file that reads as one of the two states it switches between.
TEST_F(RemoteTarHostTest, KilledRemoteWriterLeavesWholeFile) {
  system::ConnectionContextFs cfs(conn->Fs());
  system::pkg::tar::PackageDB db(cfs, state);
  ASSERT_TRUE(db.SetPackageStatus(kTarCtx, P("a"), ""));
  ASSERT_TRUE(db.SetPackageStatus(kTarCtx, P("b"), ""));
  ASSERT_TRUE(db.SetCurrent(kTarCtx, P("a")));
  std::mt19937 rng(99);
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, 0), 0);
    pid_t child = StartChild("flipper", ready[1]);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    char b = 0;
    const bool connected = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    if (!connected) waitpid(child, nullptr, 0);
    ASSERT_TRUE(connected) << "the writer could not connect";
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    system::LocalContextFs local(std::make_shared<util::OsFileSystem>());
    auto entries = system::pkg::tar::PackageDB(local, state).Read(kTarCtx);
    ASSERT_TRUE(entries) << "round " << round << ": " << entries.error().What();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_NE((*entries)[0].Current, (*entries)[1].Current);
  }
}

// Writers in processes of their own change the remote database at once,
// each through sessions of its own: every entry is kept and exactly one is
// current.
TEST_F(RemoteTarHostTest, ConcurrentRemoteWritersKeepEveryEntry) {
  constexpr int kWriters = 4, kChanges = 5;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = StartChild(fmt::format("writer {} {}", w, kChanges));
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  system::LocalContextFs local(std::make_shared<util::OsFileSystem>());
  auto entries = system::pkg::tar::PackageDB(local, state).Read(kTarCtx);
  ASSERT_TRUE(entries) << entries.error().What();
  EXPECT_EQ(entries->size(), static_cast<size_t>(kWriters * kChanges));
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(), [](const auto& p) { return p.Current; }), 1);
  const std::string lock = system::pkg::tar::LockPathOf(state);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  // The lock file takes the database's mode, so every login user of the install can lock it.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0644));
}

// A holder that dies leaves no lock behind on the host: its session's end
// ends the shell that held it. Meanwhile the lock keeps another writer out.
TEST_F(RemoteTarHostTest, ALockDiesWithItsHolder) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, 0), 0);
  pid_t child = StartChild("holder", ready[1]);
  close(ready[1]);
  ASSERT_GT(child, 0);
  char b[2] = {0, 0};
  const bool held = read(ready[0], &b[0], 1) == 1 && read(ready[0], &b[1], 1) == 1 && b[1] == 1;
  close(ready[0]);
  if (!held) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(held) << "the holder could not take the lock";

  system::ConnectionContextFs cfs(conn->Fs());
  system::pkg::tar::PackageDB db(cfs, state);
  {
    auto [shortly, cancel] = WithTimeout(kTarCtx, std::chrono::seconds(2));
    auto st = db.SetPackageStatus(shortly, P("a"), "");
    ASSERT_FALSE(st) << "the lock was not held";
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().What();
    cancel();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto [bounded, cancel] = WithTimeout(kTarCtx, std::chrono::seconds(30));
  auto st = db.SetPackageStatus(bounded, P("a"), "");
  cancel();
  ASSERT_TRUE(st) << st.error().What();
  // Nothing but the database and its lock file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root + "/state")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db.hcl", "db.hcl.lock"}));
}

// The writer that RemoteTarHostTest::StartChild starts: it connects to the
// host through a master of its own and, by RIGKIT_TAR_CHILD, makes its
// changes ("writer <w> <n>": n packages made ready and current, exit 0 when
// all went through), changes the current package until it is killed
// ("flipper"), or holds the database's lock until it is killed ("holder").
// It is no test of its own: it runs only when started so.
TEST(RemoteTarHostChild, DISABLED_Run) {
  const char* mode = std::getenv("RIGKIT_TAR_CHILD");
  const char* where = std::getenv("RIGKIT_TAR_CHILD_HOST");
  const char* readyText = std::getenv("RIGKIT_TAR_CHILD_READY");
  if (mode == nullptr || where == nullptr || readyText == nullptr) GTEST_SKIP() << "started by RemoteTarHostTest only";
  std::vector<std::string> f;
  std::istringstream lines(where);
  for (std::string line; std::getline(lines, line);) f.push_back(line);
  if (f.size() != 8) ::_exit(2);
  const int ready = std::atoi(readyText);
  auto signalReady = [&](char b) {
    if (ready >= 0) (void)!::write(ready, &b, 1);
  };
  const std::string install = f[6], state = f[7];
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  auto cm = config::connection_manager::NewConnectionManager(
      std::make_shared<util::OsFileSystem>(), util::commander::NewCommander({util::commander::Execer}), io, f[4], f[5],
      10);
  auto host = system::NewRemoteHost("t1", "", "", install, state,
                                    system::Credentials{.Port = std::atoi(f[1].c_str()),
                                                        .Username = f[2],
                                                        .Host = f[0],
                                                        .IdentityFile = f[3]});
  if (!cm->Connect(kTarCtx, host)) ::_exit(3);
  auto conn = cm->Connection(host);
  if (!conn) ::_exit(3);
  system::ConnectionContextFs cfs((*conn)->Fs());
  system::pkg::tar::PackageDB db(cfs, state);
  auto P = [&](const std::string& v) { return install + "/dravin-server-" + v; };
  signalReady(1);
  std::istringstream words(mode);
  std::string kind;
  words >> kind;
  int code = 0;
  if (kind == "writer") {
    int w = 0, n = 0;
    words >> w >> n;
    for (int i = 0; i < n && code == 0; ++i) {
      if (!db.SetReadyCurrent(kTarCtx, P(std::to_string(w) + "." + std::to_string(i)))) code = 1;
    }
  } else if (kind == "flipper") {
    for (int i = 0;; ++i) (void)db.SetCurrent(kTarCtx, P(i % 2 ? "a" : "b"));
  } else if (kind == "holder") {
    auto held = db.Hold(kTarCtx);
    signalReady(held ? 1 : 0);
    for (;;) ::pause();
  } else {
    code = 2;
  }
  (void)cm->Close(kTarCtx);
  ::_exit(code);
}

}  // namespace
}  // namespace rigkit::e2e::pkg
