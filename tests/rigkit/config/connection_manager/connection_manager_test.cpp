#include "rigkit/config/connection_manager/connection_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/parts.h"
#include "support/fake_commander.h"

namespace rigkit::config::connection_manager {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

// A master that records its life and runs commands through the given runner.
struct MasterLog {
  std::vector<std::string> events;
  bool failStop = false;
  // Masters that test the host's shell in their own start, and what that
  // start gives (success when unset).
  bool testedByStart = false;
  std::function<Status(const std::string& socket)> start;
  // What the masters learnt of the login user (null: they learn nothing).
  Master::IdentityReader identity;
  // The question each master's session was given, and its answer (null:
  // they ask nothing).
  std::vector<std::vector<std::string>> questions;
  Master::AnswerReader answer;
};

class fakeMaster final : public Master {
 public:
  fakeMaster(MasterLog& log, std::string socket, util::commander::Commander runner)
      : log_(log), socket_(std::move(socket)), runner_(std::move(runner)) {}
  Status Start(const Context&) override {
    log_.events.push_back("start " + socket_);
    return log_.start ? log_.start(socket_) : Ok();
  }
  Status Stop(const Context& ctx) override {
    log_.events.push_back(std::string(ctx.Done() ? "stop-cancelled " : "stop ") + socket_);
    if (log_.failStop) return Fail(Error("stop failed"));
    return Ok();
  }
  const std::string& SocketPath() const override { return socket_; }
  util::commander::Commander Runner(const util::commander::Commander&) override { return runner_; }
  bool TestedByStart() const override { return log_.testedByStart; }
  IdentityReader Identity() override { return log_.identity; }
  AnswerReader Answer() override { return log_.answer; }

 private:
  MasterLog& log_;
  std::string socket_;
  util::commander::Commander runner_;
};

class ConnectionManagerTest : public ::testing::Test {
 protected:
  std::string password = "s3cret";
  FakeCommander remote{[this](const FakeCall& c) -> FakeReply {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    if (line == "echo ping") return {.out = "ping\n"};
    if (line == "id -u") return {.out = "1000\n"};
    if (line == "id -u -n") return {.out = "op\n"};
    if (line == "id -G") return {.out = "1000 27\n"};
    if (line == "sudo -n -k -l") return {.code = 1};
    if (line == "timeout --foreground 5 sudo -S -k -v") return {.code = c.stdin_text == password + "\n" ? 0 : 1};
    if (c.program == "which" || c.program == "test") return {.out = "/usr/bin/sudo\n"};
    return {.code = 1};
  }};
  MasterLog masters;
  std::vector<std::string> prompts;
  std::shared_ptr<io::Manager> io = io::NewManager(std::make_shared<io::StringReader>(""),
                                                   std::make_shared<io::BufferWriter>(),
                                                   std::make_shared<io::BufferWriter>());

