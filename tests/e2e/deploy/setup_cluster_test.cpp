// dravin-deploy setup-cluster as an operator runs it: hosts in network
// namespaces of their own (so none of them is a loopback name), each with a
// home of its own, a tar package carrying the simulator, and the rollback
// of each failing step.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/deploy/setup_lab.h"
#include "support/offline_resolver.h"
#include "support/process_group.h"
#include "support/pty.h"
#include "support/text_match.h"
#include "util/dry_run.h"

namespace rigkit::e2e::deploy {
namespace {

using testing::Has;

// Fixture additions for timing an interrupt. A test stores the package path in pkg_, notes
// LastCall, and starts RunInGroup, whose callback uses AwaitRunningCall to find a simulator call
// that is still open and then signals the process group. Tests without interrupts use the
// inherited helpers and leave pkg_ empty.
class SetupCluster : public SetupLab {
 protected:
  // The newest call of the world so far, to tell this run's calls apart.
  int64_t LastCall() const {
    // Stays 0 when there are no calls or they cannot be read, and then any later call with a
    // positive number counts as new.
    int64_t last = 0;
    if (auto calls = world_->Calls()) {
      for (const auto& c : *calls) last = std::max(last, c.seq);
    }
    return last;
  }
  // Waits (a bounded while) until a call of `subcommand` (any, when empty)
  // newer than `after` runs; its sequence number, 0 when none came.
  int64_t AwaitRunningCall(const std::string& subcommand, int64_t after) const {
    // The bound is 3000 polls of 50 ms, about 150 seconds, plus the time for reading the calls. An
    // unreadable call list just costs one round.
    for (int i = 0; i < 3000; ++i) {
      if (auto calls = world_->Calls()) {
        for (const auto& c : *calls) {
          // Three conditions: newer than `after`, the wanted subcommand or any, and not ended yet.
          // With `after` at 7, an open call numbered 7 is passed over and one numbered 8 is
          // returned.
          if (c.seq > after && (subcommand.empty() || c.subcommand == subcommand) && c.endUs == 0) return c.seq;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  // setup-cluster over four hosts in a process group of its own, as a
  // terminal runs it; `whileRunning` gets the group's ID.
  testing::ProcessResult RunInGroup(const std::function<void(pid_t)>& whileRunning) const {
    // Reads pkg_, so the test has to set it first. The --yes is needed because the run is not
    // given answers on a terminal.
    auto args = FourHostArgs(pkg_);
    args.push_back("--yes");
    return testing::RunProcessGroup(Program(), args, {.env = Env(), .dir = root_ + "/work"}, whileRunning);
  }
  std::string pkg_;
};

// Joins with single spaces and puts none before the first word, so {"--leaf-hosts", "h"} becomes
// "--leaf-hosts h". An empty list gives an empty string. The result only labels a case in the test
// output.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST_F(SetupCluster, BuildsTheClusterOnFourHosts) {
  StartHosts(4);
  const std::string pkg = TarPackage();

  // The plan, declined: the hosts come out of the registry again.
  auto declined = Run(FourHostArgs(pkg), "n\n");
  // Exit code 2 marks a declined plan, as opposed to 1 for a failed run.
  EXPECT_EQ(declined.code, 2) << declined.out << declined.err;
  // The hosts are registered before the plan is shown, so even a "no" has something to undo. The
  // expected order therefore runs from the plan through a full rollback to the final "Changes
  // aborted".
  EXPECT_IN_ORDER(declined.out, {"dravin-deploy will perform the following actions:",
                               std::string("Install dravin-server ") + kVersion + " on hosts", Addr(0), Addr(1),
                               Addr(2), Addr(3), "Deploy a master aggregator on " + Addr(0) + ":3306",
                               "Enable high availability mode", "Deploy a child aggregator on " + Addr(1) + ":3306",
                               "Deploy leaf nodes on", Addr(2) + ":3306", Addr(3) + ":3306",
                               "Set Dravin root password on all nodes", "Starting rollback", "Unregistering hosts",
                               "✓ Unregistered hosts", "✓ Rollback succeeded", "Changes aborted"});
  // The plan mentions the root password being set, but its value must not show in either stream.
  EXPECT_LACKS(declined.out + declined.err, kPassword);
  EXPECT_TRUE(Registry().empty());

  auto r = Run([&] {
    auto a = FourHostArgs(pkg);
    a.push_back("--yes");
    return a;
  }());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"✓ Registered hosts", "Installing Dravin on all hosts...", "✓ Created master node",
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
    // The registry is expected to hold port 0 for these hosts, so a run that filled in a number of
    // its own would be noticed here.
    EXPECT_EQ(registry[i]->GetCredentials()->Port, 0);
    // The same path is registered for all four hosts, because each sees its own home under that
    // name. Installed(i) therefore has to look at each host separately.
    EXPECT_EQ(registry[i]->TarInstallDir(), HomeSeen() + "/dravin");
    EXPECT_TRUE(Installed(i)) << "each host installs into its own home";
  }

  auto w = World();
  // Looking up an address that is not a member yields an empty role, so a missing node fails the
  // comparisons below just like a wrong role.
  std::map<std::string, std::string> roles;  // address -> role
  for (const auto& m : w.cluster.members) roles[m.host] = m.role;
  EXPECT_EQ(roles[Addr(0)], "Master");
  EXPECT_EQ(roles[Addr(1)], "Aggregator");
  EXPECT_EQ(roles[Addr(2)], "Leaf");
  EXPECT_EQ(roles[Addr(3)], "Leaf");
  // Two copies in high availability mode. The JSON run further down turns the mode off and expects
  // 1.
  EXPECT_EQ(w.cluster.redundancy, 2);
  for (size_t i = 0; i < 4; ++i) {
    // The simulated world names its hosts node1 to node4 while the registry uses addresses, so
    // index i belongs to node i + 1.
    const auto& nodes = w.hosts["node" + std::to_string(i + 1)].nodes;
    ASSERT_EQ(nodes.size(), 1U);
    auto pw = world_->NodePassword("node" + std::to_string(i + 1), nodes[0].dravinId);
    ASSERT_TRUE(pw) << pw.error().What();
    EXPECT_EQ(*pw, kPassword);
  }
  // High availability before the child aggregator exists.
  auto calls = world_->Calls();
  ASSERT_TRUE(calls);
  // Both numbers start at -1, below any real sequence number. If either step never happened, one
  // of the two comparisons at the end fails.
  int64_t ha = -1;
  int64_t aggCreated = -1;
  for (const auto& c : *calls) {
    const std::string line = testing::SubcommandLine(c);
    // A later match overwrites an earlier one, so it is the last change of redundancy_level that
    // has to come before node2 gets its aggregator.
    if (line.find("update-config") == 0 && Has(line, "redundancy_level")) ha = c.seq;
    if (c.subcommand == "create-node" && c.host == "node2") aggCreated = c.seq;
    // Checked for every recorded call: the root password must not be passed on a command line,
    // where other users of a host could read it in the process list.
    EXPECT_LACKS(line, kPassword);
  }
  EXPECT_GT(ha, 0);
  EXPECT_GT(aggCreated, ha);
}

// Deb hosts need root before anything is installed. Their SSH users have
// sudo rules; one of them must give its password, which only an operator at
// the terminal can type.
TEST_F(SetupCluster, DebHostsAreRaisedToRootBeforeAnyInstall) {
  StartHosts(4, {}, testing::PackageView{.dpkg = true, .rpm = false});
  auto users = testing::EnsureSudoUsers();
  ASSERT_TRUE(users) << users.error().What();
  const std::string pkg = DebPackage();
  const std::string quiet = users->without_password.name + "@";
  const std::string asks = users->with_password.name;
  // Three hosts use the account whose sudo asks nothing, and the last leaf uses the one that needs
  // a password. Exactly one question is therefore expected for the whole cluster.
  const std::vector<std::string> args = {"setup-cluster",      "--master-host",
                                         quiet + Addr(0),      "--aggregator-hosts",
                                         quiet + Addr(1),      "--leaf-hosts",
                                         quiet + Addr(2) + "," + asks + "@" + Addr(3),
                                         "--password",         kPassword,
                                         "--file-path",        pkg};
  // Looks for the package in each host's own view of /opt. It is used both after the refused run
  // and in the middle of the second one.
  auto installedAnywhere = [&] {
    for (const auto* h : hosts_) {
      if (fs::exists(h->ViewDir() + "/opt/dravin-server" + kVersion)) return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("--yes: nobody can answer the password question");
    auto a = args;
    a.push_back("--yes");
    auto r = Run(a);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The connection manager hands the prompt's own refusal back as it is.
    EXPECT_HAS(r.err, "No input to prompt loop");
    // Registration comes before the check for root, so the failed check still has hosts to
    // unregister. Nothing was installed yet, and the rollback has no packages to remove.
    EXPECT_IN_ORDER(r.out, {"✓ Registered hosts", "Starting rollback", "✓ Unregistered hosts", "✓ Rollback succeeded"});
    EXPECT_LACKS(r.out, "Installing Dravin");
    EXPECT_TRUE(Registry().empty());
    EXPECT_FALSE(installedAnywhere());
  }

  testing::Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  ASSERT_TRUE(pty.Start(Program(), args, Env()));
  // Each answer is typed only after its own prompt has appeared, first the sudo password and then
  // the plan's question. The order of these reads is itself part of what is tested.
  pty.ReadUntil("sudo password for " + asks + "@" + Addr(3));
  pty.ReadUntil(": ");
  // The program is waiting for the password at this moment, so an install that had been started
  // too early would already be visible or at least not be excused by the order of output.
  EXPECT_FALSE(installedAnywhere()) << "root comes before any install";
  pty.Type(users->password + "\n");
  // The question's text comes from the program's own constant, so a change of wording does not
  // leave the test waiting for the old one.
  pty.ReadUntil(std::string(util::kDryRunQuestion));
  pty.ReadUntil(": ");
  pty.Type("y\n");
  ASSERT_EQ(pty.Wait(), 0) << pty.Seen();
  const std::string shown = pty.Seen();
  EXPECT_IN_ORDER(shown, {"✓ Registered hosts", "does not have the privileges to perform this action",
                        "sudo password for " + asks + "@" + Addr(3) + ": ",
                        std::string("Install dravin-server ") + kVersion, "Installing Dravin on all hosts...",
                        "✓ Added leaf nodes to cluster"});
  // The first and the last occurrence are the same, hence there is just one. The earlier ReadUntil
  // waited for the prompt, so the check does not rest on both searches finding nothing.
  EXPECT_EQ(shown.find("sudo password for "), shown.rfind("sudo password for ")) << "asked once";
  EXPECT_LACKS(shown, users->password);
  for (const auto* h : hosts_) {
    EXPECT_TRUE(fs::exists(h->ViewDir() + "/opt/dravin-server" + kVersion + "/dravinctl")) << h->Address();
  }
  auto registry = Registry();
  ASSERT_EQ(registry.size(), 4U);
  // The registry follows the order master, aggregator, leaves, which puts the host with the asking
  // user at index 3. Its user name is kept for later connections.
  EXPECT_EQ(registry[3]->GetCredentials()->Username, asks);
  EXPECT_EQ(World().cluster.members.size(), 4U);
}

TEST_F(SetupCluster, JsonRunPrintsNothingOnSuccess) {
  StartHosts(2);
  const std::string pkg = TarPackage();
  // A single leaf is an odd number, which high availability mode refuses, so the mode has to be
  // turned off for this small cluster.
  auto r = Run({"setup-cluster", "--master-host", Addr(0), "--leaf-hosts", Addr(1), "--high-availability=false",
                "--password", kPassword, "--file-path", pkg, "--force-package-format", "tar", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Empty output, not an empty object as the install command prints in JSON.
  EXPECT_EQ(r.out, "");
  EXPECT_LACKS(r.err, kPassword);
  EXPECT_EQ(Registry().size(), 2U);
  EXPECT_EQ(World().cluster.members.size(), 2U);
  EXPECT_EQ(World().cluster.redundancy, 1);
}

TEST_F(SetupCluster, ADownloadedReleaseIsGoneAfterSuccessAndAfterRollback) {
  StartHosts(2);
  const std::string pkg = TarPackage();
  ServeRelease(pkg);
  auto tmpFiles = [this] { return TmpFiles(); };
  const std::vector<std::string> args = {"setup-cluster", "--master-host", Addr(0), "--leaf-hosts", Addr(1),
                                         "--high-availability=false", "--password", kPassword, "--version",
                                         "7.0.15", "--force-package-format", "tar", "--yes"};

  // The fault is used up by the first run, so the second run with the same arguments gets past
  // add-leaf without any clean-up in between.
  ASSERT_TRUE(world_->AddFault({.subcommand = "add-leaf", .times = 1, .stderrText = "leaf refused", .exitCode = 1}));
  auto failed = Run(args);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_IN_ORDER(failed.out, {"✓ Downloaded dravin-server 7.0.15", "Starting rollback", "✓ Rollback succeeded"});
  EXPECT_EQ(tmpFiles(), 0) << "the downloaded package is removed after the rollback";
  // Also a condition for the second run: setup-cluster refuses to start while hosts are
  // registered.
  EXPECT_TRUE(Registry().empty());

  auto r = Run(args);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✓ Downloaded dravin-server 7.0.15");
  EXPECT_EQ(tmpFiles(), 0) << "the downloaded package is removed after success";
}

// Refusals that come before any host is contacted: the addresses are
// literals where nothing listens, so no connection could succeed anyway.
TEST_F(SetupCluster, RefusesBeforeAnyHostIsTouched) {
  const std::string file = root_ + "/cluster.yaml";
  std::ofstream(file) << "hosts: []\n";
  const std::string hostsFile = root_ + "/hosts.ini";
  // The same address twice, once bare and once with a user and a port, which must still count as
  // one host. The file has one leaf, an odd number, so the case that expects the duplicate message
  // also turns high availability off.
  std::ofstream(hostsFile) << "[master]\n192.0.2.1\n[leaves]\nadmin@192.0.2.1:2222\n";
  // Some cases break two rules at once and so fix which check speaks first. With the hosts file
  // and --aggregator-hosts together, for example, the conflict of flags is reported and not the
  // duplicate host inside the file.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool emptyPassword = false;  // DRAVIN_PASSWORD defined but empty
  } cases[] = {
      {{"--cluster-file", file, "--high-availability=true"},
       "--cluster-file argument cannot be used along with any other argument"},
      // Accepted by the pre-run step; planning then finds no host to take
      // the package format from.
      {{"--cluster-file", file, "--yes", "--json"}, "unable to get dravin server file: unable to determine package type"},
      {{"--hosts-file", hostsFile, "--aggregator-hosts", "192.0.2.5", "--password", "pw"},
       "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or --leaf-hosts"},
      {{"--leaf-hosts", "192.0.2.2", "--password", "pw"}, "hosts are not sufficiently specified."},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2", "--password", "pw", "--version", "7.0.15",
        "--file-path", "/p.tar.gz"},
       "the --version and --file-path arguments cannot be used together"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2"},
       "--password is required to setup default authentication for the Dravin root user"},
      {{"--master-host", "127.0.0.1", "--leaf-hosts", "192.0.2.2,192.0.2.3"},
       "127.0.0.1 is a loopback address to the local host. Host names must be addressable from other hosts", true},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2", "--password", "pw", "--dravin-port", "0"},
       "invalid value \"0\" for --dravin-port: invalid port: 0"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2,192.0.2.3,192.0.2.4", "--password", "pw"},
       "you should deploy an even numbers of leaves if deploying the cluster in high availability mode. To disable "
       "high availability mode, re-run the command with the flag --high-availability=false"},
      {{"--master-host", "127.0.0.1", "--leaf-hosts", "192.0.2.2,192.0.2.3,192.0.2.4", "--password", "pw",
        "--high-availability=false"},
       "127.0.0.1 is a loopback address"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "localhost,192.0.2.3", "--password", "pw"},
       "localhost is a loopback address to the local host. Host names must be addressable from other hosts"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.1,192.0.2.3", "--password", "pw"},
       "Duplicate host 192.0.2.1 detected. Only unique hosts are allowed"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "admin@192.0.2.1:2222,192.0.2.3", "--password", "pw"},
       "Duplicate host 192.0.2.1 detected. Only unique hosts are allowed"},
      {{"--hosts-file", hostsFile, "--password", "pw", "--high-availability=false"},
       "Duplicate host 192.0.2.1 detected. Only unique hosts are allowed"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2,db1:70000", "--password", "pw"},
       "invalid host db1:70000. Each host should be of the form [user@]{hostname}[:SSH port]: invalid ssh address: "
       "ssh port invalid"},
      {{"--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2,-oProxyCommand=x", "--password", "pw"},
       "hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> args{"setup-cluster"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::ProcessResult r;
    // The variable is set through env, giving the command line "DRAVIN_PASSWORD=", the program,
    // "setup-cluster" and the rest. The case expects the loopback message instead of "--password
    // is required", so a defined but empty password passes as given.
    if (c.emptyPassword) {
      args.insert(args.begin(), {"DRAVIN_PASSWORD=", Program()});
      r = testing::RunProcess("/usr/bin/env", args, {.env = Env(), .dir = root_ + "/work"});
    } else {
      r = Run(args);
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, c.err);
  }
  // Either there is no state file or it lists no host. The existence test comes first, so the
  // registry is read only when there is a file.
  EXPECT_FALSE(fs::exists(StatePath()) && !Registry().empty());
}

TEST_F(SetupCluster, LookupFailureAndARegisteredHostChangeNothing) {
  auto offline = testing::OfflineResolver::Create();
  ASSERT_TRUE(offline) << offline.error().What();
  // The resolver wrapper makes name lookups fail without depending on the machine's network. The
  // other two hosts are literal addresses that need no lookup, which leaves db-missing as the one
  // to be reported.
  auto argv = (*offline)->Wrap(Program(), {"setup-cluster", "--master-host", "192.0.2.1", "--leaf-hosts",
                                           "192.0.2.2,db-missing", "--password", "pw"});
  auto lookup = testing::RunProcess(argv[0], {argv.begin() + 1, argv.end()}, {.env = Env(), .dir = root_ + "/work"});
  EXPECT_EQ(lookup.code, 1) << lookup.out << lookup.err;
  EXPECT_HAS(lookup.err, "Error looking up address db-missing");

  // A host that was there before the run. It makes setup-cluster refuse, and it must survive the
  // rollback that follows the refusal.
  auto registered = system::NewRemoteHost("192.0.2.9", "", "", "", "", system::Credentials{.Host = "192.0.2.9"});
  ASSERT_TRUE(env::WriteRegistry(StatePath(), {registered}));
  auto r = Run({"setup-cluster", "--master-host", "192.0.2.1", "--leaf-hosts", "192.0.2.2,192.0.2.3", "--password",
                "pw"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err,
             "registered hosts already exist in Dravin Rigkit. To view them, run 'dravin-rigkit-config list-hosts.' "
             "To remove them, run 'dravin-rigkit-config unregister-host'");
  // The rollback runs although this run registered nothing. The registry checks below make sure it
  // does not unregister a host it did not add.
  EXPECT_HAS(r.out, "✓ Rollback succeeded");
  auto after = Registry();
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0]->Hostname(), "192.0.2.9");
}

// The hosts are connected all at once, but registered in turn: of two
// hosts that cannot be reached the first in the list is the one reported,
// and the hosts before it were registered and are unregistered again.
TEST_F(SetupCluster, AnUnreachableHostEndsRegistrationInListOrder) {
  StartHosts(4);
  const std::string pkg = TarPackage();
  // Stopped after all four were started, so their addresses are known and can be passed as
  // arguments while nothing answers for two of them.
  ASSERT_TRUE(hosts_[2]->Stop());
  ASSERT_TRUE(hosts_[3]->Stop());
  auto args = FourHostArgs(pkg);
  args.push_back("--yes");
  auto r = Run(args);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, Addr(2));
  // The last host failed as well, but registration goes through the list in order and ends at the
  // third, so the fourth must not be mentioned.
  EXPECT_LACKS(r.err, Addr(3));
  // Only the second host was checked against a registered one.
  const std::string checked = "Successfully performed host check";
  // The first host has no registered host to be checked against, the second is checked against the
  // first, and the third cannot be reached. That makes one message, found here, and no second one
  // after it.
  const auto first = r.out.find(checked);
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(checked, first + 1), std::string::npos) << r.out;
  EXPECT_LACKS(r.out, "✓ Registered hosts");
  EXPECT_IN_ORDER(r.out, {"Starting rollback", "Unregistering hosts", "✓ Unregistered hosts", "✓ Rollback succeeded"});
  EXPECT_TRUE(Registry().empty());
}

