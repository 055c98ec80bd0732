// Commands, sudo, file copies, the host lock and the program look-up over
// real control masters to loopback hosts whose accounts log in with a
// shell that is not a POSIX one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rigkit/system/connection/connection.h"
#include "ssh/control_master.h"
#include "support/planted_programs.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/sudo.h"
#include "util/commander_util/lookpath.h"
#include "util/file_system.h"

namespace rigkit::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshHost;
using testing::SshLab;
using util::commander::Captured;
using util::commander::Commander;
using util::commander::RunCaptured;

const char* const kShells[] = {"/usr/bin/tcsh", "/usr/bin/fish"};

// Arguments that a login shell other than the POSIX ones would change.
const std::vector<std::string> kWords = {"it's", "a\\b", "end\\", "\\'", "line1\nline2", "!x", "a!b", "%s", "$HOME",
                                         ""};

std::string Bracketed(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]\n";
  return out;
}

class LoginShellsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = SshLab::Create();
    ASSERT_TRUE(lab.has_value()) << lab.error().What();
    lab_ = std::move(*lab);
    auto users = testing::EnsureSudoUsers();
    ASSERT_TRUE(users.has_value()) << users.error().What();
    users_ = *users;
    for (const char* shell : kShells) {
      auto h = lab_->AddHost({.own_home = true, .login_shell = shell});
      ASSERT_TRUE(h.has_value()) << h.error().What();
      hosts_.push_back(*h);
    }
    lab_->PrependBinDirToPath();
    base_ = util::commander::NewCommander({util::commander::Execer});
  }

  std::unique_ptr<ControlMaster> Started(SshHost* h, const std::string& user = "") {
    std::string socket = fmt::format("{}/{}.socket", lab_->Dir(), ++sockets_);
    auto m = std::make_unique<ControlMaster>(
        [](const auto& fn) { fn(false); }, base_, lab_->SshPath(), socket,
        SSHHostConfig{.User = user.empty() ? lab_->LoginUser() : user, .Host = h->Address(), .Port = h->Port()}, 5);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = m->Start(ctx);
    EXPECT_TRUE(st.has_value()) << st.error().What() << h->Log();
    return m;
  }

  // Makes a directory whose name every shell must be handed quoted, sends a
  // file into it and reads it back.
  void SendsIntoAndReadsBack(const Context& ctx, system::connection::Fs& f, const std::string& dir,
                             const std::string& srcName) {
    ASSERT_TRUE(f.MkdirAll(ctx, dir, 0755).has_value());
    const std::string src = lab_->Dir() + "/" + srcName;
    std::ofstream(src) << "sent\n";
    chmod(src.c_str(), 0644);
    ASSERT_TRUE(f.SendFile(ctx, src, dir + "/sent").has_value());
    auto back = f.ReadFile(ctx, dir + "/sent");
    ASSERT_TRUE(back.has_value()) << back.error().What();
    EXPECT_EQ(*back, "sent\n");
  }

  std::unique_ptr<SshLab> lab_;
  testing::SudoUsers users_;
  std::vector<SshHost*> hosts_;
  Commander base_;
  int sockets_ = 0;
};

TEST_F(LoginShellsE2E, TheHostsLogInWithTheirShell) {
  // What each shell's own startup file sets, in its own syntax.
  const std::pair<std::string, std::string> startup[] = {
      {".tcshrc", "setenv RIGKIT_READ_BY tcsh\n"},
      {".config/fish/config.fish", "set -gx RIGKIT_READ_BY fish\n"},
  };
  for (size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE(kShells[i]);
    const std::string home = hosts_[i]->HomeOf(lab_->LoginUser());
    for (const auto& [rel, text] : startup) {
      std::filesystem::create_directories(std::filesystem::path(home + "/" + rel).parent_path());
      std::ofstream(home + "/" + rel) << text;
    }
    auto m = Started(hosts_[i]);
    Captured c = RunCaptured(Context::Background(), m->Execer()(base_), "getent", {"passwd", lab_->LoginUser()});
    ASSERT_TRUE(c.result.ok()) << c.result.error().What() << c.stdout_text;
    EXPECT_TRUE(c.stdout_text.ends_with(std::string(":") + kShells[i] + "\n")) << c.stdout_text;
    // The command line is the login shell's to read: the command runs in
    // what that shell made of its startup file (it hands the command on to
    // /bin/sh in its own place, so the command's parent is sshd's).
    Captured p = RunCaptured(Context::Background(), m->Execer()(base_), "printenv", {"RIGKIT_READ_BY"});
    ASSERT_TRUE(p.result.ok()) << p.result.error().What() << p.stdout_text;
    EXPECT_EQ(p.stdout_text, std::filesystem::path(kShells[i]).filename().string() + "\n");
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
  }
}

