// The connection manager over real control masters to loopback sshd hosts,
// raising privilege with real sudo rules, dravinctl played by the simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "e2e/env/lab.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::env {
namespace {

using config::connection_manager::ConnectionManager;
using config::connection_manager::Privilege;
using config::connection_manager::PromptFunc;

class ConnectionManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = Lab::Create(3);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
    char tmpl[] = "/tmp/rigkit_cm_e2eXXXXXX";
    sessionDir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& cm : managers_) (void)cm->Close(Context::Background());
    std::filesystem::remove_all(sessionDir_);
  }

  // One per run of a program: its own session directory for its sockets.
  std::shared_ptr<ConnectionManager> Manager() {
    std::string dir = sessionDir_ + "/" + std::to_string(managers_.size());
    std::filesystem::create_directory(dir);
    auto cm = config::connection_manager::NewConnectionManager(
        std::make_shared<util::OsFileSystem>(), util::commander::NewCommander({util::commander::Execer}), io_,
        lab_->Ssh().SshPath(), dir, 10);
    managers_.push_back(cm);
    return cm;
  }

  // Answers every prompt with `answer` and records the prompt texts.
  PromptFunc Prompt(std::string answer) {
    return [this, answer](std::string_view text) -> Result<std::string> {
      std::lock_guard lock(mu_);
      prompts_.emplace_back(text);
      return answer;
    };
  }

  // `id -u` through a connection taken now: what its commands run as.
  std::string UidOn(ConnectionManager& cm, const system::HostPtr& host) {
    auto conn = cm.Connection(host);
    if (!conn) return "ERR " + conn.error().What();
    auto r = util::commander::RunCaptured(Context::Background(), (*conn)->Commander(), "id", {"-u"});
    if (!r.result.ok()) return "ERR " + r.result.error().What() + " " + r.stderr_text;
    return r.stdout_text;
  }

  std::string Uid(const testing::SudoUser& u) const { return std::to_string(u.uid) + "\n"; }

  std::unique_ptr<Lab> lab_;
  std::string sessionDir_;
  std::shared_ptr<io::Manager> io_ = io::NewManager(std::make_shared<io::StringReader>(""),
                                                    std::make_shared<io::BufferWriter>(),
                                                    std::make_shared<io::BufferWriter>());
  std::vector<std::shared_ptr<ConnectionManager>> managers_;
  std::mutex mu_;
  std::vector<std::string> prompts_;
};

// Each level on a host whose dravinctl runs as rigkit-login: its own login
// needs no sudo up to level 2; others raise through sudo, with or without a
// password; a login without a sudo rule is refused.
TEST_F(ConnectionManagerE2E, EveryLevelWithAndWithoutSudo) {
  const auto& u = lab_->Users();
  ASSERT_TRUE(lab_->SetDravinctlUser(0, u.login));
  struct Case {
    std::string name;
    const testing::SudoUser* login;
    Privilege level;
    std::string answer;  // the operator's answer to a password prompt
    std::string uidAfter;  // "" for a refusal
    size_t prompts;
    std::string error;
  } cases[] = {
      {"none", &u.login, Privilege::None, "", Uid(u.login), 0, ""},
      {"own group", &u.login, Privilege::DravinctlGroup, "", Uid(u.login), 0, ""},
      {"own user", &u.login, Privilege::DravinctlUser, "", Uid(u.login), 0, ""},
      {"other user, sudo without password", &u.without_password, Privilege::DravinctlUser, "", "0\n", 0, ""},
      {"root, sudo without password", &u.without_password, Privilege::Root, "", "0\n", 0, ""},
      {"other group, sudo with password", &u.with_password, Privilege::DravinctlGroup, u.password, "0\n", 1, ""},
      {"root, sudo with password", &u.with_password, Privilege::Root, u.password, "0\n", 1, ""},
      {"root, wrong password", &u.with_password, Privilege::Root, "not-the-password", "", 1,
       "could not achieve desired privilege level"},
      {"root, no sudo rule", &u.login, Privilege::Root, u.password, "", 1,
       "could not achieve desired privilege level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.clear();
    auto cm = Manager();
    auto host = lab_->Host(0, c.login->name);
    ASSERT_TRUE(cm->Connect(Context::Background(), host)) << lab_->SshHosts()[0]->Log();
    Status st = cm->SetPrivilege(Context::Background(), host, c.level, Prompt(c.answer));
    EXPECT_EQ(prompts_.size(), c.prompts);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(UidOn(*cm, host), c.uidAfter);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().What().starts_with(c.error + ": ")) << st.error().What();
      // Nothing was stored: commands still run as the login user.
      EXPECT_EQ(UidOn(*cm, host), Uid(*c.login));
    }
  }
}

