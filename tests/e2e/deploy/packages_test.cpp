// dravin-deploy install, list-versions and uninstall as an operator runs
// them: loopback SSH hosts with tar install directories of their own, a
// tar package carrying the simulator, a registry written beforehand.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/deploy/expect_text.h"
#include "e2e/deploy/setup_lab.h"
#include "e2e/env/lab.h"
#include "support/process_group.h"
#include "support/pty.h"
#include "support/text_match.h"

namespace rigkit::e2e::deploy {
namespace {

namespace fs = std::filesystem;
using testing::Has;

// Fixture for the package commands. A test calls StartLab first, since TarHost, TarPackage and
// AwaitRunningCall dereference lab_; it then writes the registry with Register and launches the
// program through the inherited Run or through RunInterrupted. Tests about argument checks and an
// empty registry skip StartLab and leave lab_ null.
class DeployPackages : public ManagementHostTest {
 protected:
  DeployPackages() : ManagementHostTest("rigkit_deploy_pkg") {}

  // Returns void because the ASSERT macros need a void function. A failed assertion in here leaves
  // only this helper, so lab_ keeps its previous value. A second call replaces the lab that lab_
  // holds.
  void StartLab(int n, const std::vector<testing::PackageView>& views = {}) {
    auto lab = env::Lab::Create(n, 10, views);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
  }

