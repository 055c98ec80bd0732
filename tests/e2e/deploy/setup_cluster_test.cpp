// dravin-deploy setup-cluster as an operator runs it: hosts in network
// namespaces of their own (so none of them is a loopback name), each with a
// home of its own, a tar package carrying the simulator, and the rollback
// of each failing step.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/env/lab.h"
#include "rigkit/config/state_manager.h"
#include "support/dravinctl_world.h"
#include "support/offline_resolver.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "support/text_match.h"
#include "util/file_system.h"
#include "util/user_info.h"
#include "world.h"

namespace rigkit::e2e::deploy {
namespace {

namespace fs = std::filesystem;
using testing::Has;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(Has(text, part)) << "unexpected: " << (part) << "\nin:\n" << (text)

constexpr const char* kVersion = "7.0.15";
constexpr const char* kPassword = "secretpw";

class SetupCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rigkit_setup_clusterXXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"/work", "/run", "/tmp", "/pkgs", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      fs::create_directories(root_ + d);
    }
    fs::permissions(root_, fs::perms(0755));
    std::ofstream(root_ + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  }
  void TearDown() override {
    hosts_.clear();
    ssh_.reset();
    world_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // n hosts in network namespaces, each with a home of its own; the world
  // knows each by its address too.
  void StartHosts(int n) {
    auto ssh = testing::SshLab::Create();
    ASSERT_TRUE(ssh) << ssh.error().What();
    ssh_ = std::move(*ssh);
    auto world = testing::DravinctlWorld::Create();
    ASSERT_TRUE(world) << world.error().What();
    world_.emplace(std::move(*world));
    for (int i = 1; i <= n; ++i) {
      std::string name = "node" + std::to_string(i);
      auto h = ssh_->AddHost(
          {.name = name, .set_env = world_->SetEnvFor(name), .in_netns = true, .own_home = true});
      ASSERT_TRUE(h) << "hosts in network namespaces of their own: " << h.error().What();
      ASSERT_TRUE(world_->AddHost(name, {(*h)->Address()}));
      hosts_.push_back(*h);
    }
    // The SSH user is dravinctl's user on every host, as on a tar install
    // of its own: the dravinctl levels need no sudo.
    auto users = testing::EnsureSudoUsers();
    ASSERT_TRUE(users) << users.error().What();
    ASSERT_TRUE(world_->Update([&](testing::sim::World& w) -> Status {
      for (auto& [name, host] : w.hosts) {
        host.env.user = users->login.name;
        host.env.uid = users->login.uid;
        host.env.gid = users->login.gid;
      }
      return Ok();
    }));
    ssh_->PrependBinDirToPath();
  }

  const std::string& Addr(size_t i) const { return hosts_.at(i)->Address(); }
  std::string Login() const { return ssh_->LoginUser(); }
  // Where host i keeps its tar installs, as the management host sees it.
  std::string TarDirOn(size_t i) const { return hosts_.at(i)->HomeOf(Login()) + "/dravin"; }
  // Its home as the host itself sees it.
  std::string HomeSeen() const {
    auto users = testing::EnsureSudoUsers();
    EXPECT_TRUE(users);
    return users ? users->login.home : "";
  }

  std::string TarPackage() {
    auto p = testing::BuildTarGz(root_ + "/pkgs", {.name = std::string("dravin-server-") + kVersion,
                                                    .files = testing::SimDravinctlFiles(kVersion, world_->Dir(),
                                                                                        "node1")});
    EXPECT_TRUE(p) << p.error().What();
    fs::permissions(root_ + "/pkgs", fs::perms(0755));
    return p ? *p : "";
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = extraEnv_;
    env.insert({{"HOME", root_},
                {"XDG_CONFIG_HOME", root_ + "/config"},
                {"XDG_DATA_HOME", root_ + "/data"},
                {"XDG_CACHE_HOME", root_ + "/cache"},
                {"XDG_RUNTIME_DIR", root_ + "/run"},
                {"TMPDIR", root_ + "/tmp"},
                {"DRAVIN_PASSWORD", ""}});
    return env;
  }

  static std::string Program() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy"; }

  testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return testing::RunProcess(Program(), args, {.env = Env(), .input = input, .dir = root_ + "/work"});
  }

  // setup-cluster over the first four hosts: master, aggregator, two leaves.
  std::vector<std::string> FourHostArgs(const std::string& package) const {
    return {"setup-cluster",   "--master-host", Addr(0), "--aggregator-hosts",     Addr(1),
            "--leaf-hosts",    Addr(2) + "," + Addr(3), "--password",           kPassword,
            "--file-path",     package,         "--force-package-format", "tar"};
  }

  std::string StatePath() const { return root_ + "/data/dravin-rigkit/rigkit-state.hcl"; }