  // By default the hosts have no dravinctl.
  std::shared_ptr<ConnectionManager> make(std::string ssh = "/usr/bin/ssh",
                                          decltype(Parts::DravinctlEnv) dravinctlEnv = nullptr) {
    Parts p;
    p.NewMaster = [this](const MasterSpec& spec) {
      masters.questions.push_back(spec.question);
      return std::make_unique<fakeMaster>(masters, spec.socketPath, remote.Runner());
    };
    p.NewConnection = [](auto&&...) { return nullptr; };
    p.DravinctlEnv = dravinctlEnv ? std::move(dravinctlEnv)
                                  : [](const Context&, const system::HostPtr& host, const util::commander::Commander&,
                                       const auto&, auto*) -> Result<DravinctlUser> {
      return Fail(NewErrDravinctlNotInstalled(host));
    };
    p.WithSudo = [](util::commander::Commander r, std::string) { return r; };
    return NewConnectionManagerWith(nullptr, remote.Runner(), io, ssh, "/sess", 10, p);
  }
  // A dravinctl whose `env` says `user`, its runs counted in `runs`.
  static decltype(Parts::DravinctlEnv) answering(int& runs, DravinctlUser user) {
    return [&runs, user](const Context&, const system::HostPtr&, const util::commander::Commander&, const auto&,
                         auto*) -> Result<DravinctlUser> {
      ++runs;
      return user;
    };
  }
  PromptFunc prompt(std::string answer) {
    return [this, answer](std::string_view text) -> Result<std::string> {
      prompts.emplace_back(text);
      return answer;
    };
  }
  system::HostPtr host(const std::string& name) { return system::NewRemoteHost(name, "", "", "", "", std::nullopt); }
};

TEST_F(ConnectionManagerTest, OneSudoPasswordForSeveralHosts) {
  auto cm = make();
  auto h1 = host("h1"), h2 = host("h2"), h3 = host("h3");
  for (auto& h : {h1, h2, h3}) ASSERT_TRUE(cm->Connect(Context::Background(), h));
  ASSERT_TRUE(cm->Connect(Context::Background(), h1));  // already connected: nothing new
  EXPECT_EQ(masters.events, (std::vector<std::string>{"start /sess/1.socket", "start /sess/2.socket",
                                                      "start /sess/3.socket"}));
  EXPECT_EQ(*cm->ControlPath(h2), "/sess/2.socket");

  for (auto& h : {h1, h2, h3}) ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::Root, prompt(password)));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("The target user op on host h1 does not have the privileges"), std::string::npos);
  EXPECT_NE(prompts[0].find("/rigkit-redir/sudo-prompt"), std::string::npos);
  EXPECT_TRUE(prompts[0].ends_with("sudo password for op@h1")) << prompts[0];

  // Level 0 only asks who the user is.
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h1, Privilege::None, prompt("")));
  EXPECT_EQ(prompts.size(), 1u);
}

// A master whose start tested the host's shell already: the manager runs no
// `echo ping` of its own. When that start saw the login work and the shell
// fail, the host fails as a failed test, nothing is recorded, and an
// interactive run does not try again (the operator has nothing to answer).
TEST_F(ConnectionManagerTest, AMasterThatTestsTheShellInItsStartNeedsNoTestCommand) {
  masters.testedByStart = true;
  io->SetInteractive(true);
  auto cm = make();
  auto h1 = host("h1"), h2 = host("h2");
  ASSERT_TRUE(cm->Connect(Context::Background(), h1));
  EXPECT_TRUE(remote.Calls().empty());
  EXPECT_EQ(*cm->ControlPath(h1), "/sess/1.socket");

  masters.start = [](const std::string&) -> Status {
    return Fail(Error("error running command: `ssh h2`: exit status 1").WithDetail(ShellTestFailed{}));
  };
  auto st = cm->Connect(Context::Background(), h2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "Error while testing SSH connection to host h2: error running command: `ssh h2`: exit status 1");
  EXPECT_EQ(cm->ControlPath(h2).error().What(), "no ControlMaster available for host h2");
  EXPECT_EQ(masters.events, (std::vector<std::string>{"start /sess/1.socket", "start /sess/2.socket"}));
  EXPECT_TRUE(remote.Calls().empty());
}

TEST_F(ConnectionManagerTest, RefusalsAreClean) {
  auto cm = make();
  auto h = host("h1");
  auto notConnected = cm->SetPrivilege(Context::Background(), h, Privilege::None, prompt(""));
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().What(), "no connection available for host h1");

  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  auto wrong = cm->SetPrivilege(Context::Background(), h, Privilege::Root, prompt("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "could not achieve desired privilege level");
  // The second prompt is the short one; a refused password was not kept.
  auto again = cm->SetPrivilege(Context::Background(), h, Privilege::Root, prompt(password));
  ASSERT_TRUE(again) << again.error().What();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1], "sudo password for op@h1");

  auto noInput = make();
  auto h2 = host("h2");
  ASSERT_TRUE(noInput->Connect(Context::Background(), h2));
  auto st = noInput->SetPrivilege(Context::Background(), h2, Privilege::Root,
                                  [this](std::string_view text) { return io->PromptPassword(text); });
  ASSERT_FALSE(st);

  auto noSSH = make("");
  auto c = noSSH->Connect(Context::Background(), host("x"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(),
            "could not find ssh client binary on $PATH.  Install an ssh client to connect to remote hosts");
  auto local = noSSH->ControlPath(system::NewLocalHost("m", "", "", "", ""));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().What(), "cannot get ControlMaster socket for local host m");
}

