// dravin-deploy setup-cluster --cluster-file as an operator runs it, on the
// network-namespace hosts of the setup-cluster lab: a running cluster on
// registered hosts, grown and re-applied from a file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "e2e/deploy/setup_lab.h"
#include "support/text_match.h"

namespace rigkit::e2e::deploy {
namespace {

using testing::Has;

// One entry under a host's nodes key. WriteFile uses either role and port or, when role is empty,
// only configpath.
struct FileNode {
  std::string role;  // empty: a node to register
  int port = 3306;
  std::string configpath;
};

// A host without nodes is written with its hostname alone, leaving out the nodes key.
struct FileHost {
  std::string hostname;
  std::vector<FileNode> nodes;
};

// Each test builds a running cluster with StartCluster, describes the wanted one with WriteFile
// and runs the command with Apply. It then checks the printed plan and results against what the
// lab really holds: the simulated world, the host registry, the installed packages and the
// leftover temporary files. Applying the same file twice shows which steps are repeated.
class ClusterFile : public SetupLab {
 protected:
  // n hosts; the first `registered` are registered with a running node each
  // (a master on the first, an aggregator on the second). The first has the
  // server package of the tests; the second an older one.
  void StartCluster(int n, int registered, const std::vector<int>& nproc = {}) {
    StartHosts(n, nproc);
    // A fatal assertion inside StartHosts ends only that function, so the failure is checked here,
    // and by the tests after StartCluster.
    if (HasFatalFailure()) return;
    pkg_ = TarPackage();
    system::HostList hosts;
    for (int i = 0; i < registered; ++i) {
      hosts.push_back(system::NewRemoteHost(Addr(i), "", "", HomeSeen() + "/dravin", "",
                                            system::Credentials{.Host = Addr(i)}));
      // The registry holds one host at a time during this loop, so install --all reaches only that
      // host and each can get its own package. With two hosts, the first gets pkg_ and the second
      // 7.0.14; the full list is written after the loop.
      ASSERT_TRUE(env::WriteRegistry(StatePath(), {hosts.back()}));
      auto pre = Run({"install", "--all", "--file-path", i == 0 ? pkg_ : TarPackage("7.0.14"), "--yes"});
      ASSERT_EQ(pre.code, 0) << pre.out << pre.err;
    }
    ASSERT_TRUE(env::WriteRegistry(StatePath(), hosts));
    if (registered > 0) {
      // The world calls the hosts node1, node2 and so on, while the command knows them by address:
      // Addr(0) is node1. Both names are needed to tie the node to its cluster member.
      ASSERT_TRUE(world_->AddNode("node1", {.role = "Master", .password = kPassword, .memberHost = Addr(0)}));
    }
    if (registered > 1) {
      ASSERT_TRUE(world_->AddNode("node2", {.role = "Aggregator", .password = kPassword, .memberHost = Addr(1)}));
    }
  }

