// Many loopback hosts reached in one run: connected at once through the
// snapshot's first listing, one master each, every master stopped at the
// end; a host that is down reported in its own words; and an interactive
// run on a scripted terminal where sudo asks for its password once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/env/lab.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "support/pty.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::connection_manager::ConnectionManager;
using config::connection_manager::Privilege;

// The SSH masters the run started, how many of them have ended, and what
// the other commands of the run ran on their hosts.
struct MasterCount {
  std::atomic<int> started{0}, ended{0};
  std::mutex mu;
  std::vector<std::string> remote;  // the words after "-- <host>", one line each

  std::vector<std::string> Remote() {
    std::lock_guard lock(mu);
    return remote;
  }

  util::commander::CommanderMiddleware Middleware() {
    return [this](util::commander::Commander next) -> util::commander::Commander {
      return [this, next](const Context& ctx, const std::string& p, const std::vector<std::string>& a) {
        util::commander::CmdPtr cmd = next(ctx, p, a);
        if (std::find(a.begin(), a.end(), "-oControlMaster=yes") == a.end()) {
          auto dash = std::find(a.begin(), a.end(), "--");
          std::string line;
          for (auto w = dash == a.end() ? a.begin() : dash + 2; w < a.end(); ++w) {
            line += (line.empty() ? "" : " ") + *w;
          }
          std::lock_guard lock(mu);
          remote.push_back(line);
          return cmd;
        }
        return util::commander::CmdPtr(std::make_unique<Counted>(std::move(cmd), this));
      };
    };
  }
  struct Counted : util::commander::ForwardingCmd {
    Counted(util::commander::CmdPtr inner, MasterCount* count) : ForwardingCmd(std::move(inner)), count_(count) {}
    Result<util::commander::Pid> Start() override {
      auto pid = ForwardingCmd::Start();
      if (pid) ++count_->started;
      return pid;
    }
    util::commander::ExitResult Wait() override {
      auto r = ForwardingCmd::Wait();
      ++count_->ended;
      return r;
    }
    MasterCount* count_;
  };
};

std::set<std::string> Sockets(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".socket") out.insert(e.path().filename());
  }
  return out;
}

class FanoutE2E : public ::testing::Test {
 protected:
  void Make(int n) {
    auto lab = Lab::Create(n);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
    char tmpl[] = "/tmp/rigkit_fanout_e2eXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& cm : managers_) (void)cm->Close(Context::Background());
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One run of a program: its session directory, manager and snapshot.
  std::shared_ptr<cluster::Snapshot> Run(const std::shared_ptr<io::Manager>& io, const system::HostList& hosts,
                                         std::string* session) {
    *session = dir_ + "/session" + std::to_string(managers_.size());
    fs::create_directory(*session);
    auto cm = config::connection_manager::NewConnectionManager(
        fs_, util::commander::NewCommander({masters_.Middleware(), util::commander::Execer}), io,
        lab_->Ssh().SshPath(), *session, 10);
    managers_.push_back(cm);
    return cluster::LoadSnapshotFromDisk(*fs_, dir_ + "/rigkit-cache.hcl", io, cm, hosts,
                                         static_cast<int>(hosts.size()));
  }

  // Every host logs in as the test's login user, which is dravinctl's
  // user there, and holds one node.
  system::HostList LoginHosts() {
    system::HostList hosts;
    for (size_t i = 0; i < lab_->SshHosts().size(); ++i) {
      EXPECT_TRUE(lab_->SetDravinctlUser(i, lab_->Users().login));
      auto id = lab_->World().AddNode(lab_->SshHosts()[i]->Name(), {.role = "Leaf", .port = 3306});
      EXPECT_TRUE(id) << id.error().What();
      hosts.push_back(lab_->Host(i, lab_->Users().login.name));
    }
    return hosts;
  }

  std::shared_ptr<io::Manager> QuietIo(bool interactive) {
    auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                             std::make_shared<io::BufferWriter>());
    io->SetInteractive(interactive);
    return io;
  }

