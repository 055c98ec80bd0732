// dravin-deploy upgrade over three loopback tar hosts holding a
// high-availability cluster on 7.0.15: the package comes from a file or
// from the release stand-in, the plan is confirmed on standard input as an
// operator types, and the nodes come back on the package's version because
// the new package's own dravinctl starts them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/upgrade_steps/rig.h"
#include "release_service.h"
#include "support/server_packages.h"
#include "support/subprocess.h"
#include "support/test_certs.h"
#include "support/text_match.h"

namespace rigkit::upgrade_steps {
namespace {

namespace fs = std::filesystem;
namespace sim = rigkit::testing::sim;
using plans::Outcome;
using plans::Rig;
using testing::Has;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

const std::string kDeploy = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy";

// Enough answers for every question of an online upgrade and its fall-back.
const std::string kYesToAll = [] {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "y\n";
  return s;
}();

class PackageUpgradeE2E : public ::testing::Test {
 public:
  void SetUp() override {
    auto rig = Rig::Create(3, 10, Rig::Hosts::Tar);
    ASSERT_TRUE(rig) << rig.error().What();
    rig_ = std::move(*rig);
    fs::create_directories(rig_->Root() + "/pkgs");
    fs::permissions(rig_->Root() + "/pkgs", fs::perms(0755));
    old_ = Package("7.0.15");
    new_ = Package("7.0.16");
    Outcome o = Deploy({"install", "--all", "--file-path", old_, "--yes"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
      w.version = "7.0.15";
      return Ok();
    }));
    rig_->HighAvailabilityCluster();
  }

  std::string Package(const std::string& version) {
    auto p = testing::BuildTarGz(rig_->Root() + "/pkgs",
                                 {.name = "dravin-server-" + version,
                                  .files = testing::SimDravinctlFiles(version, rig_->World().Dir(), "host1")});
    EXPECT_TRUE(p) << p.error().What();
    return p.value_or("");
  }

  Outcome Deploy(const std::vector<std::string>& args, const std::string& input = "") {
    return rig_->RunProgram(kDeploy, args, input, extraEnv_);
  }

  // The release stand-in serving the 7.0.16 package under the tag 7.0.16
  // with its true checksum.
  std::unique_ptr<testing::ReleaseService> ServeNewRelease() {
    auto certs = testing::EnsureTestCerts();
    EXPECT_TRUE(certs) << certs.error().What();
    auto service = testing::ReleaseService::Start();
    EXPECT_TRUE(service) << service.error().What();
    if (!certs || !service) return nullptr;
    auto sum = testing::RunLocal("/usr/bin/sha256sum", {new_});
    EXPECT_TRUE(sum) << sum.error().What();
    if (!sum) return nullptr;
    (*service)->SetFile("packages/new.tar.gz", new_);
    (*service)->SetIndex("production", "7.0.16",
                         R"({"version":"7.0.16","commit":"0123456789abcdef","packages":{"dravin-server-tar":)"
                         R"({"Path":"packages/new.tar.gz","Sha256Sum":")" +
                             sum->substr(0, 64) + R"("}}})");
    extraEnv_ = {{"DRAVIN_RELEASE_URL", (*service)->BaseURL()}, {"SSL_CERT_FILE", certs->ca}};
    return std::move(*service);
  }

  // Every node's version as the world holds it.
  std::set<std::string> NodeVersions() {
    std::set<std::string> out;
    for (const auto& [name, host] : rig_->Read().hosts) {
      for (const sim::Node& n : host.nodes) out.insert(n.version);
    }
    return out;
  }

  size_t TmpFiles() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(rig_->TmpDir()), {}));
  }

  size_t CallsOf(const std::string& subcommand) { return rig_->CallsOf(subcommand); }

  std::unique_ptr<Rig> rig_;
  std::string old_, new_;
  std::map<std::string, std::string> extraEnv_;
};