// Another program registers a host while this run prepares its own (here
// from inside the run's key scans, after the registry was seen empty): the
// run builds its cluster on the hosts it registered and leaves the other
// host alone, registered and without a package.
TEST_F(SetupCluster, AHostRegisteredMeanwhileIsNotThisRunsHost) {
  // Four hosts are for the cluster; the fifth, Addr(4), is not among the run's arguments and plays
  // the host that someone else registers.
  StartHosts(5);
  const std::string pkg = TarPackage();
  // It gets a usable install directory, so a run that wrongly picked it up could really install
  // there and would be caught by the Installed(4) check.
  auto theirs = system::NewRemoteHost(Addr(4), "", "", HomeSeen() + "/dravin", "",
                                      system::Credentials{.Host = Addr(4)});
  // The other program's registry is prepared in a side file, so the wrapper script only has to
  // copy it into place.
  const std::string side = root_ + "/work/theirs.hcl";
  ASSERT_TRUE(env::WriteRegistry(side, {theirs}));
  // Found first on the run's search path; the first scan registers their
  // host, every scan then runs the real program.
  const std::string wrapper = ssh_->BinDir() + "/ssh-keyscan";
  // mkdir succeeds for one caller only, so the host is registered once even if several scans run
  // at the same time. Copying first and then renaming puts the registry in place in a single step,
  // and no reader finds half a file. The exec passes the arguments and the real exit status
  // through.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "if mkdir '" << root_ << "/work/registered' 2>/dev/null; then\n"
                         << "  cp '" << side << "' '" << StatePath() << ".theirs' && mv '" << StatePath()
                         << ".theirs' '" << StatePath() << "'\n"
                         << "fi\n"
                         << "exec /usr/bin/ssh-keyscan \"$@\"\n";
  fs::permissions(wrapper, fs::perms(0755));
  // A destructor removes the wrapper on every way out of the test, including the early return of a
  // failing ASSERT, so later key scans do not run the script.
  struct RemoveWrapper {
    std::string path;
    ~RemoveWrapper() { fs::remove(path); }
  } removeWrapper{wrapper};

  auto args = FourHostArgs(pkg);
  args.push_back("--yes");
  auto r = Run(args);
  // The directory made by the wrapper doubles as proof that the registration happened during the
  // run. Without it the checks below would say nothing.
  ASSERT_TRUE(fs::exists(root_ + "/work/registered")) << "no key scan ran\n" << r.out << r.err;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_LACKS(r.out, Addr(4));
  EXPECT_LACKS(r.out, "Starting rollback");
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Installed(i)) << Addr(i);
  EXPECT_FALSE(Installed(4)) << "installed on a host this run did not register";
  auto registry = Registry();
  ASSERT_EQ(registry.size(), 5U);
  // The other host was entered first, before this run registered its four, and it keeps its place
  // at the front.
  EXPECT_EQ(registry[0]->Hostname(), Addr(4));
}