  std::unique_ptr<Lab> lab_;
  std::string dir_;
  std::shared_ptr<util::OsFileSystem> fs_ = std::make_shared<util::OsFileSystem>();
  std::vector<std::shared_ptr<ConnectionManager>> managers_;
  MasterCount masters_;
};

TEST_F(FanoutE2E, SixteenHostsConnectColdWithOneMasterEachAndAllStop) {
  Make(16);
  auto hosts = LoginHosts();
  std::string session;
  auto snap = Run(QuietIo(false), hosts, &session);
  auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(nodes.size(), 16u);
  // One socket per host, numbered from 1: no host needed a second start.
  std::set<std::string> want;
  for (int i = 1; i <= 16; ++i) want.insert(std::to_string(i) + ".socket");
  EXPECT_EQ(Sockets(session), want);
  EXPECT_EQ(masters_.started.load(), 16);
  EXPECT_EQ(masters_.ended.load(), 0);

  ASSERT_TRUE(managers_.back()->Close(Context::Background()));
  EXPECT_EQ(masters_.started.load(), 16);
  EXPECT_EQ(masters_.ended.load(), 16);
  EXPECT_EQ(ProcessesMentioning(session), std::vector<std::string>{});
}

// Connecting a host starts its master and one round trip over it: that
// first command answers the connection's test, says who the login user is
// and which groups it has, and what dravinctl says of its own user. Raising
// a host to dravinctl's group then runs no command of its own; once a
// package tool may have replaced dravinctl, it asks dravinctl again.
TEST_F(FanoutE2E, ConnectingHostsStartsTheirMastersOnly) {
  Make(4);
  auto hosts = LoginHosts();
  std::string session;
  (void)Run(QuietIo(false), hosts, &session);
  auto& cm = managers_.back();
  for (const auto& h : hosts) ASSERT_TRUE(cm->Connect(Context::Background(), h));
  EXPECT_EQ(masters_.started.load(), 4);
  const std::vector<std::string> roundTrips = masters_.Remote();
  ASSERT_EQ(roundTrips.size(), 4u);
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_TRUE(roundTrips[i].starts_with("echo ping; echo rigkit-id; id -u; id -G; echo rigkit-id-end; "))
        << roundTrips[i];
    EXPECT_NE(roundTrips[i].find(hosts[i]->DravinctlConfigPath()), std::string::npos) << roundTrips[i];
  }

  auto raised = cm->SetPrivilege(Context::Background(), hosts[0], Privilege::DravinctlGroup,
                                 [](std::string_view) -> Result<std::string> { return Fail(Error("no prompt")); });
  ASSERT_TRUE(raised) << raised.error().What();
  EXPECT_EQ(masters_.Remote(), roundTrips);

  cm->ForgetDravinctl(hosts[0]);
  raised = cm->SetPrivilege(Context::Background(), hosts[0], Privilege::DravinctlGroup,
                            [](std::string_view) -> Result<std::string> { return Fail(Error("no prompt")); });
  ASSERT_TRUE(raised) << raised.error().What();
  const std::string env =
      fmt::format("{} --json --yes --config {} env", hosts[0]->DravinctlPath(), hosts[0]->DravinctlConfigPath());
  std::vector<std::string> withEnv = roundTrips;
  withEnv.push_back(env);
  EXPECT_EQ(masters_.Remote(), withEnv);
  ASSERT_TRUE(cm->Close(Context::Background()));
  EXPECT_EQ(masters_.ended.load(), 4);
  EXPECT_EQ(ProcessesMentioning(session), std::vector<std::string>{});
}

