// The host lock over real control masters, on hosts whose sshd gives a
// connection one session or many, reached only through the master's own
// connection (the host's sshd takes no new connection once the master is
// up, as on a host whose login needs what only the master's login had).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "rigkit/system/connection/connection.h"
#include "ssh/control_master.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshLab;
using util::commander::Captured;
using util::commander::Commander;
using util::commander::RunCaptured;

// Whether another holder could take the lock of the file at `path` now.
bool FreeOnHost(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Waits, with a ceiling far beyond what it takes, until the lock is free.
bool BecomesFree(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    if (FreeOnHost(path)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A lock held on the host leaves the master's connection to the commands
// under it: they run over it while the lock is held (on a host of one
// session per connection, the holder can take none of them), the lock is
// really held there meanwhile, and it is free again once let go (a second
// lock of the connection is held as the first), and once the master ends
// while it is held, as when a run ends however it ends.
TEST(HostLockE2E, CommandsUnderTheLockKeepTheMastersConnection) {
  auto lab = SshLab::Create();
  ASSERT_TRUE(lab.has_value()) << lab.error().What();
  auto users = testing::EnsureSudoUsers();
  ASSERT_TRUE(users.has_value()) << users.error().What();
  (*lab)->PrependBinDirToPath();
  Commander base = util::commander::NewCommander({util::commander::Execer});
  struct Case {
    std::string name;
    int max_sessions;
  };
  const Case cases[] = {
      {"one session per connection", 1},
      {"sessions enough", 10},
  };
  int sockets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = (*lab)->AddHost({.max_sessions = c.max_sessions, .own_home = true});
    ASSERT_TRUE(h.has_value()) << h.error().What();
    const std::string lockPath = users->login.home + "/db.lock";
    const std::string onHost = (*h)->HomeOf((*lab)->LoginUser()) + "/db.lock";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "let go" : "the master ends");
      if (!(*h)->Running()) {
        ASSERT_TRUE((*h)->Start().has_value());
      }
      const std::string socket = fmt::format("{}/lock{}.socket", (*lab)->Dir(), ++sockets);
      ControlMaster m([](const auto& fn) { fn(false); }, base, (*lab)->SshPath(), socket,
                      SSHHostConfig{.User = (*lab)->LoginUser(), .Host = (*h)->Address(), .Port = (*h)->Port()}, 3);
      m.RoundTripInSession();
      {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
        auto st = m.Start(ctx);
        ASSERT_TRUE(st.has_value()) << st.error().What() << (*h)->Log();
      }
      ASSERT_TRUE((*h)->StopListening().has_value());
      Commander remote = m.Execer()(base);
      auto local = system::connection::Local(base, std::make_shared<util::OsFileSystem>());
      auto conn = system::connection::Remote(local, remote, {m.ControlPath(), (*h)->Address()});
      auto f = conn->Fs();
      auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
      auto held = f->Lock(ctx, lockPath, 0644);
      ASSERT_TRUE(held.has_value()) << held.error().What() << (*h)->Log();
      for (int i = 0; i < 3; ++i) {
        Captured under = RunCaptured(ctx, remote, "echo", {"under", "the lock"});
        ASSERT_TRUE(under.result.ok()) << under.result.error().What() << (*h)->Log();
        EXPECT_EQ(under.stdout_text, "under the lock\n");
      }
      EXPECT_FALSE(FreeOnHost(onHost)) << "the lock is not held on the host";
      if (round == 0) {
        held->reset();
        EXPECT_TRUE(FreeOnHost(onHost)) << "let go, the lock is still held";
        auto again = f->Lock(ctx, lockPath, 0644);
        ASSERT_TRUE(again.has_value()) << again.error().What();
        Captured under = RunCaptured(ctx, remote, "echo", {"again"});
        ASSERT_TRUE(under.result.ok()) << under.result.error().What() << (*h)->Log();
        EXPECT_FALSE(FreeOnHost(onHost)) << "the lock is not held on the host again";
        again->reset();
        EXPECT_TRUE(FreeOnHost(onHost));
      } else {
        ASSERT_TRUE(m.Stop(Context::Background()).has_value());
        EXPECT_TRUE(BecomesFree(onHost)) << "the lock outlived the master's connection";
        held->reset();
      }
      if (round == 0) {
        ASSERT_TRUE(m.Stop(Context::Background()).has_value());
      }
      ASSERT_TRUE((*h)->Stop().has_value());
    }
  }
}

}  // namespace
}  // namespace rigkit::ssh