TEST_F(LoginShellsE2E, ArgumentsArriveUnchangedWithAndWithoutSudo) {
  std::vector<std::string> args = {"[%s]\\n"};
  args.insert(args.end(), kWords.begin(), kWords.end());
  const std::string want = Bracketed(kWords);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE(kShells[i]);
    struct Case {
      std::string name, user, password;
      bool sudo;
    };
    const Case cases[] = {
        {"login user", "", "", false},
        {"plain words", "", "", false},
        {"sudo with a password", users_.with_password.name, users_.password, true},
        {"sudo without a password", users_.without_password.name, "", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = Started(hosts_[i], c.user);
      Commander remote = m->Execer()(base_);
      if (c.sudo) remote = util::commander::WithSudo(c.password)(remote);
      if (c.name == "plain words") {
        // Words every shell reads back from single quotes go as they are.
        Captured p = RunCaptured(Context::Background(), remote, "printf", {"[%s]", "it's", "two words", "$HOME", ""});
        ASSERT_TRUE(p.result.ok()) << p.result.error().What() << p.stdout_text;
        EXPECT_EQ(p.stdout_text, "[it's][two words][$HOME][]");
      } else {
        Captured r = RunCaptured(Context::Background(), remote, "printf", args);
        ASSERT_TRUE(r.result.ok()) << r.result.error().What() << r.stdout_text;
        EXPECT_EQ(r.stdout_text, want);
        if (c.sudo) {
          Captured id = RunCaptured(Context::Background(), remote, "sh", {"-c", "id -u; printf '[%s]' \"$@\"", "sh",
                                                                          "it's", "a\\b\nc"});
          ASSERT_TRUE(id.result.ok()) << id.result.error().What() << id.stdout_text;
          EXPECT_EQ(id.stdout_text, "0\n[it's][a\\b\nc]");
        }
      }
      ASSERT_TRUE(m->Stop(Context::Background()).has_value());
    }
  }
}

// A long statement in a language other than English, on more lines than
// one: its words go escaped, and the command line the host's sshd hands the
// login shell must stay within what one argument of a program may hold, as
// it did when the words went in single quotes.
TEST_F(LoginShellsE2E, ALongWordOutsideAsciiStillFitsTheCommandLine) {
  std::string text;
  while (text.size() < 90 * 1024) text += "Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c\xf0\x9f\x98\x80 ";
  text += "\n";
  struct Case {
    std::string name, word;
  };
  const Case cases[] = {
      {"on one line", text.substr(0, text.size() - 1)},
      {"ending in a newline", text},
      {"with a backslash", "a\\b " + text.substr(0, text.size() - 1)},
  };
  for (size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE(kShells[i]);
    auto m = Started(hosts_[i]);
    Commander remote = m->Execer()(base_);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Captured r = RunCaptured(Context::Background(), remote, "sh", {"-c", "printf %s \"$1\" | cksum", "sh", c.word});
      ASSERT_TRUE(r.result.ok()) << r.result.error().What() << r.stderr_text;
      Captured l = RunCaptured(Context::Background(), base_, "sh", {"-c", "printf %s \"$1\" | cksum", "sh", c.word});
      ASSERT_TRUE(l.result.ok()) << l.result.error().What();
      EXPECT_EQ(r.stdout_text, l.stdout_text);
    }
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
  }
}

