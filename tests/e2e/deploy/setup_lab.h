// The labs of the dravin-deploy tests. ManagementHostTest is a management
// host of the test's own (state file, configuration, temporary directory)
// that runs dravin-deploy; SetupLab adds the setup-cluster tests' hosts in
// network namespaces of their own (so none of them is a loopback name), each
// with a home of its own and dravinctl's user as its SSH user, a simulated
// world and a tar package that carries the simulator. The free pieces serve
// tests whose management host is laid out otherwise.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/deploy/expect_text.h"
#include "e2e/env/lab.h"
#include "release_service.h"
#include "rigkit/config/state_manager.h"
#include "support/dravinctl_world.h"
#include "support/program_home.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "support/test_certs.h"
#include "util/file_system.h"
#include "util/user_info.h"
#include "world.h"

namespace rigkit::e2e::deploy {

namespace fs = std::filesystem;

constexpr const char* kVersion = "7.0.15";
constexpr const char* kPassword = "secretpw";

// Where the programs keep the registry under testing::ProgramHomeEnv(root).
inline std::string StatePathUnder(const std::string& root) { return root + "/data/dravin-rigkit/rigkit-state.hcl"; }

// The registry in the state file at `path`.
inline system::HostList ReadRegistry(const std::string& path) {
  config::StateManager sm;
  sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), path, util::GetCurrentUserInfo());
  auto st = sm.Reload();
  EXPECT_TRUE(st) << st.error().What();
  return sm.Read();
}

// The simulated world as it stands (empty, and the test failed, when it
// cannot be read).
inline testing::sim::World ReadWorld(const testing::DravinctlWorld& world) {
  auto w = world.Read();
  EXPECT_TRUE(w) << w.error().What();
  return w ? *w : testing::sim::World{};
}

// A tar package dravin-server-`version` in `dir` that carries the simulator
// of `world`, which answers as `host` where nothing else names the host;
// "" (and the test failed) when it cannot be built.
inline std::string SimTarPackage(const std::string& dir, const std::string& version,
                                 const testing::DravinctlWorld& world, const std::string& host) {
  auto p = testing::BuildTarGz(
      dir, {.name = "dravin-server-" + version, .files = testing::SimDravinctlFiles(version, world.Dir(), host)});
  EXPECT_TRUE(p) << p.error().What();
  fs::permissions(dir, fs::perms(0755));
  return p ? *p : "";
}

// The release index of kVersion whose tar package is the one served at
// packages/pkg.tar.gz, with `checksum`.
inline std::string TarReleaseIndex(const std::string& checksum) {
  return std::string(R"({"version":")") + kVersion +
         R"(","commit":"0123456789abcdef","packages":{"dravin-server-tar":)"
         R"({"Path":"packages/pkg.tar.gz","Sha256Sum":")" +
         checksum + R"("}}})";
}

// A release stand-in serving `pkg` at packages/pkg.tar.gz; `env` becomes
// what points the programs at it. Null (and the test failed) when it
// cannot start.
inline std::unique_ptr<testing::ReleaseService> StartRelease(const std::string& pkg,
                                                            std::map<std::string, std::string>& env) {
  auto certs = testing::EnsureTestCerts();
  EXPECT_TRUE(certs) << certs.error().What();
  auto service = testing::ReleaseService::Start();
  EXPECT_TRUE(service) << service.error().What();
  if (!certs || !service) return nullptr;
  (*service)->SetFile("packages/pkg.tar.gz", pkg);
  env = {{"DRAVIN_RELEASE_URL", (*service)->BaseURL()}, {"SSL_CERT_FILE", certs->ca}};
  return std::move(*service);
}

// A management host under a fresh temporary root named after `name`: the
// programs' directories, a working and a package directory, and a
// configuration whose SSH user is root. Every run of dravin-deploy gets
// `extraEnv_` first, then the root's directories, then `fixedEnv`.
class ManagementHostTest : public ::testing::Test {
 protected:
  explicit ManagementHostTest(std::string name, std::map<std::string, std::string> fixedEnv = {})
      : name_(std::move(name)), fixedEnv_(std::move(fixedEnv)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + name_ + "XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    for (const char* d : {"/work", "/run", "/tmp", "/pkgs", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      fs::create_directories(root_ + d);
    }
    fs::permissions(root_, fs::perms(0755));
    std::ofstream(root_ + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = extraEnv_;
    auto home = testing::ProgramHomeEnv(root_);
    env.insert(home.begin(), home.end());
    env.insert(fixedEnv_.begin(), fixedEnv_.end());
    return env;
  }

  static std::string Program() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy"; }

  testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return testing::RunProcess(Program(), args, {.env = Env(), .input = input, .dir = root_ + "/work"});
  }

  std::string StatePath() const { return StatePathUnder(root_); }

  // Files in the programs' temporary directory (downloads go there).
  long TmpFiles() const { return std::distance(fs::directory_iterator(root_ + "/tmp"), {}); }

  std::string root_;
  std::map<std::string, std::string> extraEnv_;

 private:
  std::string name_;
  std::map<std::string, std::string> fixedEnv_;
};

class SetupLab : public ManagementHostTest {
 protected:
  SetupLab() : ManagementHostTest("rigkit_setup_cluster", {{"DRAVIN_PASSWORD", ""}}) {}

  void TearDown() override {
    release_.reset();
    hosts_.clear();
    ssh_.reset();
    world_.reset();
    ManagementHostTest::TearDown();
  }

  // n hosts in network namespaces, each with a home of its own (and, with
  // `view`, package tools of its own); the world knows each by its address
  // too. `nproc[i]`, where given, is the processor count host i answers.
  void StartHosts(int n, const std::vector<int>& nproc = {},
                  const std::optional<testing::PackageView>& view = std::nullopt) {
    auto ssh = testing::SshLab::Create();
    ASSERT_TRUE(ssh) << ssh.error().What();
    ssh_ = std::move(*ssh);
    auto world = testing::DravinctlWorld::Create();
    ASSERT_TRUE(world) << world.error().What();
    world_.emplace(std::move(*world));
    for (int i = 1; i <= n; ++i) {
      std::string name = "node" + std::to_string(i);
      auto h = ssh_->AddHost(
          {.name = name,
           .set_env = world_->SetEnvFor(name),
           .in_netns = true,
           .package_view = view,
           .own_home = true,
           .nproc = static_cast<size_t>(i) <= nproc.size() ? std::optional<int>(nproc[i - 1]) : std::nullopt});
      ASSERT_TRUE(h) << "hosts in network namespaces of their own: " << h.error().What();
      if (view) {
        // Sudo drops the environment that names the host; the simulator
        // then finds it in the view.
        const std::string marker = (*h)->ViewDir() + "/opt/dravinctl-sim.host";
        std::ofstream(marker) << world_->ConfigLine(name) << "\n";
        fs::permissions(marker, fs::perms(0644));
      }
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

  std::string TarPackage(const std::string& version = kVersion) {
    return SimTarPackage(root_ + "/pkgs", version, *world_, "node1");
  }

  // A deb package whose install script puts its dravinctl on the path.
  std::string DebPackage() {
    const std::string name = std::string("dravin-server") + kVersion;
    auto p = testing::BuildDeb(
        root_ + "/pkgs",
        {.name = name,
         .version = std::string(kVersion) + "-1",
         .files = testing::SimDravinctlFiles(kVersion, world_->Dir(), "node1"),
         .postInstall = "#!/bin/sh\nprintf '#!/bin/sh\\nexec /opt/" + name +
                        "/dravinctl \"$@\"\\n' > /usr/local/bin/dravinctl\nchmod 755 /usr/local/bin/dravinctl\n"});
    EXPECT_TRUE(p) << p.error().What();
    fs::permissions(root_ + "/pkgs", fs::perms(0755));
    return p ? *p : "";
  }

  // A release stand-in that serves `pkg` as release kVersion of the tar
  // format; the programs run afterwards use it.
  void ServeRelease(const std::string& pkg) {
    release_ = StartRelease(pkg, extraEnv_);
    ASSERT_TRUE(release_);
    auto sum = testing::RunLocal("/usr/bin/sha256sum", {pkg});
    ASSERT_TRUE(sum) << sum.error().What();
    release_->SetIndex("production", kVersion, TarReleaseIndex(sum->substr(0, 64)));
  }

  // How often the package was fetched from the release stand-in.
  int Downloads() const {
    int n = 0;
    for (const auto& p : release_ ? release_->Paths() : std::vector<std::string>{}) n += p.ends_with("pkg.tar.gz");
    return n;
  }

  // setup-cluster over the first four hosts: master, aggregator, two leaves.
  std::vector<std::string> FourHostArgs(const std::string& package) const {
    return {"setup-cluster",   "--master-host", Addr(0), "--aggregator-hosts",     Addr(1),
            "--leaf-hosts",    Addr(2) + "," + Addr(3), "--password",           kPassword,
            "--file-path",     package,         "--force-package-format", "tar"};
  }

  system::HostList Registry() const { return ReadRegistry(StatePath()); }

  testing::sim::World World() const { return ReadWorld(*world_); }

  size_t NodeCount() const {
    size_t n = 0;
    for (const auto& [name, h] : World().hosts) n += h.nodes.size();
    return n;
  }

  bool Installed(size_t i) const { return fs::exists(TarDirOn(i) + "/dravin-server-" + kVersion + "/dravinctl"); }

  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  std::vector<testing::SshHost*> hosts_;
  std::unique_ptr<testing::ReleaseService> release_;
};

}  // namespace rigkit::e2e::deploy
