// Commands, sudo and file operations over real control masters to loopback
// sshd hosts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rigkit/system/connection/connection.h"
#include "ssh/control_master.h"
#include "support/running_count.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/logger.h"
#include "util/commander/sudo.h"
#include "util/file_system.h"

namespace rigkit::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshHost;
using testing::SshLab;
using util::commander::BufferWriter;
using util::commander::Captured;
using util::commander::CmdPtr;
using util::commander::Commander;
using util::commander::CommanderMiddleware;
using util::commander::RunCaptured;
using util::commander::StringReader;

// Counts the local processes running at once below the SSH layer.
struct Concurrency : testing::RunningCount {
  CommanderMiddleware Middleware() {
    return [this](Commander next) -> Commander {
      return [this, next](const Context& ctx, const std::string& p, const std::vector<std::string>& a) -> CmdPtr {
        return std::make_unique<testing::CountedCmd>(next(ctx, p, a), this);
      };
    };
  }
};

class SshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = SshLab::Create();
    ASSERT_TRUE(lab.has_value()) << lab.error().What();
    lab_ = std::move(*lab);
    auto users = testing::EnsureSudoUsers();
    ASSERT_TRUE(users.has_value()) << users.error().What();
    users_ = *users;
    for (int i = 0; i < 3; ++i) {
      auto h = lab_->AddHost({.max_sessions = 5});
      ASSERT_TRUE(h.has_value()) << h.error().What();
      hosts_.push_back(*h);
    }
    lab_->PrependBinDirToPath();
    base_ = util::commander::NewCommander(
        {util::commander::Logger([this](std::string_view m) {
           std::lock_guard lock(log_mu_);
           log_.emplace_back(m);
         }),
         counter_.Middleware(), util::commander::Execer});
  }

  SSHHostConfig Target(SshHost* h, const std::string& user = "") {
    return {.User = user.empty() ? lab_->LoginUser() : user, .Host = h->Address(), .Port = h->Port()};
  }

  std::unique_ptr<ControlMaster> Master(SshHost* h, const std::string& user = "", int sessions = 5) {
    std::string socket = fmt::format("{}/{}.socket", lab_->Dir(), ++sockets_);
    // The master's own ssh is not one of the counted commands.
    Commander master_exec = util::commander::NewCommander({util::commander::Execer});
    return std::make_unique<ControlMaster>([](const auto& fn) { fn(false); }, master_exec, lab_->SshPath(), socket,
                                           Target(h, user), sessions);
  }

  std::unique_ptr<ControlMaster> Started(SshHost* h, const std::string& user = "") {
    auto m = Master(h, user);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = m->Start(ctx);
    EXPECT_TRUE(st.has_value()) << st.error().What() << h->Log();
    return m;
  }

  std::unique_ptr<SshLab> lab_;
  testing::SudoUsers users_;
  std::vector<SshHost*> hosts_;
  Concurrency counter_;
  Commander base_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int sockets_ = 0;
};

TEST_F(SshE2E, ArgumentsNeedingQuotesArriveWhole) {
  for (SshHost* h : hosts_) {
    auto m = Started(h);
    Commander remote = m->Execer()(base_);
    Captured c = RunCaptured(Context::Background(), remote, "printf",
                             {"[%s]\\n", "two words", "it's", "\"dq\"", "$HOME `id`", "new\nline", "", "*", "a;b|c&"});
    ASSERT_TRUE(c.result.ok()) << c.result.error().What();
    EXPECT_EQ(c.stdout_text, "[two words]\n[it's]\n[\"dq\"]\n[$HOME `id`]\n[new\nline]\n[]\n[*]\n[a;b|c&]\n");
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
  }
}

