#include "util/commander/exec_cmd.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "util/commander/commander.h"
#include "util/defer.h"
#include "util/open_file_limit.h"
#include "util/signal_context.h"

namespace rigkit::util::commander {
namespace {

using namespace std::chrono_literals;

Captured Sh(const Context& ctx, const std::string& script, const std::string& in = "") {
  return RunCaptured(ctx, LocalCommander(), "/bin/sh", {"-c", script}, in);
}

TEST(ExecCmdTest, RunsWithArgumentsAndCollectsBothStreams) {
  auto c = Sh(Context::Background(), "printf '%s|' \"$@\"; echo err >&2", "");
  ASSERT_TRUE(c.result.ok()) << c.result.error().What();
  EXPECT_EQ(c.result.code, 0);
  EXPECT_EQ(c.stderr_text, "err\n");

  auto args = RunCaptured(Context::Background(), LocalCommander(), "sh",
                          {"-c", "printf '%s|' \"$@\"", "sh", "a b", "it's", "$HOME", "x\ny", ""});
  EXPECT_EQ(args.stdout_text, "a b|it's|$HOME|x\ny||");
}

TEST(ExecCmdTest, ExitStatusAndErrorText) {
  auto c = Sh(Context::Background(), "exit 3");
  EXPECT_EQ(c.result.code, 3);
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.result.error().What(), "error running command: `/bin/sh \"-c\" \"exit 3\"`: exit status 3");
}

TEST(ExecCmdTest, StdinIsFedAndUnsetStdinIsEmpty) {
  auto c = Sh(Context::Background(), "cat; echo done", "line1\nline2\n");
  EXPECT_EQ(c.stdout_text, "line1\nline2\ndone\n");
  auto empty = Sh(Context::Background(), "cat; echo end");
  EXPECT_EQ(empty.stdout_text, "end\n");
}

TEST(ExecCmdTest, LargeOutputOnBothStreamsDoesNotBlock) {
  auto c = Sh(Context::Background(), "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  ASSERT_TRUE(c.result.ok());
  EXPECT_EQ(c.stdout_text.size(), 300000u);
  EXPECT_EQ(c.stderr_text.size(), 200000u);
}

TEST(ExecCmdTest, ProgramNotFoundFailsAtStart) {
  ExecCmd cmd(Context::Background(), "rigkit-no-such-program", {"x"});
  auto pid = cmd.Start();
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().What(),
            "failed to start command: `rigkit-no-such-program \"x\"`: exec: \"rigkit-no-such-program\": executable "
            "file not found in $PATH");
  auto run = ExecCmd(Context::Background(), "/nonexistent/prog", {}).Run();
  EXPECT_EQ(run.code, -1);
  EXPECT_EQ(run.error().What(), "failed to start command: `/nonexistent/prog`: fork/exec /nonexistent/prog: No such file or directory");
}

TEST(ExecCmdTest, EndedContextRefusesToStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ExecCmd cmd(ctx, "/bin/true", {});
  auto pid = cmd.Start();
  ASSERT_FALSE(pid.has_value());
  EXPECT_TRUE(Is(pid.error(), ErrCanceled));
  EXPECT_EQ(pid.error().What(), "failed to start command: `/bin/true`: context canceled");
}

TEST(ExecCmdTest, CancellingTheContextKillsTheProcess) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ExecCmd cmd(ctx, "/bin/sleep", {"30"});
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Start().has_value());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  ExitResult r = cmd.Wait();
  t.join();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error().What(), "error running command: `/bin/sleep \"30\"`: signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ExecCmdTest, DeadlineKillsTheProcess) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto c = Sh(ctx, "sleep 30");
  EXPECT_EQ(c.result.code, -1);
}

