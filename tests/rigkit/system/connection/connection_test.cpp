#include "rigkit/system/connection/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/fake_commander.h"
#include "support/process_state.h"
#include "support/subprocess.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"
#include "util/signal_context.h"

namespace rigkit::system::connection {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

struct RemoteFixture : ::testing::Test {
  std::function<FakeReply(const FakeCall&)> handler = [](const FakeCall&) { return FakeReply{}; };
  FakeCommander remote{[this](const FakeCall& c) { return handler(c); }};
  FakeCommander local{[](const FakeCall&) { return FakeReply{}; }};
  std::shared_ptr<util::FileSystem> fs = std::make_shared<util::OsFileSystem>();
  std::shared_ptr<Connection> conn =
      Remote(Local(local.Runner(), fs), remote.Runner(), ScpInfo{"/s/1.socket", "db1"});
  Context ctx = Context::Background();
};

TEST_F(RemoteFixture, CommandsSentForEachOperation) {
  auto f = conn->Fs();
  ASSERT_TRUE(f->MkdirAll(ctx, "/data/x", 0750).has_value());
  ASSERT_TRUE(f->Remove(ctx, "/data/x/f").has_value());
  ASSERT_TRUE(f->RemoveAll(ctx, "-rf").has_value());
  ASSERT_TRUE(f->ReadFile(ctx, "/etc/hosts").has_value());
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"mkdir -p -m 750 -- /data/x", "rm -- /data/x/f",
                                                          "rm -rf -- -rf", "cat -- /etc/hosts"}));
}

TEST_F(RemoteFixture, ExistsReadsTheExitStatus) {
  auto f = conn->Fs();
  handler = [](const FakeCall& c) { return FakeReply{.code = c.args[1] == "/yes" ? 0 : c.args[1] == "/no" ? 1 : 255}; };
  EXPECT_EQ(f->Exists(ctx, "/yes"), true);
  EXPECT_EQ(f->Exists(ctx, "/no"), false);
  auto broken = f->Exists(ctx, "/unreachable");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().What().ends_with("exit status 255"));
}