TEST_F(ConnectionManagerTest, DravinctlMissingFailsGroupAndUserLevelsOnly) {
  auto cm = make();
  auto h = host("h1");
  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  for (auto level : {Privilege::DravinctlGroup, Privilege::DravinctlUser}) {
    auto st = cm->SetPrivilege(Context::Background(), h, level, prompt(""));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "failed to find dravinctl on host h1:0");
    EXPECT_NE(st.error().As<ErrDravinctlNotInstalled>(), nullptr);
  }
}

// What the run learnt of a host holds until it changes: a level reached (or
// a lower one) is not checked again, the login user's id and dravinctl's
// user are asked once, and after a package tool run dravinctl is asked again.
TEST_F(ConnectionManagerTest, WhatARunLearntOfAHostIsNotAskedAgain) {
  int envRuns = 0;
  auto cm = make("/usr/bin/ssh", answering(envRuns, DravinctlUser{.UID = 1000, .GID = 1000, .User = "dravinctl"}));
  auto h = host("h1");
  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  auto ran = [&] {
    std::vector<std::string> lines;
    for (const auto& c : remote.Calls()) {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      if (line != "echo ping") lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt("")));
  EXPECT_EQ(ran(), (std::vector<std::string>{"id -u", "id -G"}));
  EXPECT_EQ(envRuns, 1);
  for (auto level : {Privilege::DravinctlGroup, Privilege::None}) {
    ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, level, prompt("")));
  }
  EXPECT_EQ(ran().size(), 2u);

  cm->ForgetDravinctl(h);
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlUser, prompt("")));
  EXPECT_EQ(ran().size(), 2u) << "the login user's id was asked again";
  EXPECT_EQ(envRuns, 2);
  EXPECT_TRUE(prompts.empty());

  // The API version cell: one per host and dravinctl path, emptied when
  // dravinctl may have been replaced.
  auto cell = cm->DravinctlAPIVersion(h, "/opt/a/dravinctl");
  ASSERT_TRUE(cell);
  cell->store(12);
  EXPECT_EQ(cm->DravinctlAPIVersion(h, "/opt/a/dravinctl"), cell);
  EXPECT_EQ(cm->DravinctlAPIVersion(h, "/opt/b/dravinctl")->load(), 0u);
  EXPECT_EQ(cm->DravinctlAPIVersion(host("h2"), "/opt/a/dravinctl")->load(), 0u);
  // So are the paths where dravinctl was found.
  auto tar = system::NewRemoteHost("h1", "", "", "/home/op/dravin", "", std::nullopt);
  ASSERT_NE(cm->DravinctlPaths(), nullptr);
  cm->DravinctlPaths()->Keep(*tar, {"/home/op/dravin/p/dravinctl", ""});
  cm->DravinctlPaths()->Keep(*host("h2"), {"/x/dravinctl", ""});
  cm->ForgetDravinctl(h);
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_FALSE(cm->DravinctlPaths()->Find(*tar));
  EXPECT_TRUE(cm->DravinctlPaths()->Find(*host("h2")));
}

// A master that learnt the login user's uid and groups while connecting
// spares the `id` commands: raising to dravinctl's group asks dravinctl's
// user only. A master that learnt nothing readable, or none at all, leaves
// them to ask as before.
TEST_F(ConnectionManagerTest, AMasterThatLearntTheLoginUserSparesTheIdCommands) {
  masters.testedByStart = true;
  struct Case {
    std::string name;
    Master::IdentityReader identity;
    std::vector<std::string> ran;
  };
  int reads = 0;
  auto says = [&reads](std::optional<ssh::LoginIdentity> id) -> Master::IdentityReader {
    return [&reads, id](const Context&) {
      ++reads;
      return id;
    };
  };
  const Case cases[] = {
      {"learnt", says(ssh::LoginIdentity{1000, {1000, 27}}), {}},
      {"said nothing readable", says(std::nullopt), {"id -u", "id -G"}},
      {"learns nothing", nullptr, {"id -u", "id -G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = remote.Calls().size();
    reads = 0;
    masters.identity = c.identity;
    int envRuns = 0;
    auto cm = make("/usr/bin/ssh", answering(envRuns, DravinctlUser{.UID = 1500, .GID = 27, .User = "dravinctl"}));
    auto h = host("h1");
    ASSERT_TRUE(cm->Connect(Context::Background(), h));
    ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt("")));
    EXPECT_EQ(envRuns, 1);
    cm->ForgetDravinctl(h);
    ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt("")));
    EXPECT_EQ(envRuns, 2);
    std::vector<std::string> ran;
    const auto calls = remote.Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& call = calls[i];
      std::string line = call.program;
      for (const auto& a : call.args) line += " " + a;
      ran.push_back(line);
    }
    // The group is read again from what the master said, not asked.
    auto want = c.ran;
    if (!want.empty()) want.push_back("id -G");
    EXPECT_EQ(ran, want);
    EXPECT_EQ(reads, c.identity ? 1 : 0) << "the master was asked more than once";
    EXPECT_TRUE(prompts.empty());
  }
}