// A killed process whose own child still holds its output: the run ends with
// the process, and a process with a group of its own takes the child along.
TEST(ExecCmdTest, AKilledCommandDoesNotWaitForWhatHoldsItsOutput) {
  struct Case {
    const char* name;
    bool own_group;
    bool child_survives;
  };
  for (const Case& c : {Case{"same group", false, true}, Case{"own group", true, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    ExecCmd cmd(ctx, "/bin/sh", {"-c", "sleep 20 & echo $!; echo told >&2; wait"});
    if (c.own_group) cmd.SetProcessGroup();
    auto out = std::make_shared<BufferWriter>();
    auto err = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    cmd.SetStderr(err);
    auto r = cmd.Run();
    EXPECT_EQ(r.code, -1);
    // What the process wrote before it was killed is kept.
    EXPECT_EQ(err->Contents(), "told\n");
    const pid_t child = static_cast<pid_t>(std::stol(out->Contents()));
    ASSERT_GT(child, 1);
    auto running = [&] {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return false;
      auto close_paren = line.rfind(')');
      return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
    };
    if (c.child_survives) {
      // Returned while the child that holds the pipes still runs.
      EXPECT_TRUE(running());
      kill(child, SIGKILL);
    } else {
      for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(running());
    }
  }
}

std::atomic<int> g_stray{0};
extern "C" void countStray(int) { ++g_stray; }

// A signal that reaches the program and its child at once (Ctrl-C reaches
// the whole foreground group): by the time the child's end is known, the
// program's context has ended too, so a caller never takes the end of a
// child the interrupt killed for a failure of its own.
TEST(ExecCmdTest, AChildThatEndsAfterTheProgramsSignalFindsTheContextEnded) {
  struct sigaction counting {}, old {};
  counting.sa_handler = countStray;
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGUSR1, &counting, &old);
  int ended_before = 0;
  const int runs = 300;
  for (int i = 0; i < runs; ++i) {
    Context ctx = SignalContext(Context::Background(), {SIGUSR1});
    ExecCmd cmd(ctx, "/bin/sh", {"-c", "kill -USR1 $PPID; exit 1"});
    auto r = cmd.Run();
    EXPECT_FALSE(r.ok());
    if (ctx.Done()) ++ended_before;
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(ended_before, runs);
  EXPECT_EQ(g_stray, 0);
}

TEST(ExecCmdTest, DestroyingAStartedCommandKillsAndReapsIt) {
  Pid pid = -1;
  {
    ExecCmd cmd(Context::Background(), "sleep", {"30"});
    auto started = cmd.Start();
    ASSERT_TRUE(started.has_value());
    pid = *started;
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecCmdTest, AddedEnvironmentOverridesInherited) {
  setenv("RIGKIT_EXEC_TEST_A", "0", 1);
  ExecCmd cmd(Context::Background(), "sh", {"-c", "echo $RIGKIT_EXEC_TEST_A-$RIGKIT_EXEC_TEST_B"});
  cmd.SetEnv("RIGKIT_EXEC_TEST_A", "1");
  cmd.SetEnv("RIGKIT_EXEC_TEST_B", "x");
  cmd.SetEnv("RIGKIT_EXEC_TEST_B", "y=z");
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  EXPECT_EQ(out->Contents(), "1-y=z\n");
  EXPECT_EQ(cmd.AddedEnv(), (std::vector<std::string>{"RIGKIT_EXEC_TEST_A=1", "RIGKIT_EXEC_TEST_B=x",
                                                      "RIGKIT_EXEC_TEST_B=y=z"}));
  unsetenv("RIGKIT_EXEC_TEST_A");
}

TEST(ExecCmdTest, SetInfoReplacesProgramWithoutSearch) {
  ExecCmd cmd(Context::Background(), "whatever", {});
  cmd.SetInfo("/bin/sh", {"-c", "echo $0"});
  CmdInfo info = cmd.Info();
  EXPECT_EQ(info.path, "/bin/sh");
  EXPECT_EQ(info.args, (std::vector<std::string>{"-c", "echo $0"}));
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  EXPECT_EQ(out->Contents(), "/bin/sh\n");
}

TEST(ExecCmdTest, ExtraFilesAndProcessAttributes) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ExecCmd cmd(Context::Background(), "sh", {"-c", "echo hi >&3; ps -o sid= -p $$; echo $$"});
  cmd.SetExtraFiles({p[1]});
  cmd.SetDaemonize();
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  close(p[1]);
  char buf[16] = {};
  ASSERT_EQ(read(p[0], buf, sizeof buf), 3);
  close(p[0]);
  EXPECT_EQ(std::string(buf), "hi\n");
  // In a new session the shell leads it: its session id is its pid.
  std::string text = out->Contents();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(std::stoi(text.substr(0, nl)), std::stoi(text.substr(nl + 1)));
}

TEST(ExecCmdTest, DeathSignalIsSetInTheChild) {
  ExecCmd cmd(Context::Background(), "sh", {"-c", "grep -E '^(PPid|SigBlk)' /proc/self/status"});
  cmd.SetDeathSignal(SIGTERM);
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  // No signal stays blocked in the child whatever the suite's threads block.
  EXPECT_NE(out->Contents().find("SigBlk:\t0000000000000000"), std::string::npos) << out->Contents();
}

// Whether a long sleep started through the runner by a helper process, set
// up by `configure`, is gone after the helper dies.
bool GoneWithItsParent(const std::function<void(ExecCmd&)>& configure) {
  int p[2];
  if (pipe(p) != 0) return false;
  pid_t helper = fork();
  if (helper == 0) {
    close(p[0]);
    ExecCmd* cmd = new ExecCmd(Context::Background(), "sleep", {"30"});
    configure(*cmd);
    auto pid = cmd->Start();
    int v = pid ? *pid : -1;
    (void)!write(p[1], &v, sizeof v);
    _exit(0);
  }
  close(p[1]);
  int child = -1;
  bool read_ok = read(p[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  close(p[0]);
  waitpid(helper, nullptr, 0);
  EXPECT_TRUE(read_ok && child > 0);
  if (!read_ok || child <= 0) return false;
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  return gone;
}

TEST(ExecCmdTest, ParentDeathKillsTheChild) {
  EXPECT_TRUE(GoneWithItsParent([](ExecCmd&) {})) << "the child outlived its parent";
}

TEST(ExecCmdTest, OwnProcessGroupStaysInTheSessionAndDiesWithTheParent) {
  ExecCmd cmd(Context::Background(), "sh", {"-c", "ps -o pgid= -o sid= -p $$; echo $$"});
  cmd.SetProcessGroup();
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  std::istringstream in(out->Contents());
  pid_t pgid = 0, sid = 0, pid = 0;
  in >> pgid >> sid >> pid;
  EXPECT_EQ(pgid, pid) << out->Contents();
  EXPECT_NE(pgid, getpgrp()) << out->Contents();
  EXPECT_EQ(sid, getsid(0)) << out->Contents();

  EXPECT_TRUE(GoneWithItsParent([](ExecCmd& c) {
    c.SetProcessGroup();
    c.SetDeathSignal(SIGTERM);
  })) << "a child in a group of its own outlived its parent";
}

// A program that raised its own open-files limit (dravin-report does, for
// the collectors that hold many files) starts every child with the limit it
// was given: a child that reports the limit (the `ulimit` collector's shell)
// reports the operator's session's, whatever group or session it runs in.
TEST(ExecCmdTest, AChildGetsTheOpenFilesLimitTheProgramWasGiven) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard open-files limit " << before.rlim_max;
  Defer restore([&] { setrlimit(RLIMIT_NOFILE, &before); });
  // A session's soft limit below its hard one, as most logins have.
  struct rlimit session = before;
  session.rlim_cur = std::min<rlim_t>(1024, before.rlim_max / 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &session), 0);
  RaiseOpenFileLimit();
  struct rlimit raised {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(raised.rlim_cur, before.rlim_max);

  struct Case {
    const char* name;
    std::function<void(ExecCmd&)> setup;
  };
  for (const Case& c : {Case{"plain", [](ExecCmd&) {}}, Case{"own group", [](ExecCmd& e) { e.SetProcessGroup(); }},
                        Case{"daemonized", [](ExecCmd& e) { e.SetDaemonize(); }}}) {
    SCOPED_TRACE(c.name);
    ExecCmd cmd(Context::Background(), "/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn"});
    c.setup(cmd);
    auto out = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    auto r = cmd.Run();
    ASSERT_TRUE(r.ok()) << r.error().What();
    EXPECT_EQ(out->Contents(), fmt::format("{}\n{}\n", session.rlim_cur, before.rlim_max));
  }
  // The program itself keeps what it raised.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
}

// A program started with a signal ignored (a hangup under nohup, an
// interrupt in a background job of a script) starts its children with it
// ignored as well, also where the program catches that signal itself;
// a signal the program was started with at its default gets its default in
// the child, caught or not.
TEST(ExecCmdTest, AChildStartsWithTheSignalsTheProgramWasStartedWithIgnored) {
  struct Case {
    int sig;
    bool ignoredAtStart;
    bool caught;
  };
  const Case cases[] = {
      {SIGHUP, true, false}, {SIGHUP, true, true},   {SIGINT, true, true},     {SIGTERM, true, false},
      {SIGQUIT, true, true}, {SIGHUP, false, true},  {SIGUSR1, false, true},   {SIGTERM, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ignored at start: {}, caught: {}", strsignal(c.sig), c.ignoredAtStart, c.caught));
    struct sigaction old {};
    ASSERT_EQ(sigaction(c.sig, nullptr, &old), 0);
    Defer restore([&] { sigaction(c.sig, &old, nullptr); });
    struct sigaction start {};
    start.sa_handler = c.ignoredAtStart ? SIG_IGN : SIG_DFL;
    sigemptyset(&start.sa_mask);
    ASSERT_EQ(sigaction(c.sig, &start, nullptr), 0);
    auto [parent, cancel] = WithCancel(Context::Background());
    CancelFunc end = cancel;
    // The catching ends before the disposition of the test is put back:
    // the dispatcher restores what it found, which is `start`.
    Defer endCatching([&] {
      end();
      for (int i = 0; i < 2000; ++i) {
        struct sigaction now {};
        sigaction(c.sig, nullptr, &now);
        if (now.sa_handler == start.sa_handler) break;
        std::this_thread::sleep_for(1ms);
      }
    });
    Context ctx = c.caught ? SignalContext(parent, {c.sig}) : parent;

    ExecCmd cmd(Context::Background(), "/bin/sh", {"-c", fmt::format("kill -{} $$; echo alive", c.sig)});
    auto out = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    auto r = cmd.Run();
    if (c.ignoredAtStart) {
      EXPECT_TRUE(r.ok()) << r.error().What();
      EXPECT_EQ(out->Contents(), "alive\n");
    } else {
      EXPECT_EQ(r.signal, c.sig);
      EXPECT_EQ(out->Contents(), "");
    }
    EXPECT_FALSE(ctx.Done());
  }
}

// The commands started while a clean-up runs are the clean-up's: they start
// outside the program's process group, so the terminal's next Ctrl-C
// reaches the program alone and ends them through the clean-up's context.
// Commands of ordinary work stay in the group; a daemon keeps its session.
TEST(ExecCmdTest, ACleanUpsCommandsStartOutsideTheProgramsGroup) {
  for (bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup ? "clean-up" : "ordinary work");
    std::optional<std::pair<Context, CancelFunc>> cu;
    if (cleanup) cu = CleanupContext(Context::Background(), 1min);
    Defer end([&] {
      if (!cu) return;
      cu->second();
      for (int i = 0; i < 2000 && CleanupRunning(); ++i) std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(CleanupRunning(), cleanup);
    ExecCmd cmd(cu ? cu->first : Context::Background(), "/bin/sh", {"-c", "ps -o pgid= -p $$; echo $$"});
    auto out = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    ASSERT_TRUE(cmd.Run().ok());
    std::istringstream in(out->Contents());
    pid_t pgid = 0, pid = 0;
    in >> pgid >> pid;
    if (cleanup) {
      EXPECT_EQ(pgid, pid) << out->Contents();
    } else {
      EXPECT_EQ(pgid, getpgrp()) << out->Contents();
    }
  }
  EXPECT_FALSE(CleanupRunning());
}

// A clean-up is one host's work among others that go on meanwhile: a
// command belongs to a clean-up by the context it runs under, not by a
// clean-up running somewhere in the program. Ordinary work started while
// another host's clean-up runs stays in the program's group (an SSH master
// that asks for a password there must read the terminal); what runs under
// the clean-up's context, or one derived from it, keeps out of it.
TEST(ExecCmdTest, ACommandIsTheCleanUpsByItsContext) {
  auto cu = CleanupContext(Context::Background(), 1min);
  Defer end([&] {
    cu.second();
    for (int i = 0; i < 2000 && CleanupRunning(); ++i) std::this_thread::sleep_for(1ms);
  });
  auto [work, stopWork] = WithCancel(Context::Background());
  Defer stop([f = stopWork] { f(); });
  auto [bounded, unbound] = WithTimeout(cu.first, 1min);
  Defer unbind([f = unbound] { f(); });
  struct Case {
    const char* name;
    Context ctx;
    bool ownGroup;
  };
  const Case cases[] = {
      {"the program's root context", Context::Background(), false},
      {"another host's work", work, false},
      {"work that outlives its caller", WithoutCancel(work), false},
      {"the clean-up's context", cu.first, true},
      {"bounded inside the clean-up", bounded, true},
      {"outliving a step of the clean-up", WithoutCancel(cu.first), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecCmd cmd(c.ctx, "/bin/sh", {"-c", "ps -o pgid= -p $$; echo $$"});
    auto out = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    ASSERT_TRUE(cmd.Run().ok());
    std::istringstream in(out->Contents());
    pid_t pgid = 0, pid = 0;
    in >> pgid >> pid;
    EXPECT_EQ(pgid, c.ownGroup ? pid : getpgrp()) << out->Contents();
  }
}

// A step whose end must be known (it makes something a clean-up removes)
// runs its command to the end though the interrupt ends the work around
// it; the work's own commands end with it.
TEST(ExecCmdTest, AWholeStepsCommandRunsOnPastTheInterrupt) {
  struct sigaction keptInt {}, keptTerm {}, keptHup {};
  ::sigaction(SIGINT, nullptr, &keptInt);
  ::sigaction(SIGTERM, nullptr, &keptTerm);
  ::sigaction(SIGHUP, nullptr, &keptHup);
  Defer restore([&] {
    ::sigaction(SIGINT, &keptInt, nullptr);
    ::sigaction(SIGTERM, &keptTerm, nullptr);
    ::sigaction(SIGHUP, &keptHup, nullptr);
  });
  char tmpl[] = "/tmp/rigkit-whole-step-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Defer removeDir([&] { std::filesystem::remove_all(dir); });
  struct Case {
    const char* name;
    bool whole;
  };
  for (const Case& c : {Case{"the work's own command", false}, Case{"a whole step's command", true}}) {
    SCOPED_TRACE(c.name);
    const std::string started = dir + "/started", release = dir + "/release";
    std::filesystem::remove(started);
    std::filesystem::remove(release);
    Context work = InterruptContext(Context::Background());
    std::optional<WholeStep> step;
    if (c.whole) step.emplace(work, 1min);
    // Held until released, so the interrupt lands while it runs.
    ExecCmd cmd(step ? step->Ctx() : work, "/bin/sh",
                {"-c", ": >\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done; echo done", "sh", started, release});
    auto out = std::make_shared<BufferWriter>();
    cmd.SetStdout(out);
    ASSERT_TRUE(cmd.Start().has_value());
    Defer released([&] { std::ofstream{release}; });
    for (int i = 0; i < 2000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(started));
    ::kill(::getpid(), SIGTERM);
    SettleCaughtSignals();
    EXPECT_TRUE(work.Done());
    std::ofstream{release};
    ExitResult r = cmd.Wait();
    EXPECT_EQ(r.ok(), c.whole) << (r.ok() ? "" : r.error().What());
    EXPECT_EQ(out->Contents(), c.whole ? "done\n" : "");
  }
}

TEST(ExecCmdTest, CredentialRunsAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExecCmd cmd(Context::Background(), "id", {"-u"});
  cmd.SetCredential(65534, 65534);
  auto out = std::make_shared<BufferWriter>();
  cmd.SetStdout(out);
  ASSERT_TRUE(cmd.Run().ok());
  EXPECT_EQ(out->Contents(), "65534\n");
}

TEST(ExecCmdTest, WriterFailureIsReportedAfterSuccessfulExit) {
  ExecCmd cmd(Context::Background(), "/bin/echo", {"x"});
  cmd.SetStdout(std::make_shared<FuncWriter>([](std::string_view) -> Status { return Fail(Error("disk full")); }));
  ExitResult r = cmd.Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error().What(), "error running command: `/bin/echo \"x\"`: disk full");
}

TEST(NewCommanderDeathTest, ChainWithoutTerminalStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Commander none = NewCommander({});
  EXPECT_DEATH(none(Context::Background(), "true", {}),
               "Commander must include middleware that defines the initial Cmd instance");
}

TEST(NewCommanderTest, FirstWrapperIsOutermost) {
  std::vector<std::string> order;
  auto tag = [&order](std::string name) -> CommanderMiddleware {
    return [&order, name](Commander next) -> Commander {
      return [&order, name, next](const Context& ctx, const std::string& p, const std::vector<std::string>& a) {
        order.push_back(name);
        return next(ctx, p, a);
      };
    };
  };
  Commander c = NewCommander({tag("outer"), tag("inner"), Execer});
  ASSERT_TRUE(c(Context::Background(), "true", {})->Run().ok());
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace rigkit::util::commander
