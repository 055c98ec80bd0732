/*
 * Checks the argument lists built for ssh, both for the master connection and for the commands
 * that go through its socket, and how a remote command behaves as a Commander. The tables compare
 * whole argument lists, so order counts as much as content. The runner tests put a FakeCommander
 * under Execer and read back the calls it recorded, while the path option test asks the machine's
 * real ssh how it reads a path. Fixture tests share one semaphore between their runners and use
 * its free count to see when a session unit is taken and given back.
 */
#include "ssh/ssh_cmd.h"

#include <gtest/gtest.h>

#include "ssh/control_master.h"
#include "ssh/host_text.h"
#include "ssh/tty_writer.h"
#include "support/fake_commander.h"
#include "support/remote_words.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;
using util::commander::BufferWriter;
using util::commander::Commander;

using Args = std::vector<std::string>;

// A user, port or key that is not set adds no option at all, which leaves the choice to ssh. The
// "--" ends ssh's options, so the word after it can only be the host.
TEST(MasterArgsTest, Table) {
  struct Case {
    std::string name;
    SSHHostConfig config;
    bool interactive;
    Args want;
  };
  // The socket path here must be the one passed to MasterArgs below. The two ServerAlive options
  // work together: a probe after each 60 silent seconds and 5 unanswered ones allowed, so a dead
  // connection ends after about 300 seconds.
  const Args fixed = {"-oControlMaster=yes", "-oControlPath=/s/1.socket", "-N", "-oServerAliveInterval=60",
                      "-oServerAliveCountMax=5"};
  auto with = [&](Args extra) {
    Args a = fixed;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // BatchMode is written out in both modes: "yes" makes ssh fail where it would otherwise prompt,
  // "no" lets it ask. The double quotes around "/my keys/id" are part of the argument itself,
  // since it is ssh and not a shell that reads them.
  const Case cases[] = {
      {"bare", {.Host = "h1"}, false, with({"-oBatchMode=yes", "--", "h1"})},
      {"interactive", {.Host = "h1"}, true, with({"-oBatchMode=no", "--", "h1"})},
      {"user and port", {.User = "deploy", .Host = "10.0.0.5", .Port = 2222}, false,
       with({"-oBatchMode=yes", "-oUser=deploy", "-oPort=2222", "--", "10.0.0.5"})},
      {"key", {.Host = "h", .PrivateKeyPath = "/k/id"}, false, with({"-oBatchMode=yes", "-oIdentityFile=/k/id", "--", "h"})},
      {"key with blank", {.Host = "h", .PrivateKeyPath = "/my keys/id"}, false,
       with({"-oBatchMode=yes", "-oIdentityFile=\"/my keys/id\"", "--", "h"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ControlMaster::MasterArgs(c.config, "/s/1.socket", c.interactive);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

// ssh splits option values at blanks, takes quotes and backslashes as
// syntax and expands "%" tokens in ControlPath and IdentityFile: every path
// option of the master, of the commands and of scp is written so that ssh
// reads the path as it is.
TEST(PathOptionTest, SocketAndKeyPathsReachSshAsTheyAre) {
  struct Case {
    std::string path;
    std::string want;  // the -oControlPath argument
  };
  // Two rules combine here. A "%" is doubled, and a path with a blank, quote, backslash or "#"
  // goes into double quotes, in which only the double quote and the backslash get a backslash. So
  // "/run 50%/1.socket" needs both the quotes and "%%", while "/run/50%h/1.socket" needs only the
  // doubling.
  const Case cases[] = {
      {"/run/rigkit123/1.socket", "-oControlPath=/run/rigkit123/1.socket"},
      {"/run dir/1.socket", "-oControlPath=\"/run dir/1.socket\""},
      {"/run/50%h/1.socket", "-oControlPath=/run/50%%h/1.socket"},
      {"/run 50%/1.socket", "-oControlPath=\"/run 50%%/1.socket\""},
      {"/run/it's/1.socket", "-oControlPath=\"/run/it's/1.socket\""},
      {"/run/\"q\"\\b/1.socket", "-oControlPath=\"/run/\\\"q\\\"\\\\b/1.socket\""},
      {"/run/#1/1.socket", "-oControlPath=\"/run/#1/1.socket\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The same path is given as socket and as key, so one expected text checks both options.
    auto master = ControlMaster::MasterArgs({.Host = "h", .PrivateKeyPath = c.path}, c.path, false);
    ASSERT_TRUE(master.has_value()) << master.error().What();
    EXPECT_EQ((*master)[1], c.want);
    // The config has no user or port, so the list ends with the key option, "--" and the host,
    // which puts the key third from the end. Its value must equal the socket's once the option
    // name is cut off.
    EXPECT_EQ(master->at(master->size() - 3), "-oIdentityFile=" + c.want.substr(std::string("-oControlPath=").size()));
    EXPECT_EQ(CommandArgs("h", c.path)[3], c.want);
    // What the machine's ssh makes of it.
    auto seen = util::commander::RunCaptured(Context::Background(), util::commander::NewCommander({util::commander::Execer}),
                                             "ssh", {"-G", "-F", "/dev/null", c.want, "h"});
    ASSERT_TRUE(seen.result.ok()) << seen.stderr_text;
    // With -G ssh prints the settings it would use and does not connect; -F /dev/null keeps the
    // machine's own user settings out. The newlines on both sides of the searched text make the
    // whole line match, so a path that ssh cut short or read differently fails.
    EXPECT_NE(seen.stdout_text.find("\ncontrolpath " + c.path + "\n"), std::string::npos) << seen.stdout_text;
  }
  // ssh replaces "${NAME}" in these options by an environment variable and
  // has no escape for it: such a path is refused, not sent elsewhere.
  auto refused = ControlMaster::MasterArgs({.Host = "h"}, "/run/${HOME}/1.socket", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "invalid SSH control path \"/run/${HOME}/1.socket\": it must not contain \"${\"");
  refused = ControlMaster::MasterArgs({.Host = "h", .PrivateKeyPath = "/k/${X}"}, "/s", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "invalid SSH identity file \"/k/${X}\": it must not contain \"${\"");
}

// The first argument of CheckHostText is the word the message uses for the text. Refused text is
// shown escaped, so a line break or a control byte cannot break up the message. A line break
// counts as white space, not as a control character.
TEST(HostTextTest, RefusesOptionLikeAndControlTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"db1.example.com", ""},
      {"10.0.0.1", ""},
      {"::1", ""},
      {"", "invalid SSH host \"\": it is empty"},
      {"-oProxyCommand=touch /tmp/x", "invalid SSH host \"-oProxyCommand=touch /tmp/x\": it must not begin with \"-\""},
      {"a b", "invalid SSH host \"a b\": it must not contain white space"},
      {"a\nb", "invalid SSH host \"a\\nb\": it must not contain white space"},
      {"a\x01", "invalid SSH host \"a\\x01\": it must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = CheckHostText("host", c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  // The user goes through the same rules as the host, although it would be sent inside "-oUser=".
  auto master = ControlMaster::MasterArgs({.User = "-x", .Host = "h"}, "/s", false);
  ASSERT_FALSE(master.has_value());
  EXPECT_EQ(master.error().What(), "invalid SSH user \"-x\": it must not begin with \"-\"");
}

// An empty socket path drops the ControlPath option altogether. The -tt makes ssh ask for a
// terminal even when its own input is none, which is why remote output arrives with "\r\n" line
// ends.
TEST(CommandArgsTest, SocketIsOptionalAndHostComesLast) {
  EXPECT_EQ(CommandArgs("h", "/s/1.socket"), (Args{"-oBatchMode=yes", "-q", "-tt", "-oControlPath=/s/1.socket", "--", "h"}));
  EXPECT_EQ(CommandArgs("h", ""), (Args{"-oBatchMode=yes", "-q", "-tt", "--", "h"}));
}

// Every command names the master's user, port and key again, so that when
// the master refuses it a session (sshd's session limit, a master that has
// ended) the direct connection ssh then makes goes where the master went.
TEST(CommandArgsTest, NameTheMastersLoginSoAFallbackGoesWhereTheMasterWent) {
  struct Case {
    std::string name;
    SSHHostConfig config;
    Args want;
  };
  const Args fixed = {"-oBatchMode=yes", "-q", "-tt", "-oControlPath=/s/1.socket"};
  auto with = [&](Args extra) {
    Args a = fixed;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Case cases[] = {
      {"bare", {.Host = "h1"}, with({"--", "h1"})},
      {"user and port", {.User = "deploy", .Host = "10.0.0.5", .Port = 2201},
       with({"-oUser=deploy", "-oPort=2201", "--", "10.0.0.5"})},
      {"key with blank and percent", {.Host = "h", .PrivateKeyPath = "/my keys/50%id"},
       with({"-oIdentityFile=\"/my keys/50%%id\"", "--", "h"})},
      {"all", {.User = "u", .Host = "::1", .Port = 22, .PrivateKeyPath = "/k"},
       with({"-oUser=u", "-oPort=22", "-oIdentityFile=/k", "--", "::1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandArgs(c.config, "/s/1.socket"), c.want);
    // The runner's command line carries them, and the master's round trip
    // is such a command too.
    FakeCommander fake{[](const FakeCall&) { return FakeReply{}; }};
    // A new semaphore for each case, so a unit kept by one case cannot block the next.
    auto sem = std::make_shared<Semaphore>(1);
    // Execer is applied in steps: the login, ssh program, socket and semaphore give a wrapper, the
    // wrapper takes the commander that starts ssh locally, and the result takes a context, a
    // program and its words.
    ASSERT_TRUE(Execer(c.config, "/usr/bin/ssh", "/s/1.socket", sem)(fake.Runner())(Context::Background(), "true", {})
                    ->Run()
                    .ok());
    ASSERT_EQ(fake.Calls().size(), 1u);
    Args want = c.want;
    for (auto& w : testing::PlainRemoteWords({"'true'"})) want.push_back(w);
    EXPECT_EQ(fake.Calls()[0].args, want);
    // The round trip's command is one single argument after the host, built from the same empty
    // inputs as the list it is compared with.
    Args trip = c.want;
    trip.push_back(ControlMaster::RoundTripCommand({}, ""));
    EXPECT_EQ(ControlMaster::RoundTripArgs(c.config, "/s/1.socket", {}, ""), trip);
  }
  // A user that ssh would read as an option never reaches it.
  FakeCommander fake{[](const FakeCall&) { return FakeReply{}; }};
  auto sem = std::make_shared<Semaphore>(1);
  auto r = Execer({.User = "-oProxyCommand=sh", .Host = "h"}, "/usr/bin/ssh", "/s", sem)(fake.Runner())(
               Context::Background(), "true", {})
               ->Run();
  // The refusal comes out of Run, as code -1 with the error, since building the command has no way
  // to report it.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error().What(), "invalid SSH user \"-oProxyCommand=sh\": it must not begin with \"-\"");
  EXPECT_TRUE(fake.Calls().empty());
}

// Each test gets its own fixture, so the free count starts at 2. The fake fails to start one
// program path and answers any other with two lines ended as a terminal ends them.
struct SshFixture : ::testing::Test {
  FakeCommander fake{[](const FakeCall& c) {
    if (c.program == "/bin/false-ssh") return FakeReply{.start_error = "no such program"};
    return FakeReply{.out = "out\r\nline2\r\n"};
  }};
  std::shared_ptr<Semaphore> sem = std::make_shared<Semaphore>(2);
  Commander Runner(std::string ssh = "/usr/bin/ssh", std::string host = "h1") {
    return Execer({.Host = host}, ssh, "/s/1.socket", sem)(fake.Runner());
  }
};

// ssh joins the words after the host with blanks and the remote shell splits the line again, so
// quoting keeps the words apart. For a'b the quote is closed, an escaped quote added and the quote
// opened again; the empty word becomes '' because it would vanish otherwise.
TEST_F(SshFixture, EveryRemoteWordIsQuoted) {
  auto cmd = Runner()(Context::Background(), "dravinctl", {"a'b", "two words", "$HOME", ""});
  // Info shows the remote program and its words before quoting, not the ssh command line.
  auto info = cmd->Info();
  EXPECT_EQ(info.path, "dravinctl");
  EXPECT_EQ(info.args, (Args{"a'b", "two words", "$HOME", ""}));
  auto out = std::make_shared<BufferWriter>();
  cmd->SetStdout(out);
  ASSERT_TRUE(cmd->Run().ok());
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].program, "/usr/bin/ssh");
  Args want = {"-oBatchMode=yes", "-q", "-tt", "-oControlPath=/s/1.socket", "--", "h1"};
  for (auto& w : testing::PlainRemoteWords({"'dravinctl'", "'a'\\''b'", "'two words'", "'$HOME'", "''"})) {
    want.push_back(w);
  }
  EXPECT_EQ(fake.Calls()[0].args, want);
  // Output is handed on as it came.
  EXPECT_EQ(out->Contents(), "out\r\nline2\r\n");
  // Undoing the terminal's line ends is a separate step for the caller.
  EXPECT_EQ(TerminalText(out->Contents()), "out\nline2\n");
  EXPECT_EQ(sem->Free(), 2);
}

// Setting a variable is no error: the command still runs, but the local ssh process is given no
// extra environment.
TEST_F(SshFixture, SetEnvPassesNothing) {
  auto cmd = Runner()(Context::Background(), "env", {});
  cmd->SetEnv("SECRET", "x");
  ASSERT_TRUE(cmd->Run().ok());
  EXPECT_TRUE(fake.Calls()[0].env.empty());
}

// The test itself holds both units, so neither command can get one. Run waits until the 50 ms are
// over; Start then meets a context that has already ended and must fail with the same text.
TEST_F(SshFixture, WaitingForAUnitEndsWithTheContext) {
  ASSERT_TRUE(sem->TryAcquire(2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r = Runner()(ctx, "true", {})->Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error().What(), "failed to acquire semaphore: context deadline exceeded");
  auto cmd = Runner()(ctx, "true", {});
  auto pid = cmd->Start();
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().What(), "failed to acquire semaphore: context deadline exceeded");
  EXPECT_TRUE(fake.Calls().empty());
  sem->Release(2);
}

// A holder that lasts as long as the work under it (a lock held on the
// host) takes no unit, however its context was derived from the marked one,
// so the commands it waits for find the units free; a start that fails then
// gives back no unit it never took.
TEST_F(SshFixture, CommandsMarkedToTakeNoUnitRunWhenAllAreTaken) {
  const Context marked = WithoutSessionUnit(Context::Background());
  struct Case {
    const char* name;
    Context ctx;
  } cases[] = {
      {"marked", marked},
      {"derived with a cancel", WithCancel(marked).first},
      {"derived without cancel", WithCancel(WithoutCancel(marked)).first},
  };
  ASSERT_TRUE(sem->TryAcquire(2));
  // Gives the two units back however the body ends, also when an ASSERT returns early.
  struct GiveBack {
    Semaphore& s;
    ~GiveBack() { s.Release(2); }
  } giveBack{*sem};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ctx.TakesNoSessionUnit());
    // Nothing waits once no unit is taken; the deadline only keeps a
    // command that does wait from waiting for ever.
    const Context ctx = WithTimeout(c.ctx, std::chrono::seconds(2)).first;
    EXPECT_TRUE(Runner()(ctx, "true", {})->Run().ok());
    auto cmd = Runner()(ctx, "sh", {"-c", "read -r _"});
    ASSERT_TRUE(cmd->Start().has_value());
    // The count stays at 0 through start, wait and failed start. A command that gave back a unit
    // it had not taken would raise it to 1.
    EXPECT_EQ(sem->Free(), 0);
    EXPECT_TRUE(cmd->Wait().ok());
    EXPECT_EQ(sem->Free(), 0);
    EXPECT_FALSE(Runner("/bin/false-ssh")(ctx, "true", {})->Start().has_value());
    EXPECT_EQ(sem->Free(), 0);
  }
  // The mark has to be asked for: neither a plain context nor one detached from cancelling carries
  // it.
  EXPECT_FALSE(Context::Background().TakesNoSessionUnit());
  EXPECT_FALSE(WithoutCancel(Context::Background()).TakesNoSessionUnit());
}

// A failed start returns its unit at once, with no Wait. A started command keeps its unit until
// Wait, so the count goes 2, 1, 2.
TEST_F(SshFixture, StartFailureGivesTheUnitBack) {
  auto cmd = Runner("/bin/false-ssh")(Context::Background(), "true", {});
  ASSERT_FALSE(cmd->Start().has_value());
  EXPECT_EQ(sem->Free(), 2);
  auto started = Runner()(Context::Background(), "true", {});
  ASSERT_TRUE(started->Start().has_value());
  EXPECT_EQ(sem->Free(), 1);
  EXPECT_TRUE(started->Wait().ok());
  EXPECT_EQ(sem->Free(), 2);
}

TEST_F(SshFixture, OptionLikeHostIsRefusedBeforeAnythingRuns) {
  auto r = Runner("/usr/bin/ssh", "-oProxyCommand=sh")(Context::Background(), "true", {})->Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.error().What(), "invalid SSH host \"-oProxyCommand=sh\": it must not begin with \"-\"");
  EXPECT_TRUE(fake.Calls().empty());
}

// A terminal turns "\n" into "\r\n", so exactly one "\r" is taken from before each "\n":
// "dos\r\r\n" gives back "dos\r\n". A "\r" at the end of a write cannot be judged until the next
// byte comes, so Flush must follow the last write for "end\r" to come out whole.
TEST(TtyOutputWriterTest, RestoresTheProgramsBytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"a\r", "\nb"}, "a\nb"},
      {{"dos\r\r\n"}, "dos\r\n"},
      {{"bare\rcr"}, "bare\rcr"},
      {{"end\r"}, "end\r"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<BufferWriter>();
    TtyOutputWriter w(out);
    for (const auto& s : c.writes) ASSERT_TRUE(w.Write(s).has_value());
    ASSERT_TRUE(w.Flush().has_value());
    EXPECT_EQ(out->Contents(), c.want);
  }
}

// TryAcquire takes all the units asked for or none. Had the refused call kept the 2 free units,
// the release of 1 would not make the second call for 3 succeed.
TEST(SemaphoreTest, TakeAllOnlyWhenIdle) {
  Semaphore s(3);
  ASSERT_TRUE(s.Acquire(Context::Background()).has_value());
  EXPECT_FALSE(s.TryAcquire(3));
  s.Release();
  EXPECT_TRUE(s.TryAcquire(3));
  EXPECT_EQ(s.Free(), 0);
}

}  // namespace
}  // namespace rigkit::ssh