  // A cluster file naming the hosts and their nodes, the test's package and
  // root password, and `extra` top-level lines.
  std::string WriteFile(const std::string& name, const std::vector<FileHost>& hosts, const std::string& extra) {
    // extra goes in front of the other top-level keys, so each line in it has to end with a
    // newline.
    std::string text = extra + "package_type: tar\nroot_password: " + kPassword + "\nhosts:\n";
    for (const auto& h : hosts) {
      text += "  - hostname: " + h.hostname + "\n";
      if (h.nodes.empty()) continue;
      text += "    nodes:\n";
      for (const auto& n : h.nodes) {
        // The port of a node to register is not written; it comes from the node's own
        // configuration file.
        if (n.role.empty()) {
          text += "      - register: true\n        config:\n          configpath: " + n.configpath + "\n";
        } else {
          text += "      - role: " + n.role + "\n        config:\n          port: " + std::to_string(n.port) + "\n";
        }
      }
    }
    const std::string path = root_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  // The four-host cluster: the registered master and aggregator, a leaf on
  // each new host.
  std::vector<FileHost> FourHosts() const {
    // Only roles are given, so the nodes all take the default port 3306, one per host.
    return {{Addr(0), {{"Master"}}}, {Addr(1), {{"Aggregator"}}}, {Addr(2), {{"Leaf"}}}, {Addr(3), {{"Leaf"}}}};
  }

  // By default the plan is confirmed with --yes. Passing an empty extra list leaves the prompt in
  // place, and input then supplies the answer.
  testing::ProcessResult Apply(const std::string& file, std::vector<std::string> extra = {"--yes"},
                               const std::string& input = "") const {
    std::vector<std::string> args{"setup-cluster", "--cluster-file", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, input);
  }

  // The subcommands the simulator answered, in order, with their hosts.
  std::vector<std::string> CallLines() const {
    auto calls = world_->Calls();
    EXPECT_TRUE(calls) << calls.error().What();
    std::vector<std::string> out;
    if (calls) {
      // Lines read like "node2 stop-node", so searches include the leading space to match the
      // subcommand and not part of a host name.
      for (const auto& c : *calls) out.push_back(c.host + " " + testing::SubcommandLine(c));
    }
    return out;
  }

  std::string pkg_;
};

TEST_F(ClusterFile, GrowsTheClusterThenFindsNothingLeftToDo) {
  // Four hosts with a processor count of 4 each, the first two registered. Because the leaf hosts
  // are alike, default_partitions_per_leaf is set once for the cluster, to 4.
  StartCluster(4, 2, {4, 4, 4, 4});
  ASSERT_FALSE(HasFatalFailure());
  const std::string pkgLine = "dravin_server_file_path: " + pkg_ + "\n";
  const std::string file = WriteFile("grow.yaml", FourHosts(), pkgLine + "high_availability: true\noptimize: true\n");

  auto r = Apply(file);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Addr(1) is in the install step although it is already registered, because its server is the
  // older 7.0.14. Replacing it is what calls for a restart of the cluster.
  EXPECT_IN_ORDER(r.out, {"dravin-deploy will perform the following actions:", "· Register Hosts",
                          "- Host: " + Addr(2), "- Host: " + Addr(3), "· Install Dravin Server",
                          std::string("Install dravin-server ") + kVersion + " on " + Addr(1), "· Restart the Cluster",
                          "· Run 'dravinctl enable-high-availability'", "· Create Node", "· Add Leaves",
                          "· Optimize", "- 1 Master Aggregator", "- 1 Child Aggregator", "- 2 Leaves",
                          "✓ Registered hosts", "✓ Created All Nodes", "✓ High Availability Enabled",
                          "✓ Added Leaves to the Cluster", "✓ No Aggregators to add",
                          "✓ Ran 'dravinctl update-config --set-global --key default_partitions_per_leaf --value 4' "
                          "on host " + Addr(0),
                          "✓ Ran 'dravinctl optimize' on host " + Addr(2),
                          "✓ Ran 'dravinctl optimize' on host " + Addr(3), "The Final Cluster State", "Hosts",
                          Addr(3), "Nodes", "Master", "Aggregator", "Leaf"});
  EXPECT_LACKS(r.out + r.err, kPassword);
  // Starts at 1 because host 0 had the package before the command ran.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(Installed(i)) << Addr(i);
  EXPECT_EQ(Registry().size(), 4U);

  // The restart: every node stopped, then every node started again.
  auto lines = CallLines();
  // -1 means not seen. With stops at 5 and 6 and starts at 8 and 9, lastStop is 6 and firstStart
  // is 8. Later starts do not move firstStart.
  int64_t lastStop = -1;
  int64_t firstStart = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Has(lines[i], " stop-node")) lastStop = static_cast<int64_t>(i);
    if (Has(lines[i], " start-node") && firstStart < 0) firstStart = static_cast<int64_t>(i);
  }
  // Without this check a run with no stop at all would leave lastStop at -1 and pass the
  // comparison below.
  EXPECT_GE(lastStop, 0);
  EXPECT_GT(firstStart, lastStop);
  auto w = World();
  EXPECT_EQ(w.cluster.redundancy, 2);
  EXPECT_EQ(w.cluster.variables["default_partitions_per_leaf"], "4");
  EXPECT_EQ(w.cluster.members.size(), 4U);
  // node3 holds a leaf and node1 the master: only leaf hosts are optimised.
  EXPECT_FALSE(w.hosts["node3"].optimized.is_null());
  EXPECT_TRUE(w.hosts["node1"].optimized.is_null());