// Three hosts sharing one sudo password, raised from parallel tasks as the
// executor does: the operator is asked once, with the long prompt, and the
// other hosts take the stored password.
TEST_F(ConnectionManagerE2E, ASudoPasswordIsAskedOnceAndReused) {
  const auto& u = lab_->Users();
  auto cm = Manager();
  std::vector<system::HostPtr> hosts;
  for (size_t i = 0; i < 3; ++i) hosts.push_back(lab_->Host(i, u.with_password.name));
  std::vector<Status> results(3);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < 3; ++i) {
      tasks.emplace_back([&, i] {
        results[i] = cm->Connect(Context::Background(), hosts[i]);
        if (results[i]) results[i] = cm->SetPrivilege(Context::Background(), hosts[i], Privilege::Root, Prompt(u.password));
      });
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().What();
    EXPECT_EQ(UidOn(*cm, hosts[i]), "0\n");
  }
  ASSERT_EQ(prompts_.size(), 1u) << fmt::format("{}", fmt::join(prompts_, "\n---\n"));
  // The hosts are raised in no fixed order; whichever came first was asked.
  const std::string& p = prompts_[0];
  ASSERT_TRUE(p.starts_with("The target user rigkit-sudo-pw on host host")) << p;
  const std::string first = p.substr(39, 5);
  EXPECT_EQ(p, "The target user rigkit-sudo-pw on host " + first +
                   " does not have the privileges to perform this action.\n"
                   "Please enter your password to proceed with sudo.  (For details, see "
                   "https://docs.dravin.example/rigkit-redir/sudo-prompt).\n"
                   "sudo password for rigkit-sudo-pw@" + first);

  // A refused answer stores nothing; the next prompt of the run is short.
  auto other = Manager();
  auto h = lab_->Host(0, u.with_password.name);
  ASSERT_TRUE(other->Connect(Context::Background(), h));
  prompts_.clear();
  ASSERT_FALSE(other->SetPrivilege(Context::Background(), h, Privilege::Root, Prompt("wrong")));
  ASSERT_TRUE(other->SetPrivilege(Context::Background(), h, Privilege::Root, Prompt(u.password)));
  ASSERT_EQ(prompts_.size(), 2u) << fmt::format("{}", fmt::join(prompts_, "\n---\n"));
  EXPECT_EQ(prompts_[1], "sudo password for rigkit-sudo-pw@host1");
  EXPECT_EQ(UidOn(*other, h), "0\n");
}

// A host where the login works but the shell refuses every command fails
// its connect as a failed test of the connection, in the manager's words;
// nothing is kept for it and none of its ssh processes is left running.
TEST_F(ConnectionManagerE2E, AHostWhoseShellFailsFailsTheConnectionTest) {
  auto broken = lab_->Ssh().AddHost(
      {.name = "broken", .force_command = "echo 'This account is currently not available.'; exit 1"});
  ASSERT_TRUE(broken) << broken.error().What();
  auto h = system::NewRemoteHost("broken", testing::DravinctlSimPath(), "", "", "",
                                 system::Credentials{.Port = (*broken)->Port(),
                                                     .Username = lab_->Users().login.name,
                                                     .Host = (*broken)->Address(),
                                                     .IdentityFile = lab_->Ssh().IdentityFile()});
  auto cm = Manager();
  auto st = cm->Connect(Context::Background(), h);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  EXPECT_TRUE(text.starts_with("Error while testing SSH connection to host broken: error running command: `")) << text;
  EXPECT_TRUE(text.ends_with("`: exit status 1")) << text;
  EXPECT_EQ(cm->ControlPath(h).error().What(), "no ControlMaster available for host broken");
  EXPECT_EQ(cm->Connection(h).error().What(), "no connection available for host broken");
  EXPECT_EQ(ProcessesMentioning(sessionDir_), std::vector<std::string>{});
}

TEST_F(ConnectionManagerE2E, HostWithoutDravinctlAndUnconnectedHost) {
  const auto& u = lab_->Users();
  auto cm = Manager();
  auto missing = lab_->Host(1, u.without_password.name, "/nonexistent/dravinctl");
  auto never = lab_->Host(2, u.login.name);
  auto st = cm->SetPrivilege(Context::Background(), never, Privilege::None, Prompt(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no connection available for host host3");

  ASSERT_TRUE(cm->Connect(Context::Background(), missing));
  for (Privilege level : {Privilege::DravinctlGroup, Privilege::DravinctlUser}) {
    st = cm->SetPrivilege(Context::Background(), missing, level, Prompt(""));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("failed to find dravinctl on host " + missing->ID()), std::string::npos)
        << st.error().What();
  }
  EXPECT_TRUE(cm->SetPrivilege(Context::Background(), missing, Privilege::None, Prompt("")));
  EXPECT_TRUE(cm->SetPrivilege(Context::Background(), missing, Privilege::Root, Prompt("")));
  EXPECT_TRUE(prompts_.empty());

  // Every master is stopped by Close: its socket is gone.
  auto socket = cm->ControlPath(missing);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(std::filesystem::exists(*socket));
  ASSERT_TRUE(cm->Close(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(*socket));
}

}  // namespace
}  // namespace rigkit::e2e::env