// One case per set of undo operations that a failing step leaves to run.
TEST_F(SetupCluster, RollsBackWhatEachFailingStepLeft) {
  // The blocks below share the hosts and the simulated world and depend on their order. Each one
  // cleans up, or takes over, what the previous one left, including faults that stay active.
  StartHosts(4);
  const std::string pkg = TarPackage();
  auto yes = [&](std::vector<std::string> extra = {}) {
    auto a = FourHostArgs(pkg);
    a.push_back("--yes");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  {
    SCOPED_TRACE("install fails on one host; another had the package already");
    // The fourth host gets the package beforehand, through the suite itself.
    auto mine = system::NewRemoteHost(Addr(3), "", "", HomeSeen() + "/dravin", "",
                                      system::Credentials{.Host = Addr(3)});
    ASSERT_TRUE(env::WriteRegistry(StatePath(), {mine}));
    auto pre = Run({"install", "--all", "--file-path", pkg, "--yes"});
    ASSERT_EQ(pre.code, 0) << pre.out << pre.err;
    // Empties the registry again, since setup-cluster refuses to start with registered hosts. The
    // package on the fourth host stays, which is the point of the preparation.
    ASSERT_TRUE(env::WriteRegistry(StatePath(), {}));
    ASSERT_TRUE(Installed(3));
    // The third host's install directory is not the SSH user's to write.
    fs::create_directories(TarDirOn(2));
    // The directory was made by the test process and is writable for its owner alone. The SSH user
    // can enter it but not unpack anything there.
    fs::permissions(TarDirOn(2), fs::perms(0755));

    auto r = Run(yes());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Four hosts, three outcomes: the first two are installed and must be undone, the third fails,
    // and the fourth already had the package. Only the first two may appear in the uninstall
    // lines.
    EXPECT_IN_ORDER(r.out, {"Found existing package", std::string("✘ Failed to install Dravin ") + kVersion +
                                                        " on some host",
                          "Starting rollback", "✓ Uninstalling Dravin 7.0.15 on " + Addr(0),
                          "✓ Uninstalling Dravin 7.0.15 on " + Addr(1), "✓ Unregistered hosts",
                          "✓ Rollback succeeded"});
    EXPECT_LACKS(r.out, "Uninstalling Dravin 7.0.15 on " + Addr(3));
    EXPECT_LACKS(r.out, "Created master node");
    EXPECT_TRUE(Registry().empty());
    EXPECT_FALSE(Installed(0));
    EXPECT_FALSE(Installed(1));
    EXPECT_TRUE(Installed(3)) << "a package this run did not install stays";
    // Clears the unwritable directory and the package installed beforehand, so that the next block
    // can install on all four hosts.
    fs::remove_all(TarDirOn(2));
    fs::remove_all(TarDirOn(3));
  }
  {
    SCOPED_TRACE("add-leaf fails");
    // No number of uses is given, and the fault remains in force: both blocks after this one still
    // expect "leaf refused" without adding it again.
    ASSERT_TRUE(world_->AddFault({.subcommand = "add-leaf", .stderrText = "leaf refused", .exitCode = 1}));
    auto r = Run(yes());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "leaf refused");
    EXPECT_IN_ORDER(r.out, {"✓ Created leaf nodes", "✘ Failed to add leaf " + Addr(2) + ":3306", "Starting rollback",
                          "✓ Deleted Dravin nodes", "✓ Uninstalling Dravin 7.0.15 on " + Addr(0),
                          "✓ Uninstalling Dravin 7.0.15 on " + Addr(3), "✓ Unregistered hosts",
                          "✓ Rollback succeeded"});
    // Full success of the rollback is also what lets the next block start, since it adds a fault
    // but resets nothing itself.
    EXPECT_TRUE(Registry().empty());
    EXPECT_EQ(NodeCount(), 0U);
    EXPECT_TRUE(World().cluster.members.empty());
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(Installed(i)) << Addr(i);
  }
  {
    SCOPED_TRACE("delete-node fails inside the undo, in JSON");
    // Joins the add-leaf fault that is still active. The set-up fails at the leaf, the rollback
    // then tries to delete the nodes, and that fails too.
    ASSERT_TRUE(world_->AddFault({.subcommand = "delete-node", .stderrText = "cannot delete", .exitCode = 1}));
    auto r = Run(yes({"--json"}));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Even a failed run with a failed rollback prints nothing on standard output in JSON mode;
    // both errors go to standard error.
    EXPECT_EQ(r.out, "");
    // The setup's cause first, then the undo's error the command ends with.
    EXPECT_IN_ORDER(r.err, {"leaf refused", "cannot delete"});
    EXPECT_EQ(Registry().size(), 4U) << "the undo stopped before unregistering";
  }
  {
    SCOPED_TRACE("delete-node fails inside the undo");
    // The previous rollback stopped halfway, so its remains are cleared by hand: the registry
    // here, nodes and members in the world next, and the unpacked packages last. A leftover
    // registry alone would make the next run refuse to start.
    ASSERT_TRUE(env::WriteRegistry(StatePath(), {}));
    ASSERT_TRUE(world_->Update([](testing::sim::World& w) -> Status {
      for (auto& [name, h] : w.hosts) h.nodes.clear();
      w.cluster.members.clear();
      w.cluster.redundancy = 1;
      return Ok();
    }));
    for (size_t i = 0; i < 4; ++i) fs::remove_all(TarDirOn(i));
    auto r = Run(yes());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_IN_ORDER(r.out, {"Starting rollback", "✘ Failed to delete Dravin node", "✘ ", "leaf refused",
                          "✘ Rollback failed"});
    // Unregistering comes after deleting the nodes, and a failed deletion ends the undo. The hosts
    // stay registered, so the operator can still reach them to clean up.
    EXPECT_LACKS(r.out, "Unregistering hosts");
    EXPECT_HAS(r.err, "cannot delete");
    EXPECT_EQ(Registry().size(), 4U);
  }
}