TEST_F(LoginShellsE2E, FileCopiesAndTheHostLock) {
  for (size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE(kShells[i]);
    auto m = Started(hosts_[i]);
    Commander remote = m->Execer()(base_);
    auto local = system::connection::Local(base_, std::make_shared<util::OsFileSystem>());
    auto conn = system::connection::Remote(local, remote, {m->ControlPath(), hosts_[i]->Address()});
    auto f = conn->Fs();
    Context ctx = Context::Background();
    // The session's view of the login user's home, which is this host's own.
    {
      // Held for real: the file is locked on the host (which is this
      // machine, the home being the host's own directory).
      auto held = f->Lock(ctx, users_.login.home + "/plain.lock", 0644);
      ASSERT_TRUE(held.has_value()) << held.error().What();
      const std::string onHost = hosts_[i]->HomeOf(lab_->LoginUser()) + "/plain.lock";
      int fd = ::open(onHost.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << onHost;
      EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is not held on the host";
      ::close(fd);
    }
    const std::string dir = users_.login.home + "/it's a!dir";
    ASSERT_NO_FATAL_FAILURE(SendsIntoAndReadsBack(ctx, *f, dir, "send-src"));
    {
      auto held = f->Lock(ctx, dir + "/db.lock", 0644);
      ASSERT_TRUE(held.has_value()) << held.error().What();
      auto [shortCtx, cancel] = WithTimeout(ctx, 2s);
      auto second = f->Lock(shortCtx, dir + "/db.lock", 0644);
      EXPECT_FALSE(second.has_value());
    }
    {
      auto again = f->Lock(ctx, dir + "/db.lock", 0644);
      EXPECT_TRUE(again.has_value()) << again.error().What();
    }
    auto removed = f->RemoveAll(ctx, dir);
    ASSERT_TRUE(removed.has_value()) << removed.error().What();
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
  }
}

// A search path with an empty or relative entry on the host: the session
// works in the home, where a program lies that must never be taken.
TEST_F(LoginShellsE2E, TheLookUpOnAHostNeverTakesTheWorkingDirectory) {
  const std::string paths[] = {"/x::/usr/bin:/bin", ":/usr/bin:/bin", ".:/usr/bin:/bin", "bin:/usr/bin:/bin"};
  const char* shells[] = {"", "/usr/bin/tcsh"};
  for (const char* shell : shells) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(shell) + " " + path);
      auto h = lab_->AddHost({.set_env = {{"PATH", path}}, .own_home = true, .login_shell = shell});
      ASSERT_TRUE(h.has_value()) << h.error().What();
      const std::string home = (*h)->HomeOf(lab_->LoginUser());
      const std::string marker = home + "/ran";
      for (const std::string rel : {"/rigkit-planted", "/bin/rigkit-planted"}) {
        std::filesystem::create_directories(std::filesystem::path(home + rel).parent_path());
        std::ofstream(home + rel) << testing::PlantedPrograms::Script(marker);
        chmod((home + rel).c_str(), 0755);
      }
      ASSERT_EQ(chown(marker.substr(0, marker.rfind('/')).c_str(), users_.login.uid, users_.login.gid), 0);
      auto m = Started(*h);
      Commander remote = m->Execer()(base_);
      auto found = util::commander_util::CmdLookPath(Context::Background(), remote, "rigkit-planted");
      EXPECT_FALSE(found.has_value()) << *found;
      auto sh = util::commander_util::CmdLookPath(Context::Background(), remote, "sh");
      ASSERT_TRUE(sh.has_value()) << sh.error().What();
      EXPECT_TRUE(sh->starts_with("/")) << *sh;
      EXPECT_FALSE(std::filesystem::exists(marker));
      ASSERT_TRUE(m->Stop(Context::Background()).has_value());
      ASSERT_TRUE((*h)->Stop().has_value());
    }
  }
}