// The down host fails with the master's own start error, in the same words
// whether the run may ask the operator (a second, interactive start) or not.
TEST_F(FanoutE2E, OneHostDownOfSixteenIsNamedAndTheOthersConnect) {
  Make(16);
  auto hosts = LoginHosts();
  testing::SshHost* down = lab_->SshHosts()[6];
  ASSERT_TRUE(down->Stop());
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive run" : "non-interactive run");
    std::string session;
    auto snap = Run(QuietIo(interactive), hosts, &session);
    auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
    EXPECT_EQ(nodes.size(), 15u);
    ASSERT_FALSE(st);
    const std::string text = st.error().What();
    EXPECT_TRUE(text.starts_with("failed to list nodes on host " + down->Name() +
                                 ": SSH Master process failed to start:\nError: "))
        << text;
    EXPECT_NE(text.find(fmt::format("port {}: Connection refused", down->Port())), std::string::npos) << text;
    EXPECT_EQ(text.find("failed to list nodes on host", 1), std::string::npos) << "more than one host failed";
    for (const auto& n : nodes) EXPECT_NE(n.Host->Hostname(), down->Name());
    ASSERT_TRUE(managers_.back()->Close(Context::Background()));
    EXPECT_EQ(ProcessesMentioning(session), std::vector<std::string>{});
  }
}

// Five hosts listed at once in an interactive run; on two of them the login
// user needs sudo with a password (the same one). The operator is asked
// once, on the terminal, and the second host takes the typed password.
TEST_F(FanoutE2E, InteractiveRunAsksForTheSudoPasswordOnce) {
  Make(5);
  const auto& u = lab_->Users();
  system::HostList hosts;
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(lab_->SetDravinctlUser(i, u.login));
    ASSERT_TRUE(lab_->World().AddNode(lab_->SshHosts()[i]->Name(), {.role = "Leaf", .port = 3306}));
    bool needsPassword = i == 1 || i == 3;
    hosts.push_back(lab_->Host(i, needsPassword ? u.with_password.name : u.login.name));
  }
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  auto io = io::NewManager(std::make_shared<io::FdReader>(pty.Slave()), std::make_shared<io::FdWriter>(pty.Slave()),
                           std::make_shared<io::BufferWriter>());
  std::string session;
  auto snap = Run(io, hosts, &session);

  std::pair<std::vector<cluster::Node>, Status> listed{{}, Ok()};
  std::jthread run([&] { listed = snap->ListNodesAllHosts(Context::Background()); });
  (void)pty.ReadUntil("sudo password for ");
  (void)pty.ReadUntil(": ");
  // An operator types once the question is there; the echo goes off just
  // after it is shown.
  for (int i = 0; i < 1000 && (pty.Settings().c_lflag & ECHO) != 0; ++i) std::this_thread::sleep_for(10ms);
  pty.Type(u.password + "\n");
  run.join();
  (void)pty.Drain();
  const std::string shown = pty.Seen();
  EXPECT_NE(shown.find("does not have the privileges to perform this action."), std::string::npos) << shown;

  ASSERT_TRUE(listed.second) << listed.second.error().What();
  EXPECT_EQ(listed.first.size(), 5u);
  size_t asked = 0;
  for (size_t at = shown.find("sudo password for "); at != std::string::npos;
       at = shown.find("sudo password for ", at + 1)) {
    ++asked;
  }
  EXPECT_EQ(asked, 1u) << shown;
  EXPECT_EQ(shown.find(u.password), std::string::npos) << "the password was echoed";
  // Both password hosts run their commands through sudo now.
  for (size_t i : {1u, 3u}) {
    auto conn = managers_.back()->Connection(hosts[i]);
    ASSERT_TRUE(conn) << conn.error().What();
    auto r = util::commander::RunCaptured(Context::Background(), (*conn)->Commander(), "id", {"-u"});
    ASSERT_TRUE(r.result.ok()) << r.result.error().What();
    EXPECT_EQ(r.stdout_text, "0\n") << hosts[i]->Hostname();
  }
}

}  // namespace
}  // namespace rigkit::e2e::env