// Ctrl-C once every host has the package, while the master node is being
// created: the rollback still runs to its end, under a context of its own,
// and leaves the hosts as they were before the run.
TEST_F(SetupCluster, AnInterruptRollsBackWhatTheRunDid) {
  StartHosts(4);
  pkg_ = TarPackage();
  ASSERT_TRUE(world_->AddFault({.subcommand = "create-node", .times = 1, .delayMs = 120000}));
  // Taken before the run starts, so the wait below cannot mistake an older call for the one this
  // run makes.
  const int64_t before = LastCall();
  int64_t creating = 0;
  auto r = RunInGroup([&](pid_t pid) {
    // Creating a node is held open for 120 seconds by the fault, so the signal lands in the middle
    // of it. If no such call appears, the group is killed and the assertion after the run reports
    // it.
    creating = AwaitRunningCall("create-node", before);
    ::kill(-pid, creating != 0 ? SIGINT : SIGKILL);
  });
  ASSERT_TRUE(world_->ClearFaults());
  ASSERT_NE(creating, 0) << "no node creation was ever started\n" << r.out << r.err;
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The interrupt hits after the installs, so the rollback has packages to remove as well as hosts
  // to unregister. The first and the last host stand for all four here; the loop below checks each
  // of them on disk.
  EXPECT_IN_ORDER(r.out, {"Installing Dravin on all hosts...", "Starting rollback",
                          "✓ Uninstalling Dravin 7.0.15 on " + Addr(0), "✓ Uninstalling Dravin 7.0.15 on " + Addr(3),
                          "✓ Unregistered hosts", "✓ Rollback succeeded"});
  EXPECT_LACKS(r.out, "Rollback failed");
  EXPECT_LACKS(r.out, "✓ Created master node");
  EXPECT_TRUE(Registry().empty());
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(Installed(i)) << Addr(i);
  EXPECT_EQ(NodeCount(), 0U);
  EXPECT_TRUE(World().cluster.members.empty());
}