TEST_F(SshE2E, ExitCodesAndOutputStreams) {
  auto m = Started(hosts_[0]);
  Commander remote = m->Execer()(base_);
  Captured fail = RunCaptured(Context::Background(), remote, "sh", {"-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(fail.result.code, 7);
  EXPECT_TRUE(fail.result.error().What().ends_with("exit status 7")) << fail.result.error().What();
  // The remote terminal carries both streams on standard output.
  EXPECT_EQ(fail.stdout_text, "out\nerr\n");
  Captured missing = RunCaptured(Context::Background(), remote, "rigkit-no-such-program", {});
  EXPECT_EQ(missing.result.code, 127);

  // Input reaches the remote program through its terminal, line by line.
  Captured in = RunCaptured(Context::Background(), remote, "sh", {"-c", "read a; read b; echo \"got:$b:$a\""},
                            "first\nsecond\n");
  ASSERT_TRUE(in.result.ok()) << in.result.error().What();
  EXPECT_TRUE(in.stdout_text.ends_with("got:second:first\n")) << in.stdout_text;
  ASSERT_TRUE(m->Stop(Context::Background()).has_value());
}

// A program that lets go of its terminal before it ends (rm and mv close
// their standard streams on the way out; a script may redirect them) still
// ends with its own status, also where it is the only process left on its
// terminal (its words are passed through /bin/sh, which execs it: a '!' in
// them, or a login shell that is not a POSIX one): the connection's end of
// the command's input stays open until the command has ended, so the
// session is not closed, hanging up the terminal, while the program runs.
TEST_F(SshE2E, AProgramThatClosesItsTerminalFirstKeepsItsStatus) {
  auto m = Started(hosts_[0]);
  Commander remote = m->Execer()(base_);
  const std::string dir = users_.login.home + "/closes-its-terminal!";
  const std::string closeAndPause = "exec </dev/null >/dev/null 2>&1; sleep 1; exit 3";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    int code;
  } cases[] = {
      {"streams closed, then a pause", "sh", {"-c", closeAndPause, "it!s"}, "", 3},
      {"the same after input", "sh", {"-c", "read a; " + closeAndPause, "it!s"}, "x\n", 3},
      {"the same run by the login shell", "sh", {"-c", closeAndPause}, "", 3},
      {"rm of a directory", "rm", {"-rf", "--", dir}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RunCaptured(Context::Background(), remote, "mkdir", {"-p", "--", dir + "/sub"}).result.ok());
    Captured r = RunCaptured(Context::Background(), remote, c.program, c.args, c.input);
    EXPECT_EQ(r.result.code, c.code) << (r.result.ok() ? std::string() : r.result.error().What());
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  (void)RunCaptured(Context::Background(), remote, "rm", {"-rf", "--", dir});
  ASSERT_TRUE(m->Stop(Context::Background()).has_value());
}

TEST_F(SshE2E, AtMostSessionsLessTwoCommandsRunAtOnce) {
  auto m = Started(hosts_[1]);  // 5 sessions: 3 commands at once
  Commander remote = m->Execer()(base_);
  counter_.peak = 0;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 7; ++i) {
    threads.emplace_back([&] {
      if (RunCaptured(Context::Background(), remote, "sleep", {"0.5"}).result.ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 7);
  EXPECT_EQ(counter_.peak, 3);
  EXPECT_EQ(m->SessionSemaphore()->Free(), 3);
  ASSERT_TRUE(m->Stop(Context::Background()).has_value());
}

TEST_F(SshE2E, SudoWithAndWithoutPassword) {
  auto with = Started(hosts_[0], users_.with_password.name);
  Commander sudo = util::commander::WithSudo(users_.password)(with->Execer()(base_));
  Captured root = RunCaptured(Context::Background(), sudo, "id", {"-u"});
  ASSERT_TRUE(root.result.ok()) << root.result.error().What() << root.stdout_text;
  EXPECT_EQ(root.stdout_text, "0\n");

  Commander wrong = util::commander::WithSudo("not-the-password")(with->Execer()(base_));
  Captured refused = RunCaptured(Context::Background(), wrong, "id", {"-u"});
  EXPECT_FALSE(refused.result.ok());
  EXPECT_NE(refused.result.code, 0);
  EXPECT_EQ(refused.stdout_text, "");

  auto without = Started(hosts_[1], users_.without_password.name);
  Commander nopw = util::commander::WithSudo("")(without->Execer()(base_));
  Captured r2 = RunCaptured(Context::Background(), nopw, "sh", {"-c", "id -u; echo \"$1\"", "sh", "it's $x"});
  ASSERT_TRUE(r2.result.ok()) << r2.result.error().What();
  EXPECT_EQ(r2.stdout_text, "0\nit's $x\n");

  // The password never shows in a log line.
  std::lock_guard lock(log_mu_);
  for (const auto& l : log_) EXPECT_EQ(l.find(users_.password), std::string::npos) << l;
  ASSERT_TRUE(with->Stop(Context::Background()).has_value());
  ASSERT_TRUE(without->Stop(Context::Background()).has_value());
}

// The remote terminal never gives sudo end of input, so a sudo that asks
// again after a wrong password would wait there; the wrapper ends it at the
// second prompt with sudo's refusal.
TEST_F(SshE2E, WrongSudoPasswordOverSshEndsAtTheSecondPrompt) {
  auto m = Started(hosts_[2], users_.with_password_retries.name);
  // Only a bound for a broken build: sudo itself would wait minutes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  Commander wrong = util::commander::WithSudo("not-the-password")(m->Execer()(base_));
  Captured refused = RunCaptured(ctx, wrong, "id", {"-u"});
  EXPECT_FALSE(ctx.Done());
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.code, 1);
  EXPECT_TRUE(refused.result.error().What().starts_with("sudo refused the password: "))
      << refused.result.error().What();
  EXPECT_EQ(refused.result.error().What().find("not-the-password"), std::string::npos);
  EXPECT_EQ(refused.stdout_text, "");

  // The unit it held is back, and the right password still works.
  EXPECT_EQ(m->SessionSemaphore()->Free(), 3);
  Commander right = util::commander::WithSudo(users_.password)(m->Execer()(base_));
  Captured root = RunCaptured(ctx, right, "id", {"-u"});
  ASSERT_TRUE(root.result.ok()) << root.result.error().What() << root.stdout_text;
  EXPECT_EQ(root.stdout_text, "0\n");
  ASSERT_TRUE(m->Stop(Context::Background()).has_value());
}

TEST_F(SshE2E, LocalSudoKeepsThePasswordLineBeforeCallerInput) {
  Commander sudo = util::commander::WithSudo(users_.password)(base_);
  auto cmd = sudo(Context::Background(), "sh", {"-c", "id -u; cat"});
  cmd->SetCredential(users_.with_password.uid, users_.with_password.gid);
  cmd->SetStdin(std::make_shared<StringReader>("caller input\n"));
  auto out = std::make_shared<BufferWriter>();
  cmd->SetStdout(out);
  auto r = cmd->Run();
  ASSERT_TRUE(r.ok()) << r.error().What() << out->Contents();
  EXPECT_EQ(out->Contents(), "0\ncaller input\n");
}

TEST_F(SshE2E, FileOperations) {
  auto m = Started(hosts_[2]);
  Commander remote = m->Execer()(base_);
  auto fs = std::make_shared<util::OsFileSystem>();
  auto local = system::connection::Local(base_, fs);
  auto conn = system::connection::Remote(local, remote, {m->ControlPath(), hosts_[2]->Name()});
  auto f = conn->Fs();
  Context ctx = Context::Background();
  std::string home = users_.login.home;
  std::string dir = home + "/rigkit-fs-" + std::to_string(getpid());

  ASSERT_TRUE(f->MkdirAll(ctx, dir + "/a/b", 0750).has_value());
  EXPECT_EQ(RunCaptured(ctx, remote, "stat", {"-c", "%a", dir + "/a/b"}).stdout_text, "750\n");
  EXPECT_EQ(f->Exists(ctx, dir + "/a/b"), true);
  EXPECT_EQ(f->Exists(ctx, dir + "/nope"), false);

  const std::string bytes = std::string("line1\r\nline2\n\x01\xff end\r", 20);
  ASSERT_TRUE(f->WriteFile(ctx, dir + "/x.cnf", bytes, 0640).has_value());
  auto back = f->ReadFile(ctx, dir + "/x.cnf");
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(RunCaptured(ctx, remote, "stat", {"-c", "%a", dir + "/x.cnf"}).stdout_text, "640\n");

  std::string src = lab_->Dir() + "/send-src";
  std::ofstream(src) << "sent\n";
  chmod(src.c_str(), 0604);
  ASSERT_TRUE(f->SendFile(ctx, src, dir + "/sent").has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/sent"), "sent\n");
  EXPECT_EQ(RunCaptured(ctx, remote, "stat", {"-c", "%a", dir + "/sent"}).stdout_text, "604\n");

  ASSERT_TRUE(f->Touch(ctx, dir + "/t", 0600).has_value());
  EXPECT_EQ(RunCaptured(ctx, remote, "stat", {"-c", "%a %s", dir + "/t"}).stdout_text, "600 0\n");
  ASSERT_TRUE(f->Touch(ctx, dir + "/x.cnf", 0600).has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/x.cnf"), bytes);

  auto tmp = f->TempFile(ctx, "ignored", "ignored", 0640);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().What();
  EXPECT_EQ(RunCaptured(ctx, remote, "stat", {"-c", "%a", *tmp}).stdout_text, "640\n");
  ASSERT_TRUE(f->Remove(ctx, *tmp).has_value());
  EXPECT_EQ(f->Exists(ctx, *tmp), false);

  auto missing = f->ReadFile(ctx, dir + "/nope");
  EXPECT_FALSE(missing.has_value());
  ASSERT_TRUE(f->RemoveAll(ctx, dir).has_value());
  EXPECT_EQ(f->Exists(ctx, dir), false);

  // A host that went down: Exists reports the failure.
  ASSERT_TRUE(hosts_[2]->Stop().has_value());
  auto down = f->Exists(ctx, "/");
  EXPECT_FALSE(down.has_value());
  (void)m->Stop(ctx);
}

TEST_F(SshE2E, MasterOfAHostThatIsDownFailsNamingIt) {
  ASSERT_TRUE(hosts_[1]->Stop().has_value());
  auto m = Master(hosts_[1]);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto st = m->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("SSH Master process failed to start:\nError: ")) << st.error().What();
  EXPECT_NE(st.error().What().find(hosts_[1]->Address()), std::string::npos) << st.error().What();
  EXPECT_FALSE(ctx.Done());
}

TEST_F(SshE2E, MasterWithoutSocketInTimeIsKilled) {
  auto m = Master(hosts_[0]);
  // Far shorter than any login takes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  auto st = m->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "SSH Master process failed to initialize in time: context deadline exceeded");
}

TEST_F(SshE2E, MasterStopsCleanlyAndRefusesBadStarts) {
  auto m = Started(hosts_[0]);
  std::string socket = m->ControlPath();
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  auto again = Master(hosts_[0]);
  // Same path as an existing socket: refused before anything starts.
  auto taken = std::make_unique<ControlMaster>([](const auto& fn) { fn(false); }, base_, lab_->SshPath(), socket,
                                               Target(hosts_[0]), 5);
  auto refused = taken->Start(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(),
            "ControlMaster can only be started with a ControlPath which does not already exist: " + socket);
  auto few = Master(hosts_[0], "", 2);
  auto too_few = few->Start(Context::Background());
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().What(), "ControlMaster can only be started with MaxSSHSessionsPerHost >= 3, received 2");

  auto stop = m->Stop(Context::Background());
  ASSERT_TRUE(stop.has_value()) << stop.error().What();
  EXPECT_NE(stat(socket.c_str(), &st), 0);
}

TEST_F(SshE2E, MasterOutlivesACtrlCToTheSuitesGroup) {
  // This test process stands for the suite: moved to a group of its own,
  // which the hosts' sshd started before stays out of, and with SIGINT
  // ignored, as the suite's handler turns it into a cancelled context.
  if (getpgrp() == getpid()) GTEST_SKIP() << "the test process leads the group of the hosts' sshd";
  ASSERT_EQ(setpgid(0, 0), 0) << std::strerror(errno);
  auto m = Started(hosts_[0]);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old), 0);
  ASSERT_EQ(kill(0, SIGINT), 0);
  sigaction(SIGINT, &old, nullptr);

  // The clean-up that follows an interrupt still has its connection.
  Commander runner = m->Execer()(base_);
  Captured c = RunCaptured(Context::Background(), runner, "echo", {"still here"});
  EXPECT_TRUE(c.result.ok()) << c.result.error().What() << c.stderr_text;
  EXPECT_EQ(c.stdout_text, "still here\n");
  auto stop = m->Stop(Context::Background());
  EXPECT_TRUE(stop.has_value()) << stop.error().What();
  struct stat st {};
  EXPECT_NE(stat(m->ControlPath().c_str(), &st), 0);
}

// Masters whose own session makes the shell round trip, on a host that
// works, one that is down, and two where the login works but the shell does
// not answer "ping" (it refuses every command, or says more than asked).
// Only the working host gives a master; the shell's failures are told apart
// from the connection's. The working master's session also says who its
// login user is, as `id` over the master does; a shell that answers "ping"
// and then says something else gives no identity, and without waiting.
// The working session also answers the question it was given; that shell
// gives no answer either.
TEST_F(SshE2E, MasterThatMakesTheRoundTripItselfTellsShellFromConnectionFailures) {
  auto other = lab_->AddHost({.force_command = "echo ping; echo motd; exec cat"});
  ASSERT_TRUE(other.has_value()) << other.error().What();
  auto refusing = lab_->AddHost({.force_command = "echo 'This account is currently not available.'; exit 1"});
  ASSERT_TRUE(refusing.has_value()) << refusing.error().What();
  auto chatty = lab_->AddHost({.force_command = "echo welcome; echo ping; exec cat"});
  ASSERT_TRUE(chatty.has_value()) << chatty.error().What();
  ASSERT_TRUE(hosts_[2]->Stop().has_value());
  auto roundTrip = [&](SshHost* h) {
    auto m = Master(h);
    m->RoundTripInSession();
    m->AskInSession({"printf", "%s\\n", "it's asked"});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = m->Start(ctx);
    EXPECT_FALSE(ctx.Done());
    return std::pair{std::move(m), st};
  };

  auto [good, started] = roundTrip(hosts_[0]);
  ASSERT_TRUE(started.has_value()) << started.error().What() << hosts_[0]->Log();
  struct stat st {};
  ASSERT_EQ(stat(good->ControlPath().c_str(), &st), 0);
  Captured c = RunCaptured(Context::Background(), good->Execer()(base_), "echo", {"over", "the master"});
  ASSERT_TRUE(c.result.ok()) << c.result.error().What();
  EXPECT_EQ(c.stdout_text, "over the master\n");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto identity = good->Identity(ctx);
    ASSERT_TRUE(identity.has_value());
    Captured uid = RunCaptured(Context::Background(), good->Execer()(base_), "id", {"-u"});
    Captured groups = RunCaptured(Context::Background(), good->Execer()(base_), "id", {"-G"});
    EXPECT_EQ(std::to_string(identity->UID) + "\n", uid.stdout_text);
    std::string listed;
    for (auto g : identity->Groups) listed += (listed.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(listed + "\n", groups.stdout_text);
    EXPECT_EQ(good->Answer(ctx), (SessionAnswer{0, "it's asked\n"}));
  }
  // ssh ends an open session on SIGTERM with its failure status; that is
  // the answer to Stop, not a failure.
  auto stopped = good->Stop(Context::Background());
  ASSERT_TRUE(stopped.has_value()) << stopped.error().What();
  EXPECT_NE(stat(good->ControlPath().c_str(), &st), 0);

  auto [down, downSt] = roundTrip(hosts_[2]);
  ASSERT_FALSE(downSt.has_value());
  EXPECT_TRUE(downSt.error().What().starts_with("SSH Master process failed to start:\nError: "))
      << downSt.error().What();
  EXPECT_EQ(downSt.error().TopDetail<ShellRoundTripFailed>(), nullptr);

  auto [refused, refusedSt] = roundTrip(*refusing);
  ASSERT_FALSE(refusedSt.has_value());
  EXPECT_TRUE(refusedSt.error().What().starts_with("error running command: `")) << refusedSt.error().What();
  EXPECT_TRUE(refusedSt.error().What().ends_with("`: exit status 1")) << refusedSt.error().What();
  EXPECT_NE(refusedSt.error().TopDetail<ShellRoundTripFailed>(), nullptr);
  EXPECT_NE(stat(refused->ControlPath().c_str(), &st), 0);

  auto [noisy, noisySt] = roundTrip(*chatty);
  ASSERT_FALSE(noisySt.has_value());
  EXPECT_EQ(noisySt.error().What(), "Failed to round-trip `echo ping`; got `welcome\nping`");
  EXPECT_NE(noisySt.error().TopDetail<ShellRoundTripFailed>(), nullptr);

  auto [unsaid, unsaidSt] = roundTrip(*other);
  ASSERT_TRUE(unsaidSt.has_value()) << unsaidSt.error().What();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    EXPECT_EQ(unsaid->Identity(ctx), std::nullopt);
    EXPECT_EQ(unsaid->Answer(ctx), std::nullopt);
    EXPECT_FALSE(ctx.Done());
  }
  ASSERT_TRUE(unsaid->Stop(Context::Background()).has_value());

  // A master without a session of its own logs in to the refusing host all
  // the same: only its shell fails there.
  auto plain = Started(*refusing);
  ASSERT_TRUE(plain->Stop(Context::Background()).has_value());
}

