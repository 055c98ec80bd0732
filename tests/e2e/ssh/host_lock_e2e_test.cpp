// The host lock over real control masters, on hosts whose sshd gives a
// connection one session or many, reached only through the master's own
// connection (the host's sshd takes no new connection once the master is
// up, as on a host whose login needs what only the master's login had).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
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