// Touch is one shell on the host; the script is run here with the host's
// shell against real files, so what it leaves is checked, not its text.
TEST_F(RemoteFixture, TouchCreatesAMissingFileWithItsModeAndLeavesAnExistingOneAlone) {
  char tmpl[] = "/tmp/rigkit-touch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string there = dir + "/there";
  { std::ofstream(there) << "kept"; }
  ASSERT_EQ(chmod(there.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat(there.c_str(), &before), 0);
  handler = [](const FakeCall& c) { return FakeReply{.code = testing::RunProcess("/bin/sh", c.args).code}; };
  auto f = conn->Fs();
  ASSERT_TRUE(f->Touch(ctx, there, 0644).has_value());
  ASSERT_TRUE(f->Touch(ctx, dir + "/-new", 0640).has_value());
  EXPECT_FALSE(f->Touch(ctx, dir + "/missing/x", 0640).has_value());
  ASSERT_EQ(remote.Calls().size(), 3u);
  EXPECT_EQ(remote.Calls()[0].program, "sh");
  EXPECT_EQ(remote.Calls()[0].args.back(), there);

  struct stat after {};
  ASSERT_EQ(stat(there.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  struct stat made {};
  ASSERT_EQ(stat((dir + "/-new").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0640u);
  EXPECT_EQ(made.st_size, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(RemoteFixture, TempFileIgnoresDirectoryAndPrefix) {
  handler = [](const FakeCall& c) { return FakeReply{.out = c.program == "mktemp" ? "/tmp/tmp.abc\r\n" : ""}; };
  auto p = conn->Fs()->TempFile(ctx, "/ignored", "prefix", 0600);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/tmp/tmp.abc");
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"mktemp", "chmod 600 -- /tmp/tmp.abc"}));

  handler = [](const FakeCall& c) {
    if (c.program == "mktemp") return FakeReply{.out = "/tmp/t2\n"};
    return FakeReply{.code = 1};
  };
  auto failed = conn->Fs()->TempFile(ctx, "", "", 0600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().What().starts_with("failed to cleanup file '/tmp/t2' after failed chmod: ")) << failed.error().What();
}

// The file mktemp made on the host goes when the rest of TempFile fails,
// after an interrupt too: one that comes while mktemp runs ends the chmod,
// and the removal still runs, under a clean-up context of its own.
TEST_F(RemoteFixture, TempFileRemovesWhatItMadeWhenTheChmodFails) {
  struct Case {
    std::string name;
    bool interrupt;  // the run's context ends while mktemp runs
    std::vector<std::string> calls;
    std::string error;
  };
  const Case cases[] = {
      {"chmod refused", false, {"mktemp", "chmod 600 -- /tmp/t3", "rm -- /tmp/t3"}, "exit status 1"},
      {"interrupted during mktemp", true, {"mktemp", "rm -- /tmp/t3"}, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean-up context takes the interrupt signals while it runs.
    const testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
    auto [run, interrupt] = WithCancel(Context::Background());
    FakeCommander host([&, interrupt = interrupt](const FakeCall& call) {
      if (call.program == "mktemp") {
        if (c.interrupt) interrupt();
        return FakeReply{.out = "/tmp/t3\n"};
      }
      return FakeReply{.code = call.program == "chmod" ? 1 : 0};
    });
    auto remoteConn = Remote(Local(local.Runner(), fs), host.Runner(), ScpInfo{"/s/1.socket", "db1"});
    auto made = remoteConn->Fs()->TempFile(run, "", "", 0600);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().What().find(c.error), std::string::npos) << made.error().What();
    EXPECT_EQ(made.error().What().find("failed to cleanup"), std::string::npos) << made.error().What();
    EXPECT_EQ(host.CallLines(), c.calls);
  }
}

// The interrupt lands while mktemp runs on the host. There the command goes
// on though the program's client of it has gone (here: the stand-in's
// worker outlives the stand-in), so the file it makes is only known when
// the command is let run to its end; TempFile then removes it and ends as
// interrupted. Real processes, a real signal.
TEST(RemoteTempFileTest, AnInterruptWhileMktempRunsLeavesNoFile) {
  const testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
  char tmpl[] = "/tmp/rigkit-remote-temp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeDir{dir};
  const std::string hostTmp = dir + "/host-tmp";
  std::filesystem::create_directory(hostTmp);
  const std::string started = dir + "/started", release = dir + "/release", finished = dir + "/finished";
  const std::string standIn = dir + "/mktemp";
  {
    std::ofstream out(standIn);
    out << "#!/bin/sh\n"
        << ": >'" << started << "'\n"
        << "( while [ ! -e '" << release << "' ]; do sleep 0.05; done\n"
        << "  /usr/bin/mktemp -p '" << hostTmp << "' >'" << dir << "/answer'\n"
        << "  : >'" << finished << "' ) >/dev/null 2>&1 &\n"
        << "while [ ! -e '" << finished << "' ]; do sleep 0.05; done\n"
        << "cat '" << dir << "/answer'\n";
  }
  ASSERT_EQ(::chmod(standIn.c_str(), 0700), 0);
  // The host's programs, mktemp being the stand-in.
  util::commander::Commander host = [standIn](const Context& c, const std::string& program,
                                              const std::vector<std::string>& args) {
    return util::commander::LocalCommander()(c, program == "mktemp" ? standIn : program, args);
  };
  testing::FakeCommander local;
  auto conn = Remote(Local(local.Runner(), std::make_shared<util::OsFileSystem>()), host,
                     ScpInfo{"/s/1.socket", "db1"});
  Context run = util::InterruptContext(Context::Background());
  std::promise<Result<std::string>> made;
  auto got = made.get_future();
  std::thread caller([&] { made.set_value(conn->Fs()->TempFile(run, "", "", 0600)); });
  struct Release {
    std::string path;
    std::thread& caller;
    ~Release() {
      std::ofstream{path};
      if (caller.joinable()) caller.join();
    }
  } releaseOnExit{release, caller};
  for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  ::kill(::getpid(), SIGTERM);
  util::SettleCaughtSignals();
  ASSERT_TRUE(run.Done());
  // Released once TempFile has returned, or has had a while to; one that
  // waits for mktemp returns only after it.
  (void)got.wait_for(std::chrono::seconds(3));
  std::ofstream{release};
  caller.join();
  for (int i = 0; i < 2000 && !std::filesystem::exists(finished); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Result<std::string> r = got.get();
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_NE(r.error().What().find("context canceled"), std::string::npos) << r.error().What();
  for (const auto& e : std::filesystem::directory_iterator(hostTmp)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(RemoteFixture, WriteFileStagesPrivatelyCopiesAndRemovesTheStage) {
  std::string staged;
  mode_t staged_mode = 0;
  FakeCommander scp([&](const FakeCall& c) {
    staged = c.args[5];
    struct stat st {};
    stat(staged.c_str(), &st);
    staged_mode = st.st_mode & 0777;
    return FakeReply{.code = 1};  // the copy fails: the stage must still go
  });
  auto c2 = Remote(Local(scp.Runner(), fs), remote.Runner(), ScpInfo{"/s/1.socket", "db1"});
  auto st = c2->Fs()->WriteFile(ctx, "/etc/x.cnf", "secret", 0644);
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(scp.Calls().size(), 1u);
  EXPECT_EQ(scp.Calls()[0].program, "scp");
  EXPECT_EQ(scp.Calls()[0].args[0], "-oBatchMode=yes");
  EXPECT_EQ(scp.Calls()[0].args[6], "db1:/etc/x.cnf");
  EXPECT_NE(staged.find("/x.cnf"), std::string::npos) << staged;
  EXPECT_EQ(staged_mode, 0600u);
  EXPECT_NE(access(staged.c_str(), F_OK), 0);
}

// Beside a control socket in a directory only the operator can enter, the
// stage carries the destination's mode and scp -p sets it: no chmod follows.
// A directory others may enter gets the owner-only stage and the chmod.
TEST_F(RemoteFixture, WriteFileCarriesTheModeOnlyFromAPrivateSocketDirectory) {
  char tmpl[] = "/tmp/rigkit-session-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    mode_t dirMode;
    mode_t perm;
    mode_t wantStaged;
    std::vector<std::string> wantRemote;
  };
  const std::vector<Case> cases = {
      {0700, 0644, 0644, {}},
      {0700, 0755, 0755, {}},
      {0700, 0444, 0600, {"chmod 444 -- /etc/x.cnf"}},
      {0755, 0644, 0600, {"chmod 644 -- /etc/x.cnf"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    mode_t staged_mode = 0;
    std::string staged;
    FakeCommander scp([&](const FakeCall& call) {
      staged = call.args[5];
      struct stat st {};
      stat(staged.c_str(), &st);
      staged_mode = st.st_mode & 0777;
      return FakeReply{};
    });
    FakeCommander host([](const FakeCall&) { return FakeReply{}; });
    auto c2 = Remote(Local(scp.Runner(), fs), host.Runner(), ScpInfo{dir + "/1.socket", "db1"});
    ASSERT_TRUE(c2->Fs()->WriteFile(ctx, "/etc/x.cnf", "bytes", c.perm).has_value());
    EXPECT_EQ(staged_mode, c.wantStaged) << std::oct << c.dirMode << " " << c.perm;
    EXPECT_EQ(staged.starts_with(dir + "/"), c.wantRemote.empty()) << staged;
    EXPECT_EQ(host.CallLines(), c.wantRemote) << std::oct << c.dirMode << " " << c.perm;
    EXPECT_NE(access(staged.c_str(), F_OK), 0);
  }
  rmdir(dir.c_str());
}

TEST(ScpCommandTest, Arguments) {
  auto c = ScpCommand({"/s/2.socket", "db1"}, "/local/f", "/remote/f");
  EXPECT_EQ(c.path, "scp");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-oBatchMode=yes", "-q", "-p", "-oControlPath=/s/2.socket", "--",
                                              "/local/f", "db1:/remote/f"}));
  EXPECT_EQ(ScpCommand({"/s", "::1"}, "a", "b").args.back(), "[::1]:b");
  // The socket is named as the master named it: quoted, "%" doubled.
  EXPECT_EQ(ScpCommand({"/run 50%h/2.socket", "db1"}, "a", "b").args[3], "-oControlPath=\"/run 50%%h/2.socket\"");
}

// A copy names the address, user, port and key the host's master connected
// with, so that one the master refuses goes where the master went, not to
// ssh's defaults or to wherever the registered name resolves.
TEST(ScpCommandTest, NamesTheMastersTarget) {
  struct Case {
    std::string name;
    ScpInfo scp;
    std::vector<std::string> want;  // after -oControlPath
  };
  const Case cases[] = {
      {"name only", {.ControlPath = "/s/1.socket", .Hostname = "db1"}, {"--", "a", "db1:b"}},
      {"registered address, user, port and key",
       {.ControlPath = "/s/1.socket", .Hostname = "db1", .Address = "10.0.0.5", .User = "deploy", .Port = 2201,
        .IdentityFile = "/keys/my key"},
       {"-oUser=deploy", "-oPort=2201", "-oIdentityFile=\"/keys/my key\"", "--", "a", "10.0.0.5:b"}},
      {"IPv6 address", {.ControlPath = "/s/1.socket", .Hostname = "db1", .Address = "fd00::5"},
       {"--", "a", "[fd00::5]:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ScpCommand(c.scp, "a", "b");
    std::vector<std::string> want{"-oBatchMode=yes", "-q", "-p", "-oControlPath=/s/1.socket"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got.args, want);
  }
}

TEST(LocalFsTest, OperationsOnTheManagementHost) {
  char tmpl[] = "/tmp/rigkit-localfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto fs = std::make_shared<util::OsFileSystem>();
  FakeCommander none;
  auto f = Local(none.Runner(), fs)->Fs();
  Context ctx = Context::Background();

  ASSERT_TRUE(f->WriteFile(ctx, dir + "/src", "short", 0640).has_value());
  ASSERT_TRUE(f->WriteFile(ctx, dir + "/dst", "much longer content", 0600).has_value());
  ASSERT_TRUE(f->SendFile(ctx, dir + "/src", dir + "/dst").has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/dst"), "short");
  struct stat st {};
  stat((dir + "/dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing destination keeps its mode
  ASSERT_TRUE(f->SendFile(ctx, dir + "/src", dir + "/new").has_value());
  stat((dir + "/new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a new one takes the source's

  struct stat before {};
  stat((dir + "/src").c_str(), &before);
  ASSERT_TRUE(f->Touch(ctx, dir + "/src", 0600).has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/src"), "short");
  stat((dir + "/src").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  setenv("TMPDIR", dir.c_str(), 1);
  auto tmp = f->TempFile(ctx, "", "pre", 0640);
  unsetenv("TMPDIR");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_TRUE(tmp->starts_with(dir + "/pre")) << *tmp;
  stat(tmp->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(f->Exists(ctx, dir + "/missing"), false);
  EXPECT_FALSE(f->SendFile(ctx, dir + "/missing", dir + "/x").has_value());
  ASSERT_TRUE(f->RemoveAll(ctx, dir).has_value());
  EXPECT_EQ(f->Exists(ctx, dir), false);
}

// A link someone left at the path of a file the suite writes on the
// management host (dangling, so that following it would create its
// target) is replaced or refused, never written through.
TEST(LocalFsTest, NoWriteThroughALinkAtThePath) {
  char tmpl[] = "/tmp/rigkit-localfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto fs = std::make_shared<util::OsFileSystem>();
  FakeCommander none;
  auto f = Local(none.Runner(), fs)->Fs();
  Context ctx = Context::Background();
  struct Case {
    std::string label;
    std::function<Status(const std::string&)> write;
    bool replaced;  // else refused
  } cases[] = {
      {"write", [&](const std::string& p) { return f->WriteFile(ctx, p, "config", 0644); }, true},
      {"touch", [&](const std::string& p) { return f->Touch(ctx, p, 0644); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir + "/" + c.label + ".hcl", target = dir + "/" + c.label + "-target";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    auto st = c.write(path);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    if (c.replaced) {
      ASSERT_TRUE(st.has_value()) << st.error().What();
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      EXPECT_EQ(*f->ReadFile(ctx, path), "config");
    } else {
      EXPECT_FALSE(st.has_value());
      EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rigkit::system::connection