// Through a real login, the host's output cannot end the question's answer:
// lines that look like the answer's end, with status 0 and more after, stay
// output, and the status is the command's own.
TEST_F(SshE2E, HostOutputThatLooksLikeTheAnswersEndIsOutput) {
  struct Case {
    std::string name;
    std::string script;
    SessionAnswer want;
  };
  const Case cases[] = {
      {"an end line with status 0, and more", "printf 'a\\nrigkit-answer-end 0\\nb\\n'; exit 3",
       {3, "a\nrigkit-answer-end 0\nb\n"}},
      {"the start line and an end line without a newline", "printf 'rigkit-answer\\nrigkit-answer-end 0'",
       {0, "rigkit-answer\nrigkit-answer-end 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Master(hosts_[0]);
    m->RoundTripInSession();
    m->AskInSession({"/bin/sh", "-c", c.script});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = m->Start(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().What() << hosts_[0]->Log();
    EXPECT_EQ(m->Answer(ctx), c.want);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(m->Stop(Context::Background()).has_value());
  }
}

TEST_F(SshE2E, OptionLikeHostNeverReachesSsh) {
  auto m = std::make_unique<ControlMaster>([](const auto& fn) { fn(false); }, base_, lab_->SshPath(),
                                           lab_->Dir() + "/evil.socket",
                                           SSHHostConfig{.Host = "-oProxyCommand=touch " + lab_->Dir() + "/pwned"}, 5);
  auto st = m->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("invalid SSH host")) << st.error().What();
  struct stat s {};
  EXPECT_NE(stat((lab_->Dir() + "/pwned").c_str(), &s), 0);
}

}  // namespace
}  // namespace rigkit::ssh