  // Applied again: high availability reads as on, so only the optimisation
  // is left (a file that asks for it gets it every time).
  auto again = Apply(file);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_IN_ORDER(again.out, {"dravin-deploy will perform the following actions:", "· Optimize",
                              "✓ No hosts to register", "✓ Ran 'dravinctl optimize' on host " + Addr(3)});
  for (const char* absent : {"Register Hosts", "Install Dravin Server", "Restart the Cluster",
                             "enable-high-availability", "Add Leaves"}) {
    EXPECT_LACKS(again.out, absent);
  }

  // Without optimize: the empty plan.
  const std::string plain = WriteFile("plain.yaml", FourHosts(), pkgLine + "high_availability: true\n");
  auto same = Apply(plain);
  ASSERT_EQ(same.code, 0) << same.out << same.err;
  EXPECT_IN_ORDER(same.out, {"✓ The existing cluster matches the requested cluster definition.",
                             "✓ No hosts to register", "✓ All hosts satisfy Dravin server requirement",
                             "✓ No nodes to register", "✓ No Nodes to Create", "✓ No Leaves to add",
                             "✓ No Aggregators to add", "The Final Cluster State", "Hosts", "Nodes"});
  // Not even the confirmation prompt may appear, since an empty plan has nothing to confirm.
  for (const char* absent : {"Would you like to continue?", "Restart", "High Availability", "Ran '",
                             "nothing to optimize"}) {
    EXPECT_LACKS(same.out, absent);
  }

  // The file generate-cluster-file writes for this cluster, with the root
  // password from the environment: it names the server version, which
  // planning fetches and finds active everywhere.
  ServeRelease(pkg_);
  ASSERT_FALSE(HasFatalFailure());
  const std::string generated = root_ + "/generated.yaml";
  auto gen = Run({"generate-cluster-file", "--output-path", generated, "--yes"});
  ASSERT_EQ(gen.code, 0) << gen.out << gen.err;
  std::ifstream in(generated);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(Has(text, std::string("dravin_server_version: ") + kVersion)) << text;
  // Set only after the file was generated, so it reaches the apply run that needs the password.
  extraEnv_["DRAVIN_PASSWORD"] = kPassword;
  auto regen = Apply(generated);
  ASSERT_EQ(regen.code, 0) << regen.out << regen.err;
  // The version has to be fetched before it can be compared with the hosts, so there is one
  // download even though nothing gets installed.
  EXPECT_EQ(Downloads(), 1);
  EXPECT_IN_ORDER(regen.out, {"✓ The existing cluster matches the requested cluster definition.",
                              "✓ All hosts satisfy Dravin server requirement", "The Final Cluster State"});
  EXPECT_EQ(TmpFiles(), 0) << "the downloaded release is removed after success";
}

TEST_F(ClusterFile, RegistersANodeFromItsConfigurationFileOnce) {
  StartCluster(1, 1);
  ASSERT_FALSE(HasFatalFailure());
  // A node the operator runs by hand: its configuration file and a pid file
  // naming a live process (this test).
  const std::string dir = root_ + "/by-hand";
  fs::create_directories(dir + "/data");
  std::ofstream(dir + "/dravind.pid") << ::getpid() << "\n";
  std::ofstream(dir + "/dravin.cnf") << "[server]\nport = 3307\ndatadir = " << dir << "/data\npid_file = " << dir
                                     << "/dravind.pid\n";
  // Lets other users read and enter the lab directory, so the paths named in the cluster file can
  // be reached by more than the owner.
  fs::permissions(root_, fs::perms(0755));
  // The second node has no role and a port of 0 that is never written. Its real port 3307 comes
  // from dravin.cnf and does not collide with the master on 3306.
  const std::string file =
      WriteFile("register.yaml", {{Addr(0), {{"Master"}, {"", 0, dir + "/dravin.cnf"}}}},
                "dravin_server_file_path: " + pkg_ + "\n");

  auto r = Apply(file);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"· Register Node", "- On Host: " + Addr(0), "register-node --dravin-config " + dir,
                          "- 1 Registered node", "✓ Successfully registered nodes", "The Final Cluster State"});
  ASSERT_EQ(World().hosts["node1"].nodes.size(), 2U);

  auto again = Apply(file);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_HAS(again.out, "✓ The existing cluster matches the requested cluster definition.");
  EXPECT_HAS(again.out, "✓ No nodes to register");
  // Still the master and the one registered node: the second run recognised it and did not
  // register it again.
  EXPECT_EQ(World().hosts["node1"].nodes.size(), 2U);
}