// The host's own search path holds an empty and a relative entry, and the
// login user's home (where the session works) holds programs of the names
// the suite runs, which must never be the ones that run: not for the
// program a command names, nor for what that program runs, with or without
// sudo, whichever shell the account logs in with.
TEST_F(LoginShellsE2E, NoProgramRunsFromTheWorkingDirectoryThroughTheHostsPath) {
  struct Case {
    std::string shell, path;
  };
  const Case cases[] = {
      {"", ":/usr/bin:/bin"},
      {"/usr/bin/tcsh", ".:bin:/usr/bin::/bin:"},
      {"/usr/bin/fish", "bin:/usr/bin:.:/bin"},
  };
  const std::vector<std::string> planted = {"which", "rm", "mkdir", "cat", "chmod", "mv", "mktemp", "dd", "sh",
                                            "tar", "test", "printf", "head", "id", "sudo"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " " + c.path);
    auto h = lab_->AddHost({.set_env = {{"PATH", c.path}}, .own_home = true, .login_shell = c.shell});
    ASSERT_TRUE(h.has_value()) << h.error().What();
    // In the home of the login user and of the one that uses sudo.
    std::vector<std::string> markers;
    for (const testing::SudoUser* u : {&users_.login, &users_.without_password}) {
      const std::string home = (*h)->HomeOf(u->name);
      markers.push_back(home + "/ran");
      for (const auto& name : planted) {
        for (const std::string rel : {"/", "/bin/"}) {
          std::filesystem::create_directories(home + rel);
          std::ofstream(home + rel + name) << testing::PlantedPrograms::Script(markers.back());
          chmod((home + rel + name).c_str(), 0755);
        }
      }
    }
    auto m = Started(*h);
    Commander remote = m->Execer()(base_);
    Context ctx = Context::Background();
    auto rm = util::commander_util::CmdLookPath(ctx, remote, "rm");
    ASSERT_TRUE(rm.has_value()) << rm.error().What();
    EXPECT_TRUE(rm->starts_with("/")) << *rm;
    // The program sees only the absolute entries, and so does what it runs.
    Captured p = RunCaptured(ctx, remote, "sh", {"-c", "printf '%s|' \"$PATH\"; exec printenv PATH"});
    ASSERT_TRUE(p.result.ok()) << p.result.error().What() << p.stdout_text;
    EXPECT_EQ(p.stdout_text, "/usr/bin:/bin|/usr/bin:/bin\n");
    auto local = system::connection::Local(base_, std::make_shared<util::OsFileSystem>());
    auto conn = system::connection::Remote(local, remote, {m->ControlPath(), (*h)->Address()});
    auto f = conn->Fs();
    const std::string dir = users_.login.home + "/it's a!dir";
    ASSERT_NO_FATAL_FAILURE(SendsIntoAndReadsBack(ctx, *f, dir, "planted-src"));
    auto removed = f->RemoveAll(ctx, dir);
    ASSERT_TRUE(removed.has_value()) << removed.error().What();
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
    // Under sudo too: the program the login shell hands on is sudo.
    auto asRoot = Started(*h, users_.without_password.name);
    const std::string made = lab_->Dir() + "/made-by-root";
    Captured mk = RunCaptured(ctx, util::commander::WithSudo("")(asRoot->Execer()(base_)), "mkdir", {"-p", made});
    EXPECT_TRUE(mk.result.ok()) << mk.result.error().What() << mk.stdout_text;
    EXPECT_TRUE(std::filesystem::is_directory(made));
    rmdir(made.c_str());
    ASSERT_TRUE(asRoot->Stop(Context::Background()).has_value());
    for (const auto& marker : markers) {
      std::ifstream ran(marker);
      std::stringstream text;
      text << ran.rdbuf();
      EXPECT_EQ(text.str(), "") << marker;
    }
    ASSERT_TRUE((*h)->Stop().has_value());
  }
}

}  // namespace
}  // namespace rigkit::ssh