  // Host i with a tar install directory of its own, owned by the login user
  // (or none with `tarDir` false).
  system::HostPtr TarHost(size_t i, bool tarDir = true) {
    const testing::SshHost* h = lab_->SshHosts().at(i);
    std::string dir;
    if (tarDir) {
      // The host's name becomes the directory name, so host1 installs under root_ + "/tar/host1".
      // The tests rely on that layout when they look for unpacked packages directly on disk.
      dir = root_ + "/tar/" + h->Name();
      fs::create_directories(dir);
      // The test process creates the directory, but the program logs in as the login user, who
      // must be able to write there. Hence the change of owner, which needs the privilege to give
      // files away.
      const struct passwd* pw = ::getpwnam(lab_->Users().login.name.c_str());
      EXPECT_NE(pw, nullptr);
      // EXPECT lets the function run on, as it must here because ASSERT cannot be used where a
      // value is returned. A missing user is therefore reported and the null pointer is still not
      // followed.
      if (pw != nullptr) {
        EXPECT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      // The parent directory gets its mode explicitly, so the login user can pass through it to
      // the host's own directory whatever umask the test process has.
      fs::permissions(root_ + "/tar", fs::perms(0755));
    }
    // With `tarDir` false, `dir` is still empty here and the host is registered without a tar
    // install directory. TarPackageNeedsEveryHostsTarDirectory depends on exactly that.
    return system::NewRemoteHost(h->Name(), "", "", dir, "",
                                 system::Credentials{.Port = h->Port(),
                                                     .Username = lab_->Users().login.name,
                                                     .Host = h->Address(),
                                                     .IdentityFile = lab_->Ssh().IdentityFile()});
  }

  // Writes the registry file directly instead of running a registration command. It can be called
  // again within a test: the pinned dravinctl test does so to give the same host a different
  // registration.
  void Register(const system::HostList& hosts) {
    auto st = env::WriteRegistry(StatePath(), hosts);
    ASSERT_TRUE(st) << st.error().What();
  }

  // Needs a started lab, because the package is built against lab_->World(). The returned path
  // lies below root_ + "/pkgs" and is what the tests hand to --file-path.
  std::string TarPackage(const std::string& version) {
    return SimTarPackage(root_ + "/pkgs", version, lab_->World(), "host1");
  }

  // The release stand-in serving `pkg`; the runs from here on use it.
  std::unique_ptr<testing::ReleaseService> ServeRelease(const std::string& pkg) { return StartRelease(pkg, extraEnv_); }
  // The production channel's index for `tag`: the served tar package as
  // version 7.0.15, with `checksum`.
  static void Index(testing::ReleaseService& service, const std::string& tag, const std::string& checksum) {
    service.SetIndex("production", tag, TarReleaseIndex(checksum));
  }

  // Runs dravin-deploy with `args` as a terminal's foreground job;
  // `interrupt` is called while it runs and may signal its process group.
  testing::ProcessResult RunInterrupted(const std::vector<std::string>& args,
                                        const std::function<void(pid_t)>& interrupt) {
    return testing::RunProcessGroup(Program(), args, {.env = Env(), .dir = root_ + "/work"}, interrupt);
  }

  // Waits (bounded) until the simulator on `host` is answering a call of
  // `subcommand`; false when none came.
  bool AwaitRunningCall(const std::string& host, const std::string& subcommand) {
    // The bound is 6000 polls of 50 ms, about 300 seconds, plus the time spent reading the calls.
    for (int i = 0; i < 6000; ++i) {
      // A failed read of the calls does not end the wait; the next round simply tries again.
      if (auto calls = lab_->World().Calls()) {
        for (const auto& c : *calls) {
          // An end time of 0 means the call is still open. Finished calls do not match, so a
          // `version` call completed by an earlier run in the same test cannot satisfy the wait.
          if (c.host == host && c.subcommand == subcommand && c.endUs == 0) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Null until StartLab succeeds. The package kinds test also resets it between its two rounds.
  std::unique_ptr<env::Lab> lab_;
};

TEST_F(DeployPackages, HelpListsTheCommandsInOrder) {
  auto r = Run({"--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Offset of the previous command's line. Each name must be found at a strictly larger offset, so
  // two swapped commands fail at the later name.
  size_t last = 0;
  for (const char* name : {"env", "version", "install", "list-versions", "uninstall", "upgrade", "setup-cluster",
                           "cluster-in-a-box", "generate-cluster-file"}) {
    // The two spaces in front and the one behind pick out the entry in the command list. "
    // install " cannot match inside "uninstall", and a name mentioned in running text with single
    // spaces is passed over.
    size_t at = r.out.find(std::string("  ") + name + " ");
    // Has to stop the test before the comparison below: npos is the largest size_t, so a missing
    // name would otherwise count as coming after the previous one.
    ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
    EXPECT_GT(at, last) << name << "\n" << r.out;
    last = at;
  }
  auto v = Run({"version", "--json"});
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_TRUE(nlohmann::json::parse(v.out).contains("version")) << v.out;
}

TEST_F(DeployPackages, FlagConflictsAreRefusedBeforeAnyHost) {
  // The hosts h1 and nothere are not registered. A conflict case that names h1 still expects the
  // message about the flags, not "no host found", which fixes the order: arguments are checked
  // before hosts are chosen.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install", "--version", "7.0.15", "--file-path", "/p.deb"},
       "the --version and --file-path arguments cannot be used together"},
      {{"install", "--host", "h1", "--all"}, "the --host and --all arguments cannot be used together"},
      {{"install", "--force-package-format", "zip"},
       "invalid value \"zip\" for --force-package-format: must specify one of \"deb\", \"rpm\", or \"tar\""},
      {{"uninstall"}, "either --version or --all-versions must be provided"},
      {{"uninstall", "--version", "7.0.15", "--all-versions"},
       "the --version and --all-versions arguments cannot be used together"},
      {{"uninstall", "--version", "7.0.15", "--host", "h1", "--all"},
       "the --host and --all arguments cannot be used together"},
      {{"install", "--host", "nothere"}, "no host found with hostname nothere"},
      {{"uninstall", "--all-versions", "--host", "nothere"}, "no host found with hostname nothere"},
      {{"install"}, "no hosts available"},
      {{"upgrade", "--online", "--yes"},
       "the online upgrade is not available in non-interactive mode, arguments --online and --yes cannot be used "
       "together"},
      {{"upgrade", "--version", "7.0.15", "--file-path", "/p.deb"},
       "the --version and --file-path arguments cannot be used together"},
      {{"upgrade", "--yes"},
       "refusing to upgrade a cluster with no master aggregator, make sure that a master aggregator exists in this "
       "cluster and it shows up in 'dravin-admin list-nodes' before continuing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, c.err);
  }
  // TAR is taken as tar: the run goes on to choose hosts.
  auto r = Run({"install", "--force-package-format", "TAR"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "no hosts available");
}

// One story in which each step builds on the state the last one left: an unconfirmed run, an
// install on three hosts, the same install again, a listing, then removal from host2 and finally
// from the other two. Reordering the steps breaks the expected counts.
TEST_F(DeployPackages, TarInstallListAndUninstall) {
  StartLab(3);
  Register({TarHost(0), TarHost(1), TarHost(2)});
  const std::string pkg = TarPackage("7.0.15");

  // JSON without --yes cannot confirm: the refusal record, nothing installed.
  auto r = Run({"install", "--all", "--file-path", pkg, "--json"});
  // Exit code 2 stands for a run that was not confirmed. DecliningAtTheTerminalChangesNothing
  // expects the same code after a typed "n", while refusals and failures in the other tests give
  // 1.
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15"));

  r = Run({"install", "--all", "--file-path", pkg, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The plan and its question are printed even though --yes answers it. Matching the block as one
  // string also fixes the order of the hosts and that nothing stands between their lines.
  EXPECT_HAS(r.out,
             "Rigkit will perform the following actions:\n"
             "  · Install dravin-server 7.0.15 on host1\n"
             "  · Install dravin-server 7.0.15 on host2\n"
             "  · Install dravin-server 7.0.15 on host3\n\nWould you like to continue?");
  for (const char* h : {"host1", "host2", "host3"}) {
    // The match ends at the opening parenthesis, so it leaves open which host gets which number in
    // the progress count that follows.
    EXPECT_HAS(r.out, std::string("✓ Installed dravin-server-7.0.15 on host ") + h + " (");
    EXPECT_TRUE(fs::exists(root_ + "/tar/" + h + "/dravin-server-7.0.15/dravinctl")) << h;
  }
  EXPECT_HAS(r.out, "✓ Successfully installed on 3 hosts\n");
  EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;

  // Again: every host already has it and counts as installed.
  r = Run({"install", "--all", "--file-path", pkg, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* h : {"host1", "host2", "host3"}) {
    EXPECT_HAS(r.out, std::string("✓ Found existing package dravin-server-7.0.15 on host ") + h + " (");
  }
  EXPECT_HAS(r.out, "Successfully installed on 3 hosts");

  // JSON: only the final record.
  r = Run({"list-versions", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Parsing throws on any text before or after the record, so this line also proves that standard
  // output held a single JSON value and no progress lines.
  auto j = nlohmann::json::parse(r.out);
  // Must be an ASSERT, since the entries at index 0 and 2 are read below.
  ASSERT_EQ(j["versions"].size(), 3u) << r.out;
  EXPECT_EQ(j["versions"][0]["host"], "host1");
  EXPECT_EQ(j["versions"][2]["host"], "host3");
  EXPECT_EQ(j["versions"][0]["version"], "7.0.15");
  EXPECT_TRUE(j["versions"][0].contains("package") && j["versions"][0].contains("active")) << r.out;
  r = Run({"list-versions"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Host");
  EXPECT_HAS(r.out, "Active");

  // A host named twice is taken once.
  r = Run({"uninstall", "--version", "7.0.15", "--host", "host2,host2", "--host", "host2", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // host2 was named three times, twice in one comma list and once in a second --host flag. The
  // blank line and question right after this entry, and the count (1/1) below, show that it was
  // planned and handled once.
  EXPECT_HAS(r.out, "  · Uninstall dravin-server version 7.0.15 on host2\n\nWould");
  EXPECT_HAS(r.out, "✓ Uninstalled on host host2 (1/1)\n");
  EXPECT_HAS(r.out, "✓ Successfully uninstalled dravin-server 7.0.15 on 1 host\n");
  EXPECT_FALSE(fs::exists(root_ + "/tar/host2/dravin-server-7.0.15"));

  r = Run({"uninstall", "--all-versions", "--host", "host1,host3", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // A successful uninstall in JSON has nothing to report, and its record is the empty object
  // rather than empty output.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::object()) << r.out;
  r = Run({"list-versions", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // host2 lost its package in the previous step and host1 and host3 in this one, so nothing is
  // left. The key stays present with an empty array, which a reader of the JSON can loop over
  // without a special case.
  EXPECT_EQ(nlohmann::json::parse(r.out)["versions"], nlohmann::json::array()) << r.out;
  EXPECT_FALSE(Has(r.out, "✓")) << r.out;
}

TEST_F(DeployPackages, TarPackageNeedsEveryHostsTarDirectory) {
  StartLab(2);
  // host1 could take the package and host2 could not. A single unsuitable host is enough to refuse
  // the whole run, which the message counts as 1/2.
  Register({TarHost(0), TarHost(1, false)});
  const std::string pkg = TarPackage("7.0.15");
  auto r = Run({"install", "--all", "--file-path", pkg, "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "Unable to install tar package " + pkg + " on 1/2 hosts because they are missing a \"tar-install-dir\".");
  EXPECT_HAS(r.err, "refer to our documentation: https://docs.dravin.example/platform-redir/tar-install\n");
  // host1 had everything it needed and still got nothing, so the check for all hosts comes before
  // the first install.
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15"));
}

// A plain tar under a package's name is refused before any plan or copy,
// so no host's install database gains an entry that never finishes.
TEST_F(DeployPackages, APlainTarIsNoPackage) {
  StartLab(1);
  Register({TarHost(0)});
  const std::string stage = root_ + "/plain";
  // The archive gets the directory and file names a real package has, so a check by name alone
  // would accept it.
  fs::create_directories(stage + "/dravin-server-7.0.16");
  std::ofstream(stage + "/dravin-server-7.0.16/dravinctl") << "#!/bin/sh\n";
  const std::string pkg = root_ + "/pkgs/dravin-server-7.0.16.tar.gz";
  // Without -z, tar writes an uncompressed archive whatever the file is called, so the .tar.gz
  // ending is wrong for this content.
  ASSERT_TRUE(testing::RunLocal("/usr/bin/tar", {"-C", stage, "-cf", pkg, "dravin-server-7.0.16"}));
  fs::permissions(root_ + "/pkgs", fs::perms(0755));

  auto r = Run({"install", "--host", "host1", "--file-path", pkg, "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "could not identify " + pkg + " as a dravin-server Debian, Red Hat, or tar package");
  EXPECT_FALSE(Has(r.out, "Rigkit will perform the following actions")) << r.out;
  // packages.hcl is the host's install database. Its absence shows that the refused package was
  // not even entered there.
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/packages.hcl"));
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.16"));
}

// Ctrl-C while the hosts' packages are listed: no host was installed on,
// and the run says so instead of reporting success.
TEST_F(DeployPackages, AnInterruptWhileListingIsNoSuccess) {
  StartLab(1);
  Register({TarHost(0)});
  // This first install must finish undisturbed. It puts a dravinctl on the host, and without one
  // the second run would have no installed package to ask for its version.
  auto r = Run({"install", "--host", "host1", "--file-path", TarPackage("7.0.15"), "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string pkg = TarPackage("7.0.16");
  // The listing asks the installed package's dravinctl for its version; that
  // call stays open until the interrupt ends it.
  ASSERT_TRUE(lab_->World().AddFault({.host = "host1", .subcommand = "version", .times = 1, .delayMs = 120000}));
  // The fault above is added after the first install, so its single use is left for the
  // interrupted run. It holds the call open for 120 seconds, long enough for polling every 50 ms
  // to see it.
  bool listing = false;
  r = RunInterrupted({"install", "--host", "host1", "--file-path", pkg, "--yes"}, [&](pid_t pid) {
    // The signal that follows goes to the negative pid, meaning the whole process group, as Ctrl-C
    // at a terminal does. If the call was never seen, SIGKILL ends the group instead, and the
    // assertion on `listing` below fails with the reason.
    listing = AwaitRunningCall("host1", "version");
    ::kill(-pid, listing ? SIGINT : SIGKILL);
  });
  ASSERT_TRUE(lab_->World().ClearFaults());
  ASSERT_TRUE(listing) << "the install never listed host1's packages\n" << r.out << r.err;
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "context canceled");
  EXPECT_FALSE(Has(r.out, "Successfully installed")) << r.out;
  EXPECT_FALSE(Has(r.out, "Operation completed successfully")) << r.out;
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.16"));
}

// A host whose package listing fails is named on standard error at the
// default verbosity, in both formats; the JSON record lists the others as
// before.
TEST_F(DeployPackages, AHostWhoseListingFailedIsNamed) {
  StartLab(2);
  Register({TarHost(0), TarHost(1)});
  auto r = Run({"install", "--all", "--file-path", TarPackage("7.0.15"), "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // host2's package database no longer reads.
  std::ofstream(root_ + "/tar/host2/packages.hcl", std::ios::app) << "this is { not hcl\n";
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "human");
    r = json ? Run({"list-versions", "--json"}) : Run({"list-versions"});
    // One unreadable host does not fail the command: the exit code stays 0 and the problem is told
    // on standard error alone. That keeps standard output parseable in the JSON round.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.err, "could not list the installed packages of host host2");
    // A warning about host2 must not mention the healthy host1.
    EXPECT_LACKS(r.err, "host1");
    if (json) {
      auto j = nlohmann::json::parse(r.out);
      ASSERT_EQ(j["versions"].size(), 1u) << r.out;
      EXPECT_EQ(j["versions"][0]["host"], "host1");
    } else {
      EXPECT_HAS(r.out, "host1");
    }
  }
}

// A host registered with the dravinctl of one package keeps running it
// whatever the database marks current: install and upgrade refuse it
// before their plan and change nothing.
TEST_F(DeployPackages, APinnedDravinctlIsRefusedBeforeThePlan) {
  StartLab(1);
  Register({TarHost(0)});
  auto r = Run({"install", "--host", "host1", "--file-path", TarPackage("7.0.14"), "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string dir = root_ + "/tar/host1";
  const std::string pinned = dir + "/dravin-server-7.0.14/dravinctl";
  const testing::SshHost* h = lab_->SshHosts().at(0);
  // The same host as TarHost(0) gives, except for the second argument, which holds the path of one
  // package's dravinctl instead of an empty string. It is registered only now because the install
  // above had to create that file first.
  Register({system::NewRemoteHost(h->Name(), pinned, "", dir, "",
                                  system::Credentials{.Port = h->Port(),
                                                      .Username = lab_->Users().login.name,
                                                      .Host = h->Address(),
                                                      .IdentityFile = lab_->Ssh().IdentityFile()})});
  // Reads a whole file in binary mode, so that the database can be compared byte for byte after
  // each refused run.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string db = slurp(dir + "/packages.hcl");
  const std::string pkg = TarPackage("7.0.15");
  // Three ways to the same refusal: a host picked by name, all hosts, and an upgrade, which takes
  // no host arguments here. A check added to only one of these paths would let another through.
  const std::vector<std::vector<std::string>> runs = {
      {"install", "--host", "host1", "--file-path", pkg, "--yes"},
      {"install", "--all", "--file-path", pkg, "--yes"},
      {"upgrade", "--file-path", pkg, "--yes"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // An exact comparison, unlike the substring checks elsewhere: the refusal has to be everything
    // written to standard error.
    EXPECT_EQ(r.err, "host host1 runs the dravinctl at " + pinned +
                         " (registered with --dravinctl-path); re-register it without --dravinctl-path to install "
                         "another version\n");
    EXPECT_LACKS(r.out, "Rigkit will perform the following actions");
    EXPECT_LACKS(r.out, "Installed");
    // `db` was read before the first of the three runs, so this also catches a change that an
    // earlier run in the loop left behind.
    EXPECT_EQ(slurp(dir + "/packages.hcl"), db);
    EXPECT_FALSE(fs::exists(dir + "/dravin-server-7.0.15"));
  }
}

// Three packages unpacked side by side, 6.8.20 in use: installing 7.0.15
// makes the ready package current without unpacking it again or writing
// the configuration; installing it once more finds it in use.
TEST_F(DeployPackages, AReadyPackageNotInUseIsMadeCurrent) {
  StartLab(1);
  Register({TarHost(0)});
  // The order matters. The last package installed is the one in use, so 6.8.20 ends up current
  // although it is the lowest version.
  for (const char* v : {"7.0.14", "7.0.15", "6.8.20"}) {
    auto r = Run({"install", "--host", "host1", "--file-path", TarPackage(v), "--yes"});
    ASSERT_EQ(r.code, 0) << v << "\n" << r.out << r.err;
  }
  const std::string dir = root_ + "/tar/host1";
  // Joins the active versions, each followed by a space. "6.8.20 " therefore means exactly one
  // active version; none would give an empty string, and two would give something like "7.0.15
  // 6.8.20 ".
  auto active = [&]() -> std::string {
    auto r = Run({"list-versions", "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string out;
    // The parsed value needs a name. Looping over the "versions" entry of a temporary would leave
    // the loop with a reference into an object that may already be destroyed.
    const auto listed = nlohmann::json::parse(r.out);
    for (const auto& v : listed["versions"]) {
      if (v["active"] == true) out += v["version"].get<std::string>() + " ";
    }
    return out;
  };
  ASSERT_EQ(active(), "6.8.20 ");
  // What an unpacking or the post-install set-up would change.
  std::ofstream(dir + "/dravin-server-7.0.15/MARKER") << "edited\n";
  // The lock file is removed so that its return would betray a write of the node configuration.
  // Its absence is checked after both of the following installs.
  fs::remove(dir + "/nodes/nodes.hcl.lock");

  const std::string pkg = TarPackage("7.0.15");
  auto r = Run({"install", "--host", "host1", "--file-path", pkg, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The package is already on disk, yet the run reports "Installed" and not "Found existing
  // package", because it changed which version is current. The second message is kept for a
  // package that is already in use, as the repeated install below shows.
  EXPECT_FALSE(Has(r.out, "Found existing package")) << r.out;
  EXPECT_HAS(r.out, "✓ Installed dravin-server-7.0.15 on host host1 (1/1)\n");
  EXPECT_HAS(r.out, "✓ Successfully installed on 1 host\n");
  EXPECT_EQ(active(), "7.0.15 ");
  std::ifstream marker(dir + "/dravin-server-7.0.15/MARKER");
  // The edited file still has its content, so the package directory was neither replaced nor
  // unpacked a second time.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "edited\n");
  EXPECT_FALSE(fs::exists(dir + "/nodes/nodes.hcl.lock"));

  // Now in use: found, and nothing changes.
  r = Run({"install", "--host", "host1", "--file-path", pkg, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✓ Found existing package dravin-server-7.0.15 on host host1 (1/1)\n");
  EXPECT_EQ(active(), "7.0.15 ");
  EXPECT_FALSE(fs::exists(dir + "/nodes/nodes.hcl.lock"));
}

TEST_F(DeployPackages, FromTheReleaseService) {
  StartLab(1);
  Register({TarHost(0)});
  const std::string pkg = TarPackage("7.0.15");
  // The package must exist before it is served. Starting the service also fills extraEnv_, so it
  // has to come before the runs that should find it.
  auto service = ServeRelease(pkg);
  ASSERT_TRUE(service);
  auto sum = testing::RunLocal("/usr/bin/sha256sum", {pkg});
  ASSERT_TRUE(sum) << sum.error().What();
  // sha256sum prints 64 hexadecimal digits followed by the file name; the first 64 characters are
  // the digest.
  Index(*service, "7.0.15", sum->substr(0, 64));
  // A second tag for the same package, with a checksum of the right length that does not belong to
  // it. The run with "production:broken" thus fails at verification and not because a file is
  // missing.
  Index(*service, "broken", std::string(64, '0'));

  auto r = Run({"install", "--host", "host1", "--version", "production:broken", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Failed to download dravin-server production:broken\n");
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15"));
  // The file rejected for its checksum must not stay behind. The same count is expected after the
  // successful install below, so cleaning up does not depend on the outcome.
  EXPECT_EQ(TmpFiles(), 0);

  r = Run({"install", "--host", "host1", "--version", "production:7.0.15", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions:\n  · Download dravin-server 7.0.15");
  // Both plan entries are matched in one string, with the blank line between them, which fixes the
  // download as the step listed before the install.
  EXPECT_HAS(r.out, "Download dravin-server 7.0.15\n\n  · Install dravin-server 7.0.15 on host1\n");
  EXPECT_HAS(r.out, "Downloading dravin-server production:7.0.15\n");
  EXPECT_HAS(r.out, "✓ Downloaded dravin-server production:7.0.15\n");
  EXPECT_HAS(r.out, "✓ Installed dravin-server-7.0.15 on host host1 (1/1)");
  EXPECT_TRUE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl"));
  EXPECT_EQ(TmpFiles(), 0);

  // JSON: no spinner or progress line, only the record.
  r = Run({"install", "--host", "host1", "--version", "7.0.15", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::object()) << r.out;
}

TEST_F(DeployPackages, OneFailingHostDoesNotStopTheOthers) {
  StartLab(3);
  Register({TarHost(0), TarHost(1), TarHost(2)});
  const std::string pkg = TarPackage("7.0.15");
  // host2's install directory is not the login user's to write.
  ASSERT_EQ(::chown((root_ + "/tar/host2").c_str(), 0, 0), 0);
  auto r = Run({"install", "--all", "--file-path", pkg, "--yes"});
  // Two of three installs succeeded, but one failed host is enough for exit code 1.
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Failed to install dravin-server-7.0.15 on host host2 (");
  EXPECT_HAS(r.out, "Successfully installed on 2 hosts\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl"));
  EXPECT_TRUE(fs::exists(root_ + "/tar/host3/dravin-server-7.0.15/dravinctl"));

  // Nodes on two hosts: every host's problem in one error, nothing removed.
  auto id = lab_->World().AddNode("host1", {.role = "Leaf", .port = 3306});
  ASSERT_TRUE(id);
  auto id3 = lab_->World().AddNode("host3", {.role = "Leaf", .port = 3306});
  ASSERT_TRUE(id3);
  r = Run({"uninstall", "--all-versions", "--host", "host1,host3", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Both hosts appear in one message, joined by a newline. Stopping at host1 would make the
  // operator discover host3's nodes only on the next attempt.
  EXPECT_HAS(r.err, "nodes still exist on host host1: " + *id + "\nnodes still exist on host host3: " + *id3);
  EXPECT_TRUE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl"));
  // Nodes block the removal of a host's last package, so they are taken out of the simulated world
  // directly. Otherwise the uninstall further down would fail on host1 and host3 as well.
  ASSERT_TRUE(lab_->World().Update([](testing::sim::World& w) -> Status {
    w.hosts["host1"].nodes.clear();
    w.hosts["host3"].nodes.clear();
    return Ok();
  }));

  // Now host2 installs; then its removal fails while the others' succeed.
  ASSERT_TRUE(lab_->SshHosts().size() == 3);
  const struct passwd* pw = ::getpwnam(lab_->Users().login.name.c_str());
  ASSERT_NE(pw, nullptr);
  // Gives the directory back to the login user, undoing the change of owner above. The next
  // install finds the package on host1 and host3 and adds it on host2.
  ASSERT_EQ(::chown((root_ + "/tar/host2").c_str(), pw->pw_uid, pw->pw_gid), 0);
  r = Run({"install", "--all", "--file-path", pkg, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Mode 0555 takes away write permission, and removing an entry from a directory requires it. The
  // login user can still read the installed package but cannot delete its directory.
  ASSERT_EQ(::chmod((root_ + "/tar/host2").c_str(), 0555), 0);
  r = Run({"uninstall", "--version", "7.0.15", "--all", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Failed to uninstall on host host2 (");
  EXPECT_HAS(r.out, "✓ Uninstalled on host host1 (");
  EXPECT_HAS(r.out, "✓ Uninstalled on host host3 (");
  // The summary counts successes only: three hosts were asked, host2 failed, and 2 are reported.
  EXPECT_HAS(r.out, "✓ Successfully uninstalled dravin-server 7.0.15 on 2 hosts\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15"));
  EXPECT_TRUE(fs::exists(root_ + "/tar/host2/dravin-server-7.0.15"));
  ASSERT_EQ(::chmod((root_ + "/tar/host2").c_str(), 0755), 0);
}

TEST_F(DeployPackages, DecliningAtTheTerminalChangesNothing) {
  StartLab(2);
  Register({TarHost(0), TarHost(1)});
  const std::string pkg = TarPackage("7.0.15");
  auto service = ServeRelease(pkg);
  ASSERT_TRUE(service);
  // An install with neither --version nor --file-path looks up the tag "latest". The checksum need
  // not match the package, because the run is declined before any download would verify it.
  Index(*service, "latest", std::string(64, '0'));
  struct Case {
    std::vector<std::string> args;
    std::string plan;
  };
  // One case has the package at hand and the other would have to download it. Both must leave
  // nothing behind after a "no".
  for (const Case& c : std::vector<Case>{
           {{"install", "--all", "--file-path", pkg}, "  · Install dravin-server 7.0.15 on host2\n"},
           {{"install", "--all"}, "  · Download dravin-server 7.0.15"},
       }) {
    testing::Pty pty;
    ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
    ASSERT_TRUE(pty.Start(Program(), c.args, Env()));
    // Waits for the question and then for the colon that ends the prompt before typing. The plan
    // is printed before the question, so it is already part of what has been seen when it is
    // checked.
    pty.ReadUntil("Would you like to continue?");
    pty.ReadUntil(": ");
    EXPECT_HAS(pty.Seen(), c.plan);
    pty.Type("n\n");
    EXPECT_EQ(pty.Wait(), 2) << pty.Seen();
    EXPECT_HAS(pty.Seen(), "Changes aborted");
    EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15")) << pty.Seen();
    EXPECT_FALSE(fs::exists(root_ + "/tar/host2/dravin-server-7.0.15")) << pty.Seen();
    EXPECT_EQ(TmpFiles(), 0);
  }
  // The index may be fetched, since the plan names the version it yields. The package itself must
  // not be requested before the operator agrees.
  for (const auto& path : service->Paths()) EXPECT_FALSE(Has(path, "pkg.tar.gz")) << "downloaded after a no";
}

// Two versions on one host: the one a running node was started from stays,
// the other may go.
TEST_F(DeployPackages, TheVersionARunningNodeUsesIsKept) {
  StartLab(1);
  Register({TarHost(0)});
  // 7.0.16 is installed last and becomes the current version. The node below is still started from
  // 7.0.15, so the version in use by a node and the current version differ on purpose.
  for (const char* v : {"7.0.15", "7.0.16"}) {
    auto r = Run({"install", "--host", "host1", "--file-path", TarPackage(v), "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // Added as stopped, so that the start-node call below, made with one particular package's
  // dravinctl, decides which version the node runs.
  auto id = lab_->World().AddNode("host1", {.role = "Leaf", .port = 3306, .processState = "Stopped"});
  ASSERT_TRUE(id) << id.error().What();
  // Runs the unpacked 7.0.15 program directly, without SSH. This works because the loopback hosts'
  // install directories lie on this machine.
  auto started = testing::RunProcess(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl",
                                     {"--json", "--yes", "start-node", "--dravin-id", *id});
  ASSERT_EQ(started.code, 0) << started.out << started.err;

  auto r = Run({"uninstall", "--version", "7.0.15", "--host", "host1", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "cannot uninstall dravin-server version 7.0.15: the following nodes are still using it: " + *id);
  EXPECT_TRUE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl"));

  // The node still exists, yet removal succeeds: nodes in general only stand in the way of a
  // host's last version, and this node uses the other one.
  r = Run({"uninstall", "--version", "7.0.16", "--host", "host1", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.16"));
  EXPECT_TRUE(fs::exists(root_ + "/tar/host1/dravin-server-7.0.15/dravinctl"));

  // Now the last version: the nodes themselves stand in the way.
  r = Run({"uninstall", "--version", "7.0.15", "--host", "host1", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "cannot uninstall dravin-server version 7.0.15 on host host1 because it is the last version "
                    "installed and nodes still exist");
}

// Debian and RPM hosts: the package tool runs as root through sudo, in each
// host's own view of the tools, so an install on one host shows on no other.
TEST_F(DeployPackages, DebianAndRpmHostsInstallListAndUninstallThroughSudo) {
  struct Kind {
    const char* name;
    bool deb;
  };
  for (const Kind& k : {Kind{"deb", true}, Kind{"rpm", false}}) {
    SCOPED_TRACE(k.name);
    // Exactly one of the two package tools is visible on a host, so the package format fits a
    // single tool in each round.
    const testing::PackageView view{.dpkg = k.deb, .rpm = !k.deb};
    StartLab(2, {view, view});
    // This user's sudo asks for no password. The runs use --yes without a terminal, so there would
    // be nobody to type one.
    const std::string user = lab_->Users().without_password.name;
    Register({lab_->Host(0, user), lab_->Host(1, user)});
    // The package name carries the version itself. The Debian version also has a revision,
    // 7.0.15-1, yet the uninstall below asks for 7.0.15 in both rounds, so the revision must not
    // prevent the match.
    testing::ServerPackage spec{.name = "dravin-server7.0.15",
                                .version = k.deb ? "7.0.15-1" : "7.0.15",
                                .files = testing::SimDravinctlFiles("7.0.15", lab_->World().Dir(), "host1")};
    auto pkg = k.deb ? testing::BuildDeb(root_ + "/pkgs", spec) : testing::BuildRpm(root_ + "/pkgs", spec);
    ASSERT_TRUE(pkg) << pkg.error().What();
    fs::permissions(root_ + "/pkgs", fs::perms(0755));

    auto r = Run({"install", "--host", "host1", "--file-path", *pkg, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ Installed dravin-server7.0.15 on host host1 (1/1)");
    // ViewDir is where the test finds a host's own /opt. Looking into both views shows that the
    // install reached host1 and did not leak into host2.
    EXPECT_TRUE(fs::exists(lab_->SshHosts()[0]->ViewDir() + "/opt/dravin-server7.0.15/dravinctl"));
    EXPECT_FALSE(fs::exists(lab_->SshHosts()[1]->ViewDir() + "/opt/dravin-server7.0.15"));

    // Debian's rpm keeps its database in the caller's home, so only root
    // sees what was installed, and list-versions runs as the login user.
    if (k.deb) {
      r = Run({"list-versions", "--json"});
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      auto j = nlohmann::json::parse(r.out);
      ASSERT_EQ(j["versions"].size(), 1U) << r.out;
      EXPECT_EQ(j["versions"][0]["host"], "host1");
      EXPECT_EQ(j["versions"][0]["package"], "dravin-server7.0.15");
    }

    r = Run({"install", "--all", "--file-path", *pkg, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ Found existing package dravin-server7.0.15 on host host1 (");
    EXPECT_HAS(r.out, "✓ Installed dravin-server7.0.15 on host host2 (");

    r = Run({"uninstall", "--version", "7.0.15", "--all", "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ Successfully uninstalled dravin-server 7.0.15 on 2 hosts\n");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(fs::exists(lab_->SshHosts()[i]->ViewDir() + "/opt/dravin-server7.0.15/dravinctl")) << i;
    }
    // StartLab creates the new lab before it assigns lab_, so without this reset the first round's
    // hosts would still be running while the second round's are set up.
    lab_.reset();
  }
}

TEST_F(DeployPackages, NoHostRegisteredListsNothing) {
  auto r = Run({"list-versions"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No versions found\n");
  r = Run({"list-versions", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Both sides are parsed, so the comparison is about content and does not depend on spacing or
  // line breaks in the output.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"versions": []})"));
}

}  // namespace
}  // namespace rigkit::e2e::deploy
