// dravin-rigkit-config end to end: real sshd hosts on loopback (the shared
// harness), the real ssh-keyscan and the harness's ssh wrappers on PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/rigkit_config/sandbox.h"
#include "support/process_table.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "util/defer.h"
#include "support/text_match.h"

namespace rigkit::e2e::hostreg {
namespace {

using testing::SshHost;
using testing::SshLab;

using testing::Has;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

std::string Addr(const SshHost& h) { return h.Address(); }

class RigkitConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/ssh-keyscan", X_OK) != 0) {
      setupError_ = "ssh-keyscan is not installed (/usr/bin/ssh-keyscan)";
      return;
    }
    auto lab = SshLab::Create();
    if (!lab) {
      setupError_ = "the loopback sshd harness could not start: " + lab.error().What();
      return;
    }
    lab_ = lab->release();
    auto hosts = lab_->StartHosts(4);
    if (!hosts) {
      setupError_ = "could not start sshd hosts: " + hosts.error().What();
      return;
    }
    hosts_ = *hosts;
    // The fourth host answers with the first host's key: one machine seen
    // under two addresses.
    SshHost* twin = hosts_[3];
    (void)twin->Stop();
    std::filesystem::copy_file(hosts_[0]->Dir() + "/host_key", twin->Dir() + "/host_key",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(hosts_[0]->Dir() + "/host_key.pub", twin->Dir() + "/host_key.pub",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((twin->Dir() + "/host_key").c_str(), 0600);
    if (auto st = twin->Start(); !st) setupError_ = "could not restart the twin sshd: " + st.error().What();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    sb_.env["PATH"] = lab_->BinDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }

  // "--host user@addr:port -i key" of harness host i.
  std::vector<std::string> HostArgs(int i) const {
    const SshHost& h = *hosts_[i];
    return {"--host", fmt::format("{}@{}:{}", lab_->LoginUser(), h.Address(), h.Port()), "-i", lab_->IdentityFile()};
  }

  hostreg::Run Register(int i, std::vector<std::string> extra = {}, bool json = false) {
    std::vector<std::string> args{"register-host", "--yes"};
    if (json) args.push_back("--json");
    auto h = HostArgs(i);
    args.insert(args.end(), h.begin(), h.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return sb_.Program(args);
  }

  static inline SshLab* lab_ = nullptr;
  static inline std::vector<SshHost*> hosts_;
  static inline std::string setupError_;
  Sandbox sb_;
};

TEST_F(RigkitConfig, RegisterListAndRefuseDuplicates) {
  const std::string user = lab_->LoginUser();
  const std::string key = lab_->IdentityFile();
  const std::string a1 = Addr(*hosts_[0]), a2 = Addr(*hosts_[1]), a3 = Addr(*hosts_[2]);

  // The first host enters an empty registry: no check, no scan.
  auto r = Register(0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to register the following host:\n  · Host: " + a1 + "\n  · Localhost: false\n  · Port: " +
                        std::to_string(hosts_[0]->Port()) + "\n  · Username: " + user + "\n  · Identity File: " + key +
                        "\n\nWould you like to continue?");
  EXPECT_HAS(r.out, "✓ Successfully registered host " + a1 + "\n");
  EXPECT_FALSE(Has(r.out, "Performing host checks"));

  // The second one is compared with the first by its host keys.
  r = Register(1, {}, /*json=*/true);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["hosts"].size(), 1u);
  EXPECT_EQ(j["hosts"][0]["host"], a2);
  EXPECT_EQ(j["hosts"][0]["localhost"], false);
  EXPECT_EQ(j["hosts"][0]["ssh"]["port"], hosts_[1]->Port());
  EXPECT_EQ(j["hosts"][0]["ssh"]["username"], user);
  EXPECT_EQ(j["hosts"][0]["ssh"]["host"], a2);
  EXPECT_EQ(j["hosts"][0]["ssh"]["identityFile"], key);

  // The third carries a tar install directory of its own.
  r = Register(2, {"--tar-install-dir", "/opt/dravin-tar"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Performing host checks");
  EXPECT_HAS(r.out, "✓ Successfully performed host check. No duplicate hosts found.\n");
  EXPECT_HAS(r.out, "  · Tar Install Dir: /opt/dravin-tar\n  · Tar Install State: /opt/dravin-tar/packages.hcl\n");

  // Another address of the first machine: the same host keys.
  r = Register(3);
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "✘ Host check failed.\n");
  EXPECT_EQ(r.err, "failed to register host: host already exists: host " + Addr(*hosts_[3]) +
                       " has the same ssh host keys as " + a1 +
                       ", rigkit doesn't support registering the same host twice\n");
  EXPECT_FALSE(Has(r.out, "Rigkit is about to register"));

  // A hostname that is registered already, whatever the address.
  r = Register(2, {"--cluster-hostname", a2});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to register host: host already exists: duplicate hostname: " + a2 + "\n");

  // The table, the JSON list and one name per line.
  r = sb_.Program({"list-hosts"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Host");
  EXPECT_HAS(r.out, "Local Host");
  EXPECT_HAS(r.out, "SSH address");
  EXPECT_HAS(r.out, "Identity File");
  for (int i = 0; i < 3; ++i) {
    EXPECT_HAS(r.out, fmt::format("{}@{}:{}", user, hosts_[i]->Address(), hosts_[i]->Port()));
  }
  r = sb_.Program({"list-hosts", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["hosts"].size(), 3u);
  EXPECT_EQ(j["hosts"][0]["host"], a1);
  EXPECT_EQ(j["hosts"][2]["host"], a3);
  r = sb_.Program({"list-hosts", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, a1 + "\n" + a2 + "\n" + a3 + "\n");
}

TEST_F(RigkitConfig, DeclinedConfirmationChangesNothing) {
  ASSERT_EQ(sb_.Program({"list-hosts"}).code, 0);
  const std::string before = sb_.Read(sb_.StatePath());

  std::vector<std::string> args{"register-host"};
  auto h = HostArgs(1);
  args.insert(args.end(), h.begin(), h.end());
  auto r = sb_.Program(args, "n\n");
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_HAS(r.out, "Would you like to continue? [y/N]: ");
  EXPECT_HAS(r.out, "Changes aborted");

  // In JSON mode nothing is asked: without --yes the answer is no, and the
  // refusal is the one JSON document.
  args.push_back("--json");
  r = sb_.Program(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["message"],
            "Changes aborted. --json must be used with --yes to skip user prompts and procceed with changes.");
  EXPECT_EQ(sb_.Read(sb_.StatePath()), before);
}

// Twenty operators at once, each with a host of its own (own address, own
// host key): every registration lands once, then every unregistration, then
// ten of each mixed; nothing is lost and nothing comes back.
TEST_F(RigkitConfig, ConcurrentRegistrationsAllLand) {
  auto more = lab_->StartHosts(20);
  ASSERT_TRUE(more) << more.error().What();
  std::vector<std::string> addrs;
  for (const SshHost* h : *more) addrs.push_back(Addr(*h));
  auto registration = [&](size_t i) {
    const SshHost& h = *(*more)[i];
    return std::vector<std::string>{"register-host", "--yes", "--host",
                                    fmt::format("{}@{}:{}", lab_->LoginUser(), h.Address(), h.Port()), "-i",
                                    lab_->IdentityFile()};
  };
  auto unregistration = [&](size_t i) {
    return std::vector<std::string>{"unregister-host", "-y", "--host", addrs[i]};
  };
  auto listed = [&] {
    auto r = sb_.Program({"list-hosts", "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  auto together = [&](const std::vector<std::vector<std::string>>& runs, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    auto results = sb_.Together(runs);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int waited = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      waited += Has(r.err, "retry") || Has(r.out, "retry") ? 1 : 0;
    }
    std::printf("%s: %zu processes at once, %lld ms, %d said they retried\n", what, runs.size(),
                static_cast<long long>(ms.count()), waited);
  };
  std::vector<std::string> sorted = addrs;
  std::sort(sorted.begin(), sorted.end());

  std::vector<std::vector<std::string>> runs;
  for (size_t i = 0; i < addrs.size(); ++i) runs.push_back(registration(i));
  together(runs, "register-host");
  EXPECT_EQ(listed(), sorted);
  struct stat info {};
  ASSERT_EQ(::stat(sb_.StatePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(sb_.Read(sb_.StatePath()).rfind("version = 1\n\n", 0), 0u);

  runs.clear();
  for (size_t i = 0; i < addrs.size(); ++i) runs.push_back(unregistration(i));
  together(runs, "unregister-host");
  EXPECT_TRUE(listed().empty());

  // The first ten are registered again, then leave while the other ten come.
  runs.clear();
  for (size_t i = 0; i < 10; ++i) runs.push_back(registration(i));
  together(runs, "register-host (first ten)");
  runs.clear();
  for (size_t i = 0; i < 10; ++i) runs.push_back(unregistration(i));
  for (size_t i = 10; i < 20; ++i) runs.push_back(registration(i));
  together(runs, "unregister-host and register-host mixed");
  std::vector<std::string> lastTen(addrs.begin() + 10, addrs.end());
  std::sort(lastTen.begin(), lastTen.end());
  EXPECT_EQ(listed(), lastTen);
  for (SshHost* h : *more) (void)h->Stop();
}

// Eight operators registering the same host at once: the duplicate check
// holds under the registry's lock too, so exactly one run registers it, the
// others fail as a duplicate would at any time, and every program still
// loads the file.
TEST_F(RigkitConfig, ConcurrentRegistrationsOfOneHostKeepOne) {
  const std::string addr = Addr(*hosts_[1]);
  auto same = [](std::vector<std::string> args) { return std::vector<std::vector<std::string>>(8, args); };
  std::vector<std::string> remote{"register-host", "--yes"};
  for (const auto& a : HostArgs(1)) remote.push_back(a);
  std::vector<std::vector<std::string>> differentLocal;
  for (int i = 1; i <= 8; ++i) {
    differentLocal.push_back({"register-host", "--yes", "--localhost", "--cluster-hostname", fmt::format("lh{}", i)});
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;
    // The refusal's text, given the hostname the successful run registered.
    std::function<std::string(const std::string& kept)> refusal;
  };
  const std::vector<Case> cases = {
      {"one remote host", same(remote),
       [](const std::string& kept) { return "duplicate hostname: " + kept; }},
      {"one local name", same({"register-host", "--yes", "--localhost", "--cluster-hostname", "lh1"}),
       [](const std::string& kept) { return "existing local host found: " + kept; }},
      {"different local names", differentLocal,
       [](const std::string& kept) { return "existing local host found: " + kept; }},
  };
  // A few rounds each: without the lock's check one round may pass by luck.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      Sandbox sb;
      sb.env["PATH"] = sb_.env.at("PATH");
      auto results = sb.Together(c.runs);
      auto listed = sb.Program({"list-hosts", "-q"});
      ASSERT_EQ(listed.code, 0) << listed.err;
      std::istringstream lines(listed.out);
      std::vector<std::string> kept;
      for (std::string line; std::getline(lines, line);) kept.push_back(line);
      ASSERT_EQ(kept.size(), 1u) << listed.out;
      if (std::string(c.name) == "one remote host") {
        EXPECT_EQ(kept[0], addr);
      }
      int succeeded = 0;
      for (const auto& r : results) {
        if (r.code == 0) {
          ++succeeded;
          continue;
        }
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "failed to register host: host already exists: " + c.refusal(kept[0]) + "\n") << r.out;
      }
      EXPECT_EQ(succeeded, 1);
      const std::string file = sb.Read(sb.StatePath());
      size_t blocks = 0;
      for (size_t at = file.find("host {"); at != std::string::npos; at = file.find("host {", at + 1)) ++blocks;
      EXPECT_EQ(blocks, 1u) << file;
    }
  }
}

TEST_F(RigkitConfig, UnscannableNewHostWarnsOnStandardErrorInJSON) {
  auto r = sb_.Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "mgmt"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // A second local host is refused under any name, before any scan.
  r = sb_.Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed to register host: host already exists: existing local host found: mgmt\n");

  // A cluster hostname where nothing listens: its keys cannot be read,
  // and the skipped comparison is said on standard error.
  std::vector<std::string> args{"register-host", "--yes", "--json", "--cluster-hostname", "127.0.0.250"};
  auto h = HostArgs(0);
  args.insert(args.end(), h.begin(), h.end());
  r = sb_.Program(args);
  EXPECT_HAS(r.err, "{\"warning\":\"failed to calculate unique fingerprint for host 127.0.0.250, skipping "
                    "host-key based uniqueness check; please ensure that all registered hosts are unique; error = "
                    "ssh-keyscan against host 127.0.0.250 failed.");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["hosts"][0]["host"], "127.0.0.250");
  EXPECT_EQ(j["hosts"][0]["ssh"]["host"], Addr(*hosts_[0]));

  r = sb_.Program({"list-hosts", "--json"});
  j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["hosts"].size(), 2u);
  EXPECT_EQ(j["hosts"][0]["host"], "mgmt");
  EXPECT_EQ(j["hosts"][0]["localhost"], true);
  EXPECT_FALSE(j["hosts"][0].contains("ssh"));
}

TEST_F(RigkitConfig, UnsafeNamesAndFlagRules) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--host=-oProxyCommand=touch%20x"}, "hostname \"-oProxyCommand=touch%20x\" must not begin with \"-\"\n"},
      {{"--host", "db1", "--cluster-hostname", "db'1"}, "hostname \"db'1\" must not contain quotes or backslashes\n"},
      {{"--host", "us\"er@db1"}, "SSH user name \"us\"er\" must not contain quotes or backslashes\n"},
      {{}, "--host or --localhost must be specified\n"},
      {{"--localhost", "--cluster-hostname", "m", "-i", "/k"},
       "the --identity-file flag cannot be used with --localhost\n"},
      {{"--host", "db1", "--tar-install-state", "/x/packages.hcl"},
       "the --tar-install-dir flag is required when using --tar-install-state\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"register-host", "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sb_.Program(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  auto r = sb_.Program({"register-host", "--host", "db1:0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "invalid ssh address: ssh port invalid");
  r = sb_.Program({"list-hosts"});
  EXPECT_EQ(r.out, "No hosts registered\n");
  r = sb_.Program({"list-hosts", "-q"});
  EXPECT_EQ(r.out, "");
  r = sb_.Program({"list-hosts", "--json"});
  EXPECT_EQ(r.out, "{\n  \"hosts\": []\n}\n");
}

TEST_F(RigkitConfig, DescribeHostResolvesTarInstallPaths) {
  const std::string tar = sb_.Root() + "/tar";
  sb_.Write("tar/packages.hcl", "version = 1\n\npackage {\n  path    = \"dravin-server-8.1.0\"\n  current = true\n}\n");
  sb_.Write("tar/dravinctl.hcl", "");
  auto r = sb_.Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "tarhost", "--tar-install-dir", tar});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  r = sb_.Program({"describe-host", "--host", "tarhost", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["host"], "tarhost");
  EXPECT_EQ(j["localhost"], true);
  EXPECT_FALSE(j.contains("ssh"));
  EXPECT_EQ(j["dravinctlPath"], tar + "/dravin-server-8.1.0/dravinctl");
  EXPECT_EQ(j["dravinctlConfigPath"], tar + "/dravinctl.hcl");
  EXPECT_EQ(j["tarInstallDir"], tar);
  EXPECT_EQ(j["tarInstallState"], tar + "/packages.hcl");

  r = sb_.Program({"describe-host", "--host", "tarhost"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Host");
  EXPECT_HAS(r.out, "Local Host");
  EXPECT_HAS(r.out, "Yes");
  EXPECT_HAS(r.out, tar + "/dravin-server-8.1.0/dravinctl");
  EXPECT_HAS(r.out, "Tar Install State");

  // A broken install database is reported, and what is known is shown.
  sb_.Write("tar/packages.hcl", "version = 1\n\npackage {\n  path = \"a\"\n  current = true\n}\npackage {\n  path = "
                                "\"b\"\n  current = true\n}\n");
  r = sb_.Program({"describe-host", "--host", "tarhost"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Could not resolve dravinctl paths: multiple packages marked current: a, b\n");
  EXPECT_HAS(r.out, "Tar Install Directory");

  r = sb_.Program({"describe-host"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "flag --host is required\n");
  r = sb_.Program({"describe-host", "--host", "nowhere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no host found with hostname nowhere\n");
}

TEST_F(RigkitConfig, DescribePackageHostWithoutConnecting) {
  // A package-installed host is described from the registry alone: its
  // address belongs to a network that is never routed.
  sb_.Write("data/dravin-rigkit/rigkit-state.hcl",
            "version = 1\n\nhost {\n  hostname  = \"db9\"\n  localhost = false\n  ssh {\n    user       = \"ops\"\n"
            "    host       = \"192.0.2.1\"\n    port       = 2222\n    privateKey = \"/keys/id\"\n  }\n}\n");
  auto r = sb_.Program({"describe-host", "--host", "db9", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["host"], "db9");
  EXPECT_EQ(j["ssh"]["host"], "192.0.2.1");
  EXPECT_EQ(j["ssh"]["port"], 2222);
  EXPECT_EQ(j["ssh"]["username"], "ops");
  EXPECT_EQ(j["ssh"]["identityFile"], "/keys/id");
  EXPECT_FALSE(j.contains("dravinctlPath"));
  EXPECT_FALSE(j.contains("tarInstallDir"));
}

TEST_F(RigkitConfig, DescribeUnreachableTarHostShowsWhatIsKnown) {
  // Nothing listens on port 1 of the loopback address.
  sb_.Write("data/dravin-rigkit/rigkit-state.hcl",
            "version = 1\n\nhost {\n  hostname      = \"tar9\"\n  localhost     = false\n  tarInstallDir = "
            "\"/opt/t\"\n  ssh {\n    user = \"\"\n    host = \"127.0.0.1\"\n    port = 1\n    privateKey = \"\"\n"
            "  }\n}\n");
  auto r = sb_.Program({"describe-host", "--host", "tar9"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Could not connect to host tar9: ");
  EXPECT_HAS(r.out, "/opt/t/packages.hcl");
  EXPECT_HAS(r.out, "127.0.0.1:1");
}


// The session directories of the sandbox's runtime directory.
std::vector<std::string> SessionDirsOf(const std::string& runtimeDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(runtimeDir, ec)) {
    if (e.path().filename().string().starts_with("dravin-rigkit")) out.push_back(e.path());
  }
  return out;
}

// A run held at its confirmation (its SSH master up, its session directory
// made), then interrupted as an operator would: Ctrl-C to its process group
// until it ends, or `kill` (SIGTERM) to the program. A second Ctrl-C that no
// clean-up takes ends the program with the interrupt's status, and its
// session directory goes first; a request to end is an interrupt, which the
// run takes to its ordinary end (here: once the question has its answer, a
// no), so Close removes the session directory. Either way no SSH of the run stays.
TEST_F(RigkitConfig, AnInterruptOrARequestToEndAtAQuestionLeavesNoSessionDirectory) {
  struct Case {
    const char* name;
    bool term;         // SIGTERM to the program first
    bool ctrlC;        // then Ctrl-C to the group until the run ends
    bool killedByInt;  // the run ends of the interrupt, else it exits
  };
  const Case cases[] = {
      {"Ctrl-C twice", false, true, true},
      {"SIGTERM, then Ctrl-C twice", true, true, true},
      {"SIGTERM, then the answer", true, false, false},
  };
  const std::string runtimeDir = sb_.Root() + "/run";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outPath = sb_.Root() + "/tmp/held.out";
    std::filesystem::remove(outPath);
    std::vector<std::string> args{std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config", "register-host"};
    auto h = HostArgs(0);
    args.insert(args.end(), h.begin(), h.end());
    std::vector<std::string> envs = testing::ChildEnvironment(sb_.env);
    // Made before the fork: the child of a threaded process allocates
    // nothing before it execs (another thread may have held the
    // allocator's lock).
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A session and group of its own, as a terminal's foreground job.
      ::setsid();
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    int status = 0;
    bool ended = false;
    util::Defer reap([&] {
      if (in[1] >= 0) ::close(in[1]);
      if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      for (const auto& d : SessionDirsOf(runtimeDir)) std::filesystem::remove_all(d);
    });
    for (int i = 0; i < 1200 && !ended && sb_.Read(outPath).find("continue?") == std::string::npos; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(ended) << sb_.Read(outPath);
    ASSERT_NE(sb_.Read(outPath).find("continue?"), std::string::npos) << sb_.Read(outPath);
    const std::vector<std::string> sessions = SessionDirsOf(runtimeDir);
    ASSERT_EQ(sessions.size(), 1u);

    if (c.term) ::kill(pid, SIGTERM);
    if (c.ctrlC) {
      for (int i = 0; i < 200 && !ended; ++i) {
        ::kill(-pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
      }
    } else {
      ASSERT_EQ(::write(in[1], "n\n", 2), 2);
      ::close(in[1]);
      in[1] = -1;
    }
    if (!ended) ended = ::waitpid(pid, &status, 0) == pid;
    ASSERT_TRUE(ended);
    const std::string said = sb_.Read(outPath);
    if (c.killedByInt) {
      // The second of the signals ends it; sent together, the kernel may
      // hand the interrupt over before the request to end.
      EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || (c.term && WTERMSIG(status) == SIGTERM)))
          << status << "\n" << said;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << said;
    }
    EXPECT_EQ(SessionDirsOf(runtimeDir), std::vector<std::string>{}) << said;
    // The run's master dies with it or with its Close.
    bool sshLeft = true;
    for (int i = 0; i < 100 && sshLeft; ++i) {
      sshLeft = false;
      for (const auto& p : testing::ProcessLines()) sshLeft = sshLeft || p.cmdline.find(sessions[0]) != std::string::npos;
      if (sshLeft) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(sshLeft) << "an ssh of the run is still there";
  }
  // Nothing was registered.
  EXPECT_EQ(sb_.Program({"list-hosts", "-q"}).out, "");
}

}  // namespace
}  // namespace rigkit::e2e::hostreg