namespace rigkit::ssh {
namespace {

// Hosts whose sshd is hardened as operators harden it: one session per
// connection, or idle sessions closed after two seconds. Each listens on port
// 2201 of an address of its own, where port 22 holds a decoy sshd that
// accepts the lab's login and records what it is asked to run. A master that
// made its round trip and then stayed idle beyond the sshd's limit serves
// commands run side by side and a file copy; every one of them reaches the
// host itself, never the decoy, whether it travels over the master or, the
// master refusing it, on a connection of its own.
TEST_F(SshE2E, HardenedSshdServesEveryCommandAndNothingReachesSshDefaults) {
  using testing::SshHostOptions;
  struct Case {
    std::string name;
    SshHostOptions opts;
  };
  const Case cases[] = {
      {"one session per connection", {.max_sessions = 1}},
      {"idle sessions closed", {.sshd_lines = {"ChannelTimeout session:*=2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshHostOptions opts = c.opts;
    opts.in_netns = true;
    opts.port = 2201;
    opts.decoy_on_22 = true;
    auto h = lab_->AddHost(opts);
    ASSERT_TRUE(h.has_value()) << h.error().What();
    SSHHostConfig target = Target(*h);
    target.PrivateKeyPath = lab_->IdentityFile();
    std::string socket = fmt::format("{}/{}.socket", lab_->Dir(), ++sockets_);
    ControlMaster m([](const auto& fn) { fn(false); }, util::commander::NewCommander({util::commander::Execer}),
                    lab_->SshPath(), socket, target, 10);
    m.RoundTripInSession();
    m.AskInSession({"echo", "asked"});
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      auto st = m.Start(ctx);
      ASSERT_TRUE(st.has_value()) << st.error().What() << (*h)->Log();
      EXPECT_EQ(m.Answer(ctx), (SessionAnswer{0, "asked\n"}));
    }
    // Idle for longer than the host lets a session be.
    std::this_thread::sleep_for(3500ms);
    Commander remote = m.Execer()(base_);
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(3);
    for (size_t i = 0; i < outputs.size(); ++i) {
      threads.emplace_back([&, i] {
        Captured r = RunCaptured(Context::Background(), remote, "sh", {"-c", "sleep 0.3; echo here $0", "x"});
        outputs[i] = r.result.ok() ? r.stdout_text : r.result.error().What();
        // A connection of its own gives the command a terminal that writes
        // line ends as "\r\n".
        std::erase(outputs[i], '\r');
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& out : outputs) EXPECT_EQ(out, "here x\n");
    const std::string src = lab_->Dir() + "/copied-" + std::to_string(sockets_);
    std::ofstream(src) << "payload\n";
    const std::string dest = fmt::format("/tmp/rigkit-hardened-{}-{}", getpid(), sockets_);
    auto scp = system::connection::ScpCommand({.ControlPath = socket,
                                              .Hostname = (*h)->Name(),
                                              .Address = target.Host,
                                              .User = target.User,
                                              .Port = target.Port,
                                              .IdentityFile = target.PrivateKeyPath},
                                             src, dest);
    Captured copied = RunCaptured(Context::Background(), base_, lab_->ScpPath(), scp.args);
    EXPECT_TRUE(copied.result.ok()) << copied.result.error().What() << copied.stderr_text;
    std::ifstream landed(dest);
    std::string line;
    EXPECT_TRUE(std::getline(landed, line) && line == "payload") << dest;
    ::unlink(dest.c_str());
    EXPECT_EQ((*h)->DecoyCommands(), "");
    ASSERT_TRUE(m.Stop(Context::Background()).has_value());
  }
}

}  // namespace
}  // namespace rigkit::ssh