// The operator refuses the plan, then accepts it: the whole cluster restarts
// on 7.0.16. The login user has no sudo rule, so the run also shows that a
// tar package raises no host to root.
TEST_F(PackageUpgradeE2E, AnOfflineUpgradeFromAFile) {
  Outcome o = Deploy({"upgrade", "--file-path", new_}, "n\n");
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_HAS(o.out, "Rigkit is about to perform an offline upgrade, from Dravin 7.0.15 to Dravin 7.0.16, composed of "
                    "the following actions:");
  EXPECT_HAS(o.out, "Changes aborted");
  EXPECT_EQ(CallsOf("stop-node"), 0u);
  EXPECT_FALSE(fs::exists(rig_->Root() + "/tar/host1/dravin-server-7.0.16"));

  o = Deploy({"upgrade", "--file-path", new_, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const char* h : {"host1", "host2", "host3"}) {
    EXPECT_HAS(o.out, std::string("✓ Installed dravin-server-7.0.16 on host ") + h + " (");
  }
  EXPECT_HAS(o.out, "Successfully installed on 3 hosts");
  EXPECT_TRUE(o.out.ends_with("Operation completed successfully\n")) << o.out;
  EXPECT_EQ(NodeVersions(), std::set<std::string>{"7.0.16"});
  EXPECT_TRUE(fs::exists(new_)) << "the operator's own file is kept";

  // The cluster runs the file's version now.
  o = Deploy({"upgrade", "--file-path", new_, "--yes"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_HAS(o.err, "Cannot install Dravin 7.0.16: the cluster is already running this version");
}

// host2 holds 7.0.16 unpacked but runs 7.0.15: its install makes 7.0.16
// current instead of passing it over, so its nodes restart on 7.0.16 like
// every other host's.
TEST_F(PackageUpgradeE2E, AHostWithTheTargetUnpackedButNotInUse) {
  Outcome o = Deploy({"install", "--host", "host2", "--file-path", new_, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  {
    // Truncated in place, so the file keeps its owner.
    std::ofstream db(rig_->Root() + "/tar/host2/packages.hcl", std::ios::trunc);
    db << "version = 1\n\npackage {\n  path    = \"dravin-server-7.0.15\"\n  current = true\n}\n\n"
          "package {\n  path = \"dravin-server-7.0.16\"\n}\n";
  }
  o = Deploy({"upgrade", "--file-path", new_, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const char* h : {"host1", "host2", "host3"}) {
    EXPECT_HAS(o.out, std::string("✓ Installed dravin-server-7.0.16 on host ") + h + " (");
  }
  EXPECT_FALSE(Has(o.out, "Found existing package")) << o.out;
  EXPECT_HAS(o.out, "Successfully installed on 3 hosts");
  EXPECT_EQ(NodeVersions(), std::set<std::string>{"7.0.16"});
}

// An online upgrade from the release stand-in, every question answered on
// standard input: the download is confirmed first, the file is gone
// afterwards, and once every host runs the release it is refused before
// any question.
TEST_F(PackageUpgradeE2E, AnOnlineUpgradeFromTheReleaseService) {
  auto service = ServeNewRelease();
  ASSERT_TRUE(service);
  Outcome o = Deploy({"upgrade", "--online", "--version", "7.0.16"}, kYesToAll);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_HAS(o.out, "Rigkit will perform the following actions:\n  · Download dravin-server 7.0.16\n\n");
  EXPECT_HAS(o.out, "✓ Downloaded dravin-server production:7.0.16\n");
  EXPECT_HAS(o.out, "Rigkit is about to perform an online upgrade, from Dravin 7.0.15 to Dravin 7.0.16.");
  EXPECT_LT(o.out.find("Download dravin-server 7.0.16"), o.out.find("about to perform an online upgrade")) << o.out;
  EXPECT_HAS(o.out, "✓ Cluster online and all databases recovered");
  EXPECT_TRUE(o.out.ends_with("Operation completed successfully\n")) << o.out;
  EXPECT_EQ(NodeVersions(), std::set<std::string>{"7.0.16"});
  EXPECT_EQ(TmpFiles(), 0u);

  const int requests = service->Requests();
  o = Deploy({"upgrade", "--online", "--version", "7.0.16"}, kYesToAll);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_HAS(o.err, "The selected version is already installed on all hosts");
  EXPECT_FALSE(Has(o.out, "Would you like to continue?")) << o.out;
  EXPECT_EQ(service->Requests(), requests + 1) << "only the index is read";
}

// A failing detach of group 2 after the online plan installed the release:
// the recovery plan's install step finds the package on every host, the
// whole cluster restarts on 7.0.16, and the downloaded file goes at the end.
TEST_F(PackageUpgradeE2E, AFailedOnlineUpgradeFallsBackWithTheSamePackage) {
  auto service = ServeNewRelease();
  ASSERT_TRUE(service);
  Outcome o = Deploy({"upgrade", "--online", "--version", "7.0.16", "--wrench", "fail-detach-2"}, kYesToAll);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_HAS(o.out, "Online upgrade failed, but we will try to proceed with an offline upgrade");
  const size_t fallBack = o.out.find("Online upgrade failed");
  for (const char* h : {"host1", "host2", "host3"}) {
    const std::string found = std::string("✓ Found existing package dravin-server-7.0.16 on host ") + h + " (";
    EXPECT_NE(o.out.find(found, fallBack), std::string::npos) << found << "\n" << o.out;
  }
  EXPECT_HAS(o.out, "After failed online upgrade, the offline upgrade was successful");
  EXPECT_EQ(NodeVersions(), std::set<std::string>{"7.0.16"});
  EXPECT_EQ(TmpFiles(), 0u);
}

// An offline upgrade from the release whose install fails on one host:
// the plan stops with that host's failure, no node restarts, and the
// downloaded file is gone all the same.
TEST_F(PackageUpgradeE2E, AFailedInstallStillRemovesTheDownload) {
  auto service = ServeNewRelease();
  ASSERT_TRUE(service);
  // host2's install directory is not the login user's to write.
  ASSERT_EQ(::chown((rig_->Root() + "/tar/host2").c_str(), 0, 0), 0);
  Outcome o = Deploy({"upgrade", "--version", "7.0.16", "--yes"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_HAS(o.out, "✘ Failed to install dravin-server-7.0.16 on host host2 (");
  EXPECT_HAS(o.err, "Upgrade failed. The cluster might be in an unhealthy state. The last error was");
  EXPECT_EQ(CallsOf("stop-node"), 0u);
  EXPECT_EQ(TmpFiles(), 0u);
}

// Refusals of the command itself: no master anywhere, and JSON without
// --yes, which cannot confirm and leaves the cluster alone.
TEST_F(PackageUpgradeE2E, RefusalsChangeNothing) {
  Outcome o = Deploy({"upgrade", "--file-path", new_, "--json"});
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_EQ(o.out.find("✓"), std::string::npos) << o.out;
  EXPECT_EQ(CallsOf("stop-node"), 0u);

  ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
    for (auto& [name, host] : w.hosts) host.nodes.clear();
    w.cluster.members.clear();
    return Ok();
  }));
  o = Deploy({"upgrade", "--file-path", new_, "--yes"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_HAS(o.err, "refusing to upgrade a cluster with no master aggregator, make sure that a master aggregator "
                    "exists in this cluster and it shows up in 'dravin-admin list-nodes' before continuing");
  EXPECT_FALSE(fs::exists(rig_->Root() + "/tar/host1/dravin-server-7.0.16"));
}

// Debian hosts: the package tool runs as root through sudo on each host's
// own view of the tools; the new package's dravinctl, put on the search
// path by its install script, restarts the whole cluster on 7.0.16.
TEST(DebUpgradeE2E, AnOfflineUpgradeFromADebFileThroughSudo) {
  auto made = Rig::Create(3, 10, Rig::Hosts::Deb);
  ASSERT_TRUE(made) << made.error().What();
  Rig& rig = **made;
  const std::string dir = rig.Root() + "/pkgs";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  auto deb = [&](const std::string& version) {
    const std::string name = "dravin-server" + version;
    auto p = testing::BuildDeb(
        dir, {.name = name,
              .version = version + "-1",
              .files = testing::SimDravinctlFiles(version, rig.World().Dir(), "host1"),
              .postInstall = "#!/bin/sh\nprintf '#!/bin/sh\\nexec /opt/" + name +
                             "/dravinctl \"$@\"\\n' > /usr/local/bin/dravinctl\nchmod 755 /usr/local/bin/dravinctl\n"});
    EXPECT_TRUE(p) << p.error().What();
    return p.value_or("");
  };
  const std::string old = deb("7.0.15"), fresh = deb("7.0.16");
  Outcome o = rig.RunProgram(kDeploy, {"install", "--all", "--file-path", old, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_TRUE(rig.World().Update([](sim::World& w) -> Status {
    w.version = "7.0.15";
    return Ok();
  }));
  rig.HighAvailabilityCluster();

  o = rig.RunProgram(kDeploy, {"upgrade", "--file-path", fresh, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_HAS(o.out, "Rigkit is about to perform an offline upgrade, from Dravin 7.0.15 to Dravin 7.0.16");
  for (size_t i = 0; i < 3; ++i) {
    const std::string h = "host" + std::to_string(i + 1);
    EXPECT_HAS(o.out, "✓ Installed dravin-server7.0.16 on host " + h + " (");
    EXPECT_TRUE(fs::exists(rig.Lab().SshHosts()[i]->ViewDir() + "/opt/dravin-server7.0.16/dravinctl")) << h;
  }
  std::set<std::string> versions;
  for (const auto& [name, host] : rig.Read().hosts) {
    for (const sim::Node& n : host.nodes) versions.insert(n.version);
  }
  EXPECT_EQ(versions, std::set<std::string>{"7.0.16"});
}

}  // namespace
}  // namespace rigkit::upgrade_steps