TEST_F(ClusterFile, AFailingLeafStopsTheRestAndUndoesNothing) {
  StartCluster(2, 1);
  ASSERT_FALSE(HasFatalFailure());
  // The match on 3307 makes only the second of three leaves fail, so one leaf is added before the
  // failure and one would follow it.
  ASSERT_TRUE(world_->AddFault({.subcommand = "add-leaf", .match = "3307", .stderrText = "leaf refused",
                                .exitCode = 1}));
  const std::string file = WriteFile(
      "leaves.yaml",
      {{Addr(0), {{"Master"}}}, {Addr(1), {{"Leaf", 3306}, {"Leaf", 3307}, {"Leaf", 3308}, {"Aggregator", 3309}}}},
      "dravin_server_file_path: " + pkg_ + "\n");
  auto r = Apply(file);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"✓ Registered hosts", "✓ Created All Nodes", "✘ Failed to add leaf " + Addr(1) + ":3307"});
  EXPECT_LACKS(r.out, "Added Leaves to the Cluster");
  EXPECT_LACKS(r.out, "Rollback");
  EXPECT_HAS(r.err, "leaf refused");
  std::set<int64_t> members;
  // Only members on node2 are collected, which leaves the master on node1 out of the comparison.
  for (const auto& m : World().cluster.members) {
    if (m.simHost == "node2") members.insert(m.port);
  }
  EXPECT_EQ(members, (std::set<int64_t>{3306})) << "the first leaf stays; the third and the aggregator never came";
  // All four nodes were created before leaves were added, and they stay although only one of them
  // joined the cluster. The new host also stays registered with its server installed.
  EXPECT_EQ(World().hosts["node2"].nodes.size(), 4U);
  EXPECT_EQ(Registry().size(), 2U);
  EXPECT_TRUE(Installed(1));
}