// A master whose session asked dravinctl for its user while connecting
// spares the `dravinctl env` run, for the dravinctl the host registers. An
// answer that failed or that is not a record, no answer, and a host whose
// dravinctl is only found by reading the host (a tar install) ask as before;
// so does a host whose dravinctl a package tool replaced since.
TEST_F(ConnectionManagerTest, AMasterWhoseSessionAskedDravinctlSparesTheEnvCommand) {
  const std::string env = R"({"user": "dravinctl", "userInfo": {"uid": 1500, "gid": 27}})";
  auto package = system::NewRemoteHost("h1", "/opt/d/dravinctl", "/etc/d.hcl", "", "", std::nullopt);
  auto tar = system::NewRemoteHost("h1", "", "", "/home/op/dravin", "", std::nullopt);
  const std::vector<std::string> asked{"/opt/d/dravinctl", "--json", "--yes", "--config", "/etc/d.hcl", "env"};
  struct Case {
    std::string name;
    system::HostPtr host;
    std::optional<ssh::SessionAnswer> answer;
    std::vector<std::string> question;
    int envRuns;
  };
  const Case cases[] = {
      {"answered", package, ssh::SessionAnswer{0, env}, asked, 0},
      {"answered by a search-path dravinctl", host("h1"), ssh::SessionAnswer{0, env},
       {"dravinctl", "--json", "--yes", "env"}, 0},
      {"dravinctl failed", package, ssh::SessionAnswer{1, env}, asked, 1},
      {"not a record", package, ssh::SessionAnswer{0, "dravinctl: command not found"}, asked, 1},
      {"no answer", package, std::nullopt, asked, 1},
      {"a tar install", tar, ssh::SessionAnswer{0, env}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masters.questions.clear();
    masters.answer = [&c](const Context&) { return c.answer; };
    int envRuns = 0;
    auto cm = make("/usr/bin/ssh", answering(envRuns, DravinctlUser{.UID = 1500, .GID = 27, .User = "dravinctl"}));
    ASSERT_TRUE(cm->Connect(Context::Background(), c.host));
    EXPECT_EQ(masters.questions, std::vector<std::vector<std::string>>{c.question});
    ASSERT_TRUE(cm->SetPrivilege(Context::Background(), c.host, Privilege::DravinctlGroup, prompt("")));
    EXPECT_EQ(envRuns, c.envRuns);
    EXPECT_TRUE(prompts.empty()) << "the login user is in dravinctl's group";
    cm->ForgetDravinctl(c.host);
    ASSERT_TRUE(cm->SetPrivilege(Context::Background(), c.host, Privilege::DravinctlGroup, prompt("")));
    EXPECT_EQ(envRuns, c.envRuns + 1) << "the answer of the dravinctl replaced was used";
  }
}

// A host whose dravinctl is slow to answer the master's session: the level
// check waits for that answer only a share of its time, and asks dravinctl
// the usual way under what is left, rather than finding its time spent.
TEST_F(ConnectionManagerTest, ASessionAnswerThatNeverComesLeavesTheLevelCheckTimeToAsk) {
  masters.answer = [](const Context& ctx) -> std::optional<ssh::SessionAnswer> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.Token(), [] { return false; });
    return std::nullopt;
  };
  int envRuns = 0;
  bool envHadTime = false;
  auto cm = make("/usr/bin/ssh", [&](const Context& ctx, const system::HostPtr&, const util::commander::Commander&,
                                     const auto&, auto*) -> Result<DravinctlUser> {
    ++envRuns;
    envHadTime = !ctx.Done();
    if (ctx.Done()) return Fail(ctx.Err().error());
    return DravinctlUser{.UID = 1500, .GID = 27, .User = "dravinctl"};
  });
  auto h = system::NewRemoteHost("h1", "/opt/d/dravinctl", "/etc/d.hcl", "", "", std::nullopt);
  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  auto st = cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt(""));
  EXPECT_TRUE(st) << st.error().What();
  EXPECT_EQ(envRuns, 1);
  EXPECT_TRUE(envHadTime);
  EXPECT_TRUE(prompts.empty()) << "the login user is in dravinctl's group";
}

