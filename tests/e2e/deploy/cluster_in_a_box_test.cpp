// dravin-deploy cluster-in-a-box as an operator runs it on this machine: as
// an unprivileged test user whose home is a fresh directory of this test
// alone (bound over the account's home in a mount namespace of the run), a
// tar package carrying the simulator, which plays the local host.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/deploy/expect_text.h"
#include "e2e/deploy/setup_lab.h"
#include "e2e/env/lab.h"
#include "support/dravinctl_world.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::deploy {
namespace {

namespace fs = std::filesystem;
using testing::Has;

// Runs the real binary, then compares three accounts of the result: the printed output, the
// registry file and the simulated world that its node commands act on. SetUp lays out a tree owned
// by the test user, creates a world with one host, and builds the package from that world, so the
// world must come first. Each test calls Run and then looks at the outcome through Registry, World
// and Installed. The failure test runs several cases on one fixture, so a case that leaves a host
// or a node behind clears it before the next begins.
constexpr const char* kHost = "local";

class ClusterInABox : public ::testing::Test {
 protected:
  // A failed assertion here ends SetUp and skips the test body, but TearDown still runs, so it has
  // to cope with a world_ that was never set.
  void SetUp() override {
    auto users = testing::EnsureSudoUsers();
    ASSERT_TRUE(users) << "the test users (need root, sudo and useradd): " << users.error().What();
    user_ = users->login;
    char tmpl[] = "/tmp/rigkit_ciabXXXXXX";
    root_ = ::mkdtemp(tmpl);
    // mkdtemp makes the directory with mode 0700 for the calling user. Without this the
    // unprivileged user could not reach its own home below it.
    fs::permissions(root_, fs::perms(0755));
    for (const char* d : {"/home", "/run", "/tmp", "/pkgs", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      fs::create_directories(root_ + d);
      ASSERT_EQ(::chown((root_ + d).c_str(), user_.uid, user_.gid), 0);
    }
    auto world = testing::DravinctlWorld::Create();
    ASSERT_TRUE(world) << world.error().What();
    world_.emplace(std::move(*world));
    ASSERT_TRUE(world_->AddHost(kHost, {"127.0.0.1"}));
    // The simulated host gets the same name, uid and gid that Run switches to, so both sides
    // describe one account.
    ASSERT_TRUE(world_->Update([this](testing::sim::World& w) -> Status {
      auto& env = w.hosts[kHost].env;
      env.user = user_.name;
      env.uid = user_.uid;
      env.gid = user_.gid;
      return Ok();
    }));
    package_ = SimTarPackage(root_ + "/pkgs", kVersion, *world_, kHost);
    ASSERT_FALSE(package_.empty());
  }
  void TearDown() override {
    world_.reset();
    // With an error_code a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);  // the fresh home, its ~/dravin included
  }

  // Runs dravin-deploy as the test user, its home the fresh directory.
  testing::ProcessResult Run(std::vector<std::string> args, std::optional<std::string> password = std::nullopt) {
    // The home is the account's own, which the run binds the fresh one over.
    auto env = testing::ProgramHomeEnv(root_);
    // Inside the mount namespace this path and root_/home are the same directory. The program
    // therefore records paths under the account's home, while the test finds the same files under
    // root_/home.
    env["HOME"] = user_.home;
    env["USER"] = user_.name;
    env["DRAVIN_PASSWORD"] = "";
    // Each entry is split at its first equals sign, so A=b=c gives the key A and the value b=c.
    for (const auto& kv : world_->EnvFor(kHost)) {
      auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set after the world's variables, so the caller's password wins over whatever they hold.
    if (password) env["DRAVIN_PASSWORD"] = *password;
    // The word ciab fills $0, so $1 is the fresh home and $2 the account's home; after the shift,
    // "$@" is the program with its arguments. The mount needs privileges and so comes before
    // setpriv drops them. Private propagation keeps the mount out of the rest of the machine, and
    // exec hands the program's exit code back unchanged.
    std::vector<std::string> all = {
        "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" \"$2\" && shift 2 && exec /usr/bin/setpriv --reuid=\"$U\" --regid=\"$G\" --init-groups "
        "\"$@\"",
        "ciab", root_ + "/home", user_.home, std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy"};
    all.insert(all.end(), args.begin(), args.end());
    env["U"] = std::to_string(user_.uid);
    env["G"] = std::to_string(user_.gid);
    return testing::RunProcess("/usr/bin/unshare", all, {.env = env, .dir = root_ + "/tmp"});
  }

  std::vector<std::string> TarArgs() const {
    return {"cluster-in-a-box", "--file-path", package_, "--force-package-format", "tar", "--yes"};
  }

  std::string StatePath() const { return StatePathUnder(root_); }
  // The registry, owned by the test user as its own runs leave it.
  void WriteState(const system::HostList& hosts) {
    ASSERT_TRUE(env::WriteRegistry(StatePath(), hosts));
    // The test process writes the registry under its own user, so the files are handed over
    // afterwards. A failed assertion leaves only this helper, and the calling test goes on.
    for (const auto& e : fs::directory_iterator(root_ + "/data/dravin-rigkit")) {
      ASSERT_EQ(::chown(e.path().c_str(), user_.uid, user_.gid), 0);
    }
  }
  // A missing state file counts as an empty registry, so this also works before anything was
  // registered.
  system::HostList Registry() const {
    if (!fs::exists(StatePath())) return {};
    return ReadRegistry(StatePath());
  }
  testing::sim::World World() const { return ReadWorld(*world_); }
  // Looks from outside the mount namespace, hence through root_ and not through the account's
  // home.
  bool Installed() const { return fs::exists(root_ + "/home/dravin/dravin-server-" + std::string(kVersion)); }

  testing::SudoUser user_;
  std::string root_;
  std::string package_;
  std::optional<testing::DravinctlWorld> world_;
};

TEST_F(ClusterInABox, BuildsAMasterAndALeafOnThisMachine) {
  auto nproc = testing::RunLocal("nproc", {"--all"});
  ASSERT_TRUE(nproc) << nproc.error().What();
  // Cuts the line end, so "8\n" becomes "8" and can be compared as text with the cluster variable.
  const std::string cores = nproc->substr(0, nproc->find('\n'));

  auto r = Run(TarArgs(), "boxpw");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"dravin-deploy will perform the following actions:",
                        std::string("Install dravin-server ") + kVersion + " locally",
                        "Deploy a master aggregator on port 3306", "Deploy a leaf node on port 3307",
                        "Installing Dravin locally...", std::string("✓ Installed Dravin ") + kVersion + " locally",
                        "✓ Deployed master aggregator on port 3306", "✓ Deployed leaf node on port 3307",
                        "✓ Set default_partitions_per_leaf = " + cores,
                        "\n\nTo view your cluster, run 'dravin-admin list-nodes'\n"});
  EXPECT_LACKS(r.out + r.err, "boxpw");

  auto registry = Registry();
  ASSERT_EQ(registry.size(), 1U);
  EXPECT_EQ(registry[0]->Hostname(), "127.0.0.1");
  EXPECT_TRUE(registry[0]->IsLocal());
  EXPECT_EQ(registry[0]->TarInstallDir(), user_.home + "/dravin");
  EXPECT_TRUE(Installed());

  auto w = World();
  // Looking up a port without a member gives an empty role, so a missing node fails the comparison
  // below.
  std::map<int64_t, std::string> roles;
  for (const auto& m : w.cluster.members) {
    EXPECT_EQ(m.host, "127.0.0.1");
    roles[m.port] = m.role;
  }
  EXPECT_EQ(roles[3306], "Master");
  EXPECT_EQ(roles[3307], "Leaf");
  EXPECT_EQ(w.cluster.variables["default_partitions_per_leaf"], cores);
  const auto& nodes = w.hosts[kHost].nodes;
  // The count comes first because the loop would pass on an empty list.
  ASSERT_EQ(nodes.size(), 2U);
  for (const auto& n : nodes) {
    auto pw = world_->NodePassword(kHost, n.dravinId);
    ASSERT_TRUE(pw) << pw.error().What();
    EXPECT_EQ(*pw, "boxpw");
  }
}

TEST_F(ClusterInABox, WithoutDravinPasswordTheNodesGetTheEmptyOneAndJsonPrintsNothing) {
  auto args = TarArgs();
  args.push_back("--json");
  auto r = Run(args);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Plan, progress and closing hint are all silent under --json, so the world is the evidence that
  // the cluster was built.
  EXPECT_EQ(r.out, "");
  const auto nodes = World().hosts[kHost].nodes;
  ASSERT_EQ(nodes.size(), 2U);
  for (const auto& n : nodes) {
    auto pw = world_->NodePassword(kHost, n.dravinId);
    ASSERT_TRUE(pw) << pw.error().What();
    EXPECT_EQ(*pw, "");
  }
}

// The cases fail ever later: before the install, after the install, and after the master is
// deployed. Each rollback must undo exactly what its run had done.
TEST_F(ClusterInABox, UndoesWhatWasDoneWhenAStepFails) {
  {
    SCOPED_TRACE("a host is registered already");
    auto other = system::NewRemoteHost("192.0.2.9", "", "", "", "", system::Credentials{.Host = "192.0.2.9"});
    WriteState({other});
    auto r = Run(TarArgs());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "registered hosts already exist in Dravin Rigkit.");
    EXPECT_IN_ORDER(r.out, {"Starting rollback", "✓ Rollback succeeded"});
    EXPECT_LACKS(r.out, "Installing Dravin locally");
    auto registry = Registry();
    ASSERT_EQ(registry.size(), 1U);
    EXPECT_EQ(registry[0]->Hostname(), "192.0.2.9");
    EXPECT_FALSE(Installed());
    WriteState({});
  }
  {
    SCOPED_TRACE("nodes exist on the machine already");
    // Port 3400 is neither 3306 nor 3307, so the refusal comes from the node being there and not
    // from a port clash.
    auto id = world_->AddNode(kHost, {.port = 3400});
    ASSERT_TRUE(id) << id.error().What();
    auto r = Run(TarArgs());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "Dravin nodes already exist on this host.");
    EXPECT_IN_ORDER(r.out, {"✓ Installed Dravin", "Starting rollback", std::string("Uninstalling Dravin ") + kVersion,
                          "Unregistering hosts", "✓ Unregistered hosts", "✓ Rollback succeeded"});
    EXPECT_TRUE(Registry().empty());
    EXPECT_FALSE(Installed());
    EXPECT_EQ(World().hosts[kHost].nodes.size(), 1U) << "a node this run did not make stays";
    // Without this the next case would stop at the same check and never reach add-leaf.
    ASSERT_TRUE(world_->Update([](testing::sim::World& w) -> Status {
      w.hosts[kHost].nodes.clear();
      return Ok();
    }));
  }
  {
    SCOPED_TRACE("add-leaf fails");
    ASSERT_TRUE(world_->AddFault({.subcommand = "add-leaf", .stderrText = "leaf refused", .exitCode = 1}));
    auto r = Run(TarArgs());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "leaf refused");
    EXPECT_IN_ORDER(r.out, {"✓ Deployed master aggregator on port 3306", "✘ Failed to deploy leaf node",
                          "Starting rollback", std::string("Uninstalling Dravin ") + kVersion, "Unregistering hosts",
                          "✓ Rollback succeeded"});
    EXPECT_TRUE(Registry().empty());
    EXPECT_FALSE(Installed());
    EXPECT_TRUE(World().hosts[kHost].nodes.empty());
    auto calls = world_->Calls();
    ASSERT_TRUE(calls);
    std::vector<std::string> undo;
    for (const auto& c : *calls) {
      if (c.subcommand == "stop-node" || c.subcommand == "delete-node") undo.push_back(c.subcommand);
    }
    // Two pairs, because both nodes existed when add-leaf was refused: the master and the one
    // meant as leaf. Each is stopped before it is deleted.
    EXPECT_EQ(undo, (std::vector<std::string>{"stop-node", "delete-node", "stop-node", "delete-node"}));
  }
}

}  // namespace
}  // namespace rigkit::e2e::deploy