  system::HostList Registry() const {
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), StatePath(), util::GetCurrentUserInfo());
    auto st = sm.Reload();
    EXPECT_TRUE(st) << st.error().What();
    return sm.Read();
  }

  testing::sim::World World() const {
    auto w = world_->Read();
    EXPECT_TRUE(w) << w.error().What();
    return w ? *w : testing::sim::World{};
  }

  size_t NodeCount() const {
    size_t n = 0;
    for (const auto& [name, h] : World().hosts) n += h.nodes.size();
    return n;
  }

  bool Installed(size_t i) const { return fs::exists(TarDirOn(i) + "/dravin-server-" + kVersion + "/dravinctl"); }

  std::string root_;
  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  std::vector<testing::SshHost*> hosts_;
  std::map<std::string, std::string> extraEnv_;
};

// Lines in this order, each found after the one before.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << l << "\nin:\n" << text;
    at = found + l.size();
  }
}

TEST_F(SetupCluster, BuildsTheClusterOnFourHosts) {
  StartHosts(4);
  const std::string pkg = TarPackage();

  // The plan, declined: the hosts come out of the registry again.
  auto declined = Run(FourHostArgs(pkg), "n\n");
  EXPECT_EQ(declined.code, 2) << declined.out << declined.err;
  ExpectInOrder(declined.out, {"dravin-deploy will perform the following actions:",
                               std::string("Install dravin-server ") + kVersion + " on hosts", Addr(0), Addr(1),
                               Addr(2), Addr(3), "Deploy a master aggregator on " + Addr(0) + ":3306",
                               "Enable high availability mode", "Deploy a child aggregator on " + Addr(1) + ":3306",
                               "Deploy leaf nodes on", Addr(2) + ":3306", Addr(3) + ":3306",
                               "Set Dravin root password on all nodes", "Starting rollback", "Unregistering hosts",
                               "✓ Unregistered hosts", "✓ Rollback succeeded", "Changes aborted"});
  EXPECT_LACKS(declined.out + declined.err, kPassword);
  EXPECT_TRUE(Registry().empty());

  auto r = Run([&] {
    auto a = FourHostArgs(pkg);
    a.push_back("--yes");
    return a;
  }());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ExpectInOrder(r.out, {"✓ Registered hosts", "Installing Dravin on all hosts...", "✓ Created master node",
                        "✓ Bootstrapped master aggregator", "✓ Enabled high availability mode",
                        "✓ Created aggregator nodes", "✓ Added aggregators nodes to cluster", "✓ Created leaf nodes",
                        "✓ Added leaf nodes to cluster", "\n\nTo view your cluster, run 'dravin-admin list-nodes'\n"});
  for (size_t i = 0; i < 4; ++i) EXPECT_HAS(r.out, "Installed dravin-server");

  auto registry = Registry();
  ASSERT_EQ(registry.size(), 4U);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(Addr(i));
    EXPECT_EQ(registry[i]->Hostname(), Addr(i));
    ASSERT_TRUE(registry[i]->GetCredentials());
    EXPECT_EQ(registry[i]->GetCredentials()->Port, 0);
    EXPECT_EQ(registry[i]->TarInstallDir(), HomeSeen() + "/dravin");
    EXPECT_TRUE(Installed(i)) << "each host installs into its own home";
  }

  auto w = World();
  std::map<std::string, std::string> roles;  // address -> role
  for (const auto& m : w.cluster.members) roles[m.host] = m.role;
  EXPECT_EQ(roles[Addr(0)], "Master");
  EXPECT_EQ(roles[Addr(1)], "Aggregator");
  EXPECT_EQ(roles[Addr(2)], "Leaf");
  EXPECT_EQ(roles[Addr(3)], "Leaf");
  EXPECT_EQ(w.cluster.redundancy, 2);
  for (size_t i = 0; i < 4; ++i) {
    const auto& nodes = w.hosts["node" + std::to_string(i + 1)].nodes;
    ASSERT_EQ(nodes.size(), 1U);
    auto pw = world_->NodePassword("node" + std::to_string(i + 1), nodes[0].dravinId);
    ASSERT_TRUE(pw) << pw.error().What();
    EXPECT_EQ(*pw, kPassword);
  }
  // High availability before the child aggregator exists.
  auto calls = world_->Calls();
  ASSERT_TRUE(calls);
  int64_t ha = -1;
  int64_t aggCreated = -1;
  for (const auto& c : *calls) {
    const std::string line = testing::SubcommandLine(c);
    if (line.find("update-config") == 0 && Has(line, "redundancy_level")) ha = c.seq;
    if (c.subcommand == "create-node" && c.host == "node2") aggCreated = c.seq;
    EXPECT_LACKS(line, kPassword);
  }
  EXPECT_GT(ha, 0);
  EXPECT_GT(aggCreated, ha);
}

}  // namespace
}  // namespace rigkit::e2e::deploy