TEST_F(ClusterFile, UnlikeLeafHostsAreOptimisedAloneAndAFailureIsOnlyReported) {
  // The leaf hosts report 2 and 4 processors. No single partition default fits both, so each is
  // optimised and the cluster-wide variable is left unset.
  StartCluster(3, 1, {2, 2, 4});
  ASSERT_FALSE(HasFatalFailure());
  const std::string file =
      WriteFile("unlike.yaml", {{Addr(0), {{"Master"}}}, {Addr(1), {{"Leaf"}}}, {Addr(2), {{"Leaf"}}}},
                "dravin_server_file_path: " + pkg_ + "\noptimize: true\n");
  auto r = Apply(file);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"✓ Ran 'dravinctl optimize' on host " + Addr(1), "✓ Ran 'dravinctl optimize' on host " + Addr(2)});
  EXPECT_LACKS(r.out, "default_partitions_per_leaf");
  EXPECT_FALSE(World().cluster.variables.contains("default_partitions_per_leaf"));

  // node2 is Addr(1), the first leaf host to be optimised, so the success on Addr(2) below shows
  // that the run goes on after a failure.
  ASSERT_TRUE(world_->AddFault({.host = "node2", .subcommand = "optimize", .stderrText = "no tuning here",
                                .exitCode = 1}));
  const std::string failed = "Failed to run 'dravinctl optimize' on host " + Addr(1) + ": ";
  auto human = Apply(file);
  // A failed optimisation is reported but does not change the exit code.
  ASSERT_EQ(human.code, 0) << human.out << human.err;
  EXPECT_IN_ORDER(human.out, {"✘ " + failed, "no tuning here", "✓ Ran 'dravinctl optimize' on host " + Addr(2)});

  // JSON: the failure on standard error; standard output holds the host
  // list and then the node list, nothing else.
  auto json = Apply(file, {"--yes", "--json"});
  ASSERT_EQ(json.code, 0) << json.out << json.err;
  EXPECT_HAS(json.err, failed);
  // The first closing brace alone on an unindented line ends the first document, since nested
  // braces are indented. The three characters of the match belong to it: a match at 40 makes the
  // first part 43 characters long.
  auto hostsEnd = json.out.find("\n}\n");
  ASSERT_NE(hostsEnd, std::string::npos) << json.out;
  const std::string first = json.out.substr(0, hostsEnd + 3);
  const std::string second = json.out.substr(hostsEnd + 3);
  // Each part is tested with accept first, so bad output fails with the full text shown instead of
  // a parse exception.
  ASSERT_TRUE(nlohmann::json::accept(first)) << json.out;
  ASSERT_TRUE(nlohmann::json::accept(second)) << json.out;
  auto hosts = nlohmann::json::parse(first);
  auto nodes = nlohmann::json::parse(second);
  ASSERT_TRUE(hosts.contains("hosts")) << first;
  EXPECT_EQ(hosts["hosts"].size(), 3U);
  ASSERT_TRUE(nodes.contains("nodes")) << second;
  EXPECT_EQ(nodes["nodes"].size(), 3U);
}

TEST_F(ClusterFile, ADownloadedReleaseIsGoneAfterAFailedOrDeclinedPlan) {
  StartCluster(1, 1);
  ASSERT_FALSE(HasFatalFailure());
  ServeRelease(pkg_);
  ASSERT_FALSE(HasFatalFailure());
  const std::string version = std::string("dravin_server_version: ") + kVersion + "\n";
  // Two nodes on one port: planning fails after the download.
  const std::string clash = WriteFile("clash.yaml", {{Addr(0), {{"Master"}, {"Leaf"}}}}, version);
  auto failed = Apply(clash);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_EQ(Downloads(), 1);
  EXPECT_HAS(failed.err, "duplicate node requests found on the same host and port (" + Addr(0) + ":3306)");
  EXPECT_EQ(TmpFiles(), 0) << "removed after a planning failure";

  const std::string tune = WriteFile("tune.yaml", {{Addr(0), {{"Master"}}}}, version + "optimize: true\n");
  // Without --yes the command asks for confirmation and reads the "n" from its input.
  auto declined = Apply(tune, {}, "n\n");
  // Declining gives exit code 2, distinct from the 1 of a failed plan.
  EXPECT_EQ(declined.code, 2) << declined.out << declined.err;
  EXPECT_HAS(declined.out, "· Optimize");
  // The count adds up over both runs. The first download was removed, so the second run had to
  // fetch the release again.
  EXPECT_EQ(Downloads(), 2);
  EXPECT_EQ(TmpFiles(), 0) << "removed after a declined plan";
}

}  // namespace
}  // namespace rigkit::e2e::deploy