namespace rigkit::ssh {
namespace {

// Whether some process of this machine (the lab's hosts are its own) has
// the file at `path` open; told by the file itself, since a host's
// processes may see it under another path.
bool OpenSomewhere(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code fec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      struct stat got {};
      if (::stat(fd.path().c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino) return true;
    }
  }
  return false;
}

// Waits, with a ceiling far beyond what it takes, until no process holds
// the file open.
bool ClosedEverywhere(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    if (!OpenSomewhere(path)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A lock whose wait ends with its context (an interrupt) leaves nothing on
// the host that takes the lock later: the holder's shell, which goes on
// waiting there after its session was cut, lets the lock go once it learns
// no one took its line, keeper or not, under a login shell of any syntax.
TEST(HostLockE2E, AWaitCutShortLeavesNoHolderOnTheHost) {
  auto lab = SshLab::Create();
  ASSERT_TRUE(lab.has_value()) << lab.error().What();
  auto users = testing::EnsureSudoUsers();
  ASSERT_TRUE(users.has_value()) << users.error().What();
  (*lab)->PrependBinDirToPath();
  Commander base = util::commander::NewCommander({util::commander::Execer});
  struct Case {
    std::string name;
    int max_sessions;
    std::string login_shell;
  };
  const Case cases[] = {
      {"one session per connection", 1, ""},
      {"sessions enough", 10, ""},
      {"one session per connection, a tcsh login", 1, "/usr/bin/tcsh"},
      {"one session per connection, a fish login", 1, "/usr/bin/fish"},
  };
  int sockets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = (*lab)->AddHost({.max_sessions = c.max_sessions, .own_home = true, .login_shell = c.login_shell});
    ASSERT_TRUE(h.has_value()) << h.error().What();
    struct StopHost {
      testing::SshHost* host;
      ~StopHost() { (void)host->Stop(); }
    } stopHost{*h};
    const std::string lockPath = users->login.home + "/db.lock";
    const std::string onHost = (*h)->HomeOf((*lab)->LoginUser()) + "/db.lock";
    const std::string socket = fmt::format("{}/cut{}.socket", (*lab)->Dir(), ++sockets);
    ControlMaster m([](const auto& fn) { fn(false); }, base, (*lab)->SshPath(), socket,
                    SSHHostConfig{.User = (*lab)->LoginUser(), .Host = (*h)->Address(), .Port = (*h)->Port()}, 3);
    m.RoundTripInSession();
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      auto st = m.Start(ctx);
      ASSERT_TRUE(st.has_value()) << st.error().What() << (*h)->Log();
    }
    struct StopMaster {
      ControlMaster* m;
      ~StopMaster() { (void)m->Stop(Context::Background()); }
    } stopMaster{&m};
    ASSERT_TRUE((*h)->StopListening().has_value());
    Commander remote = m.Execer()(base);
    auto local = system::connection::Local(base, std::make_shared<util::OsFileSystem>());
    auto conn = system::connection::Remote(local, remote, {m.ControlPath(), (*h)->Address()});
    auto f = conn->Fs();
    {
      // The connection's first lock learns how its locks are held.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
      auto held = f->Lock(ctx, lockPath, 0644);
      ASSERT_TRUE(held.has_value()) << held.error().What() << (*h)->Log();
      ASSERT_TRUE(OpenSomewhere(onHost)) << "held, the lock file is open nowhere";
    }
    ASSERT_TRUE(ClosedEverywhere(onHost)) << "let go, the lock file is still open";
    {
      // Another holder has the lock while this one waits and gives up.
      const int blocker = ::open(onHost.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(blocker, 0);
      struct Close {
        int fd;
        ~Close() { ::close(fd); }
      } close{blocker};
      ASSERT_EQ(::flock(blocker, LOCK_EX), 0);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      auto held = f->Lock(ctx, lockPath, 0644);
      EXPECT_FALSE(held.has_value()) << "the lock was taken beside another holder";
    }
    EXPECT_TRUE(ClosedEverywhere(onHost)) << "a holder the wait left on the host still has the lock file";
  }
}

}  // namespace
}  // namespace rigkit::ssh