// Raised through sudo, commands run as another user: what the master learnt
// of the login user no longer answers, and `id` asks.
TEST_F(ConnectionManagerTest, AfterSudoTheIdCommandsAskAgain) {
  masters.identity = [](const Context&) { return std::optional(ssh::LoginIdentity{1000, {1000}}); };
  auto cm = make("/usr/bin/ssh", [&](const Context&, const system::HostPtr&, const util::commander::Commander&,
                                     const auto&, auto*) -> Result<DravinctlUser> {
    return DravinctlUser{.UID = 1500, .GID = 27, .User = "dravinctl"};
  });
  auto h = host("h1");
  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt(password)));
  ASSERT_EQ(prompts.size(), 1u) << "the login user is not in dravinctl's group";
  auto idRuns = [&] {
    int n = 0;
    for (const auto& call : remote.Calls()) n += call.program == "id" && call.args == std::vector<std::string>{"-u"};
    return n;
  };
  EXPECT_EQ(idRuns(), 0);
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::Root, prompt(password)));
  EXPECT_EQ(idRuns(), 1);
}

// A package tool may put a dravinctl of another owner in place: a level
// reached through dravinctl's group is checked again after it, while a host
// that runs through sudo keeps its level.
TEST_F(ConnectionManagerTest, AGroupLevelIsCheckedAgainAfterAPackageToolRan) {
  int envRuns = 0;
  std::uint32_t ownerGID = 1000;
  auto cm = make("/usr/bin/ssh", [&](const Context&, const system::HostPtr&, const util::commander::Commander&,
                                     const auto&, auto*) -> Result<DravinctlUser> {
    ++envRuns;
    return DravinctlUser{.UID = 1500, .GID = ownerGID, .User = "dravinctl"};
  });
  auto h = host("h1");
  ASSERT_TRUE(cm->Connect(Context::Background(), h));
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt(password)));
  EXPECT_EQ(envRuns, 1);
  EXPECT_TRUE(prompts.empty()) << "the login user is in dravinctl's group";

  ownerGID = 2000;  // the new package's dravinctl
  cm->ForgetDravinctl(h);
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt(password)));
  EXPECT_EQ(envRuns, 2) << "the level reached before was taken for granted";
  ASSERT_EQ(prompts.size(), 1u) << "the group no longer grants the level: sudo is needed";

  cm->ForgetDravinctl(h);
  ASSERT_TRUE(cm->SetPrivilege(Context::Background(), h, Privilege::DravinctlGroup, prompt(password)));
  EXPECT_EQ(envRuns, 2);
  EXPECT_EQ(prompts.size(), 1u);
}

TEST_F(ConnectionManagerTest, CloseAfterInterruptStopsEveryMaster) {
  auto cm = make();
  for (auto name : {"a", "b", "c"}) ASSERT_TRUE(cm->Connect(Context::Background(), host(name)));
  masters.events.clear();
  masters.failStop = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // the interrupt
  auto st = cm->Close(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(masters.events.size(), 3u) << "one failure stopped the others";
  for (const auto& e : masters.events) EXPECT_EQ(e.rfind("stop /sess/", 0), 0u) << e;
  EXPECT_TRUE(cm->Close(Context::Background())) << "masters are forgotten after Close";
}

}  // namespace
}  // namespace rigkit::config::connection_manager