// A second Ctrl-C during that rollback ends it at once: the undo step in
// progress (asking a host's dravinctl, which answers slowly) is cut off and
// the run says the rollback failed.
TEST_F(SetupCluster, ASecondInterruptEndsTheRollback) {
  StartHosts(4);
  pkg_ = TarPackage();
  ASSERT_TRUE(world_->AddFault({.subcommand = "create-node", .times = 1, .delayMs = 120000}));
  const int64_t before = LastCall();
  int64_t creating = 0, undoing = 0;
  // Given a value at once because the callback can return before reaching its second signal.
  auto secondInterrupt = std::chrono::steady_clock::now();
  auto r = RunInGroup([&](pid_t pid) {
    creating = AwaitRunningCall("create-node", before);
    // Without a node creation there is no rollback to interrupt. The group is killed so that the
    // run ends, and the assertion on `creating` gives the reason.
    if (creating == 0) {
      ::kill(-pid, SIGKILL);
      return;
    }
    // Every later call of the hosts' dravinctl answers two minutes late:
    // only the rollback makes any.
    if (!world_->AddFault({.delayMs = 120000})) {
      ::kill(-pid, SIGKILL);
      return;
    }
    ::kill(-pid, SIGINT);
    // Accepts any subcommand newer than the node creation itself. Passing `creating` as the lower
    // limit keeps the interrupted call, which may still look open, from being taken for a step of
    // the rollback.
    undoing = AwaitRunningCall("", creating);
    // Read just before the second signal, so the time spent waiting for the rollback to begin is
    // not counted.
    secondInterrupt = std::chrono::steady_clock::now();
    ::kill(-pid, undoing != 0 ? SIGINT : SIGKILL);
  });
  const auto took = std::chrono::steady_clock::now() - secondInterrupt;
  ASSERT_TRUE(world_->ClearFaults());
  ASSERT_NE(creating, 0) << "no node creation was ever started\n" << r.out << r.err;
  ASSERT_NE(undoing, 0) << "the rollback never asked a host\n" << r.out << r.err;
  // The limit lies far below the 120 seconds by which the pending call is delayed. A run that
  // waited for that answer would exceed it, so staying under 30 seconds means the step was cut
  // off.
  EXPECT_LT(took, std::chrono::seconds(30)) << "the rollback went on after the second interrupt";
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_IN_ORDER(r.out, {"Starting rollback", "✘ Rollback failed"});
  EXPECT_LACKS(r.out, "Rollback succeeded");
}

}  // namespace
}  // namespace rigkit::e2e::deploy
