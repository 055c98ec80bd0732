// dravin-deploy generate-cluster-file as an operator runs it: three loopback
// SSH hosts whose dravinctl is the simulator, a registry written beforehand,
// the program started in a working directory of its own.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deploy/cmd/cluster_config.h"
#include "e2e/env/lab.h"
#include "expect_text.h"
#include "rigkit/config/state_manager.h"
#include "support/program_home.h"
#include "support/pty.h"
#include "support/subprocess.h"
#include "support/text_match.h"
#include "util/file_system.h"
#include "util/user_info.h"
#include "world.h"

namespace rigkit::e2e::deploy {
namespace {

namespace fs = std::filesystem;
using rigkit::deploy::cmd::ClusterConfig;
using rigkit::deploy::cmd::UnmarshalClusterConfig;
using testing::Has;


// Runs the program against a small simulated cluster and judges the YAML it writes, mostly by
// parsing it back with the program's own UnmarshalClusterConfig and partly by searching the raw
// text. SetUp builds the cluster but registers no host, so a test calls Register or RegisterAll
// before it starts the program. Run starts it in work_, which begins empty, so filesIn(work_)
// shows what a run left there. Injected faults, planted files and a pseudo-terminal lead into the
// refusal and error paths. slurp returns empty text for a file it cannot open, so a missing file
// shows up as a failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns bare names without the directory. They are sorted because directory iteration has no
// defined order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class GenerateClusterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = env::Lab::Create(3);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(lab_->SetDravinctlUser(i, lab_->Users().login));
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/rigkit_deploy_e2eXXXXXX";
    root_ = ::mkdtemp(tmpl);
    work_ = root_ + "/work";
    for (const char* d : {"/work", "/run", "/tmp", "/config/dravin-rigkit", "/data/dravin-rigkit"}) {
      fs::create_directories(root_ + d);
    }
    std::ofstream(root_ + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";

    // A master aggregator on host1, a child aggregator without automatic
    // restart on host2, two leaves on host3 (one reports no auto-restart
    // setting at all), high availability on.
    auto& w = lab_->World();
    // The two versions differ so that a test can tell whose version lands in the file, which has
    // room for one: the first test expects 8.5.12, that of host1.
    ASSERT_TRUE(w.SetHostVersion("host1", "8.5.12"));
    ASSERT_TRUE(w.SetHostVersion("host2", "8.7.0"));
    ASSERT_TRUE(w.AddNode("host1", {.role = "Master", .port = 3306}));
    ASSERT_TRUE(w.AddNode("host2", {.role = "Aggregator", .port = 3306, .autoRestart = false}));
    ASSERT_TRUE(w.AddNode("host3", {.role = "Leaf", .port = 3306, .availabilityGroup = 1}));
    ASSERT_TRUE(w.AddNode("host3", {.role = "Leaf", .port = 3307, .availabilityGroup = 2, .omitAutoRestart = true}));
    ASSERT_TRUE(w.Update([](testing::sim::World& sw) {
      // The tests expect a redundancy of 2 to come back as HighAvailability being true.
      sw.cluster.redundancy = 2;
      return Ok();
    }));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Logs in as the same user that SetUp gave to the host's dravinctl. Valid indexes are 0 to 2.
  system::HostPtr Host(size_t i) const { return lab_->Host(i, lab_->Users().login.name); }

  // Writes the state file that the program reads at its start, so call it before Run. An empty
  // list is allowed and gives a registry without hosts.
  void Register(const system::HostList& hosts) {
    auto st = env::WriteRegistry(root_ + "/data/dravin-rigkit/rigkit-state.hcl", hosts);
    ASSERT_TRUE(st) << st.error().What();
  }
  void RegisterAll() { Register({Host(0), Host(1), Host(2)}); }

  std::map<std::string, std::string> ProgramEnv() const { return testing::ProgramHomeEnv(root_); }
  static std::string Program() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-deploy"; }

  // Entries in extra win over the program's usual environment. The input is handed over as a
  // whole, so a test that must act while a question waits uses a pseudo-terminal instead.
  testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::map<std::string, std::string>& extra = {}) const {
    auto env = ProgramEnv();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> full{"generate-cluster-file"};
    full.insert(full.end(), args.begin(), args.end());
    return testing::RunProcess(Program(), full, {.env = env, .input = input, .dir = work_});
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
  // failure the caller gets a default config, whose host list is empty, and goes on.
  ClusterConfig ReadBack(const std::string& path) {
    auto c = UnmarshalClusterConfig(slurp(path));
    EXPECT_TRUE(c) << c.error().What();
    return c.value_or(ClusterConfig{});
  }

  std::unique_ptr<env::Lab> lab_;
  std::string root_, work_;
};

TEST_F(GenerateClusterFile, WritesTheRunningClusterInTheWorkingDirectory) {
  RegisterAll();
  // Local time, in a zone that no test machine is likely to be in.
  const std::time_t before = std::time(nullptr);
  // In a POSIX TZ string a negative offset lies east of UTC, so local time here is UTC plus 5:30.
  // At 20:00 UTC the name must carry 01:30 of the next day, which tests the date as well as the
  // hour.
  auto r = Run({"--yes"}, "", {{"TZ", "XYZ-5:30"}});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  auto files = filesIn(work_);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];
  bool stampMatches = false;
  // The program took its time somewhere between the two readings, so any second in that range is
  // accepted, both ends included.
  for (std::time_t t = before; t <= after; ++t) {
    // Adding 19800 seconds and formatting as UTC gives the zone's local time without changing the
    // zone of the test process.
    std::time_t shifted = t + 5 * 3600 + 30 * 60;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "cluster-config-%Y-%m-%dT%H%M%S.yaml", &tm);
    stampMatches = stampMatches || name == buf;
  }
  EXPECT_TRUE(stampMatches) << name;
  // Without an output path the plan names the file alone, with no directory in front.
  EXPECT_HAS(r.out, "dravin-deploy will perform the following actions:\n  · Write the cluster file to " + name +
                        "\n\nWould you like to continue?");
  EXPECT_TRUE(r.out.ends_with("✓ Generated Cluster Configuration File(location: " + name + ")\n")) << r.out;

  struct stat st {};
  ASSERT_EQ(::stat((work_ + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string text = slurp(work_ + "/" + name);
  EXPECT_FALSE(Has(text, "password")) << text;
  // The two leaves were created in groups 1 and 2, so there is something that could have been
  // written here.
  EXPECT_FALSE(Has(text, "availability_group")) << text;
  auto world = lab_->World().Read();
  ASSERT_TRUE(world);
  for (const auto& [hn, h] : world->hosts) {
    // The simulator names node directories by ID; the ID itself is no value.
    for (const auto& n : h.nodes) EXPECT_FALSE(Has(text, ": " + n.dravinId + "\n")) << text;
  }

  ClusterConfig c = ReadBack(work_ + "/" + name);
  EXPECT_TRUE(c.HighAvailability);
  EXPECT_EQ(c.DravinServerVersion, "8.5.12");
  ASSERT_EQ(c.Hosts.size(), 3u);
  // The file keeps the order of the registry, so entry i belongs to lab host i.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& h = c.Hosts[i];
    const testing::SshHost& ssh = *lab_->SshHosts()[i];
    EXPECT_EQ(h.Hostname, ssh.Name());
    EXPECT_EQ(h.Ssh.User, lab_->Users().login.name);
    EXPECT_EQ(h.Ssh.Host, ssh.Address());
    EXPECT_EQ(h.Ssh.Port, ssh.Port());
    EXPECT_EQ(h.Ssh.PrivateKey, lab_->Ssh().IdentityFile());
    EXPECT_EQ(h.DravinctlPath, testing::DravinctlSimPath());
  }
  ASSERT_EQ(c.Hosts[0].Nodes.size(), 1u);
  EXPECT_EQ(c.Hosts[0].Nodes[0].Role, dravin::role::Role::Master);
  EXPECT_FALSE(c.Hosts[0].Nodes[0].Config.DisableAutoRestart);
  ASSERT_EQ(c.Hosts[1].Nodes.size(), 1u);
  EXPECT_EQ(c.Hosts[1].Nodes[0].Role, dravin::role::Role::Aggregator);
  EXPECT_TRUE(c.Hosts[1].Nodes[0].Config.DisableAutoRestart);
  ASSERT_EQ(c.Hosts[2].Nodes.size(), 2u);
  // One of these leaves reports no auto-restart setting at all. It must read back like the other
  // one, with automatic restart on.
  for (const auto& n : c.Hosts[2].Nodes) {
    EXPECT_EQ(n.Role, dravin::role::Role::Leaf);
    EXPECT_FALSE(n.Config.DisableAutoRestart);
    EXPECT_FALSE(n.Config.ConfigPath.empty());
    EXPECT_EQ(n.Config.BindAddress, "0.0.0.0");
  }
  // The first and the last match are the same, so the text occurs at most once. Together with the
  // check on host2 above, that makes it exactly once.
  EXPECT_EQ(text.find("disable_auto_restart: true"), text.rfind("disable_auto_restart: true")) << text;
}

TEST_F(GenerateClusterFile, OutputPathChoosesOrRefusesTheTarget) {
  RegisterAll();
  // An existing directory gets the generated name inside it.
  fs::create_directories(root_ + "/out");
  auto r = Run({"--yes", "--output-path", root_ + "/out"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto files = filesIn(root_ + "/out");
  ASSERT_EQ(files.size(), 1u);
  // Only the form of the name is checked here; the first test compares the time in it.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(cluster-config-\d{4}-\d\d-\d\dT\d{6}\.yaml)"))) << files[0];
  EXPECT_HAS(r.out, "(location: " + root_ + "/out/" + files[0] + ")");

  // A new path is written as it is; a relative one against the working directory.
  r = Run({"--yes", "--output-path", "mine.yaml"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The argument was relative, but the location is reported as an absolute path.
  EXPECT_HAS(r.out, "(location: " + work_ + "/mine.yaml)");
  EXPECT_EQ(filesIn(work_), std::vector<std::string>{"mine.yaml"});
  EXPECT_TRUE(ReadBack(work_ + "/mine.yaml").HighAvailability);

  // An existing file is refused before the plan is shown, and kept.
  std::ofstream(work_ + "/mine.yaml") << "keep me\n";
  r = Run({"--yes", "--output-path", work_ + "/mine.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--output-path: the file must not already exist\n");
  EXPECT_FALSE(Has(r.out, "will perform")) << r.out;
  EXPECT_EQ(slurp(work_ + "/mine.yaml"), "keep me\n");

  // A symbolic link at a path that does not resolve is not followed.
  fs::create_symlink(root_ + "/elsewhere.yaml", work_ + "/link.yaml");
  // A check that follows links, as fs::exists does, finds nothing here because the target is
  // missing. The refusal shows that the link itself counts as an existing file.
  r = Run({"--yes", "--output-path", work_ + "/link.yaml"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.err, "--output-path: the file must not already exist\n");
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere.yaml"));

  r = Run({"--yes", "--output-path", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "cannot use an empty value");
}

// The generated name is known in advance to the second. Something planted
// under it in the target directory (for every second of the next hour, so
// that no start-up is too slow) is replaced by a new file of its own mode,
// and a link there is not followed.
TEST_F(GenerateClusterFile, WhatIsPlantedUnderTheGeneratedNameIsReplaced) {
  RegisterAll();
  const std::string outside = root_ + "/outside.yaml";
  std::ofstream(outside) << "outside\n";
  // This mode differs from the 0644 of a generated file, so a mode change that went through the
  // link would show up below.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  auto namesAhead = [] {
    std::vector<std::string> out;
    const std::time_t now = std::time(nullptr);
    // Both ends are included, which makes 5 + 3600 + 1 = 3606 names. They are in UTC, so the run
    // below must be given that zone too.
    for (std::time_t t = now - 5; t <= now + 3600; ++t) {
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "cluster-config-%Y-%m-%dT%H%M%S.yaml", &tm);
      out.emplace_back(buf);
    }
    return out;
  };
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"a link to a file outside", [&](const std::string& path) { fs::create_symlink(outside, path); }},
      {"an existing private file",
       [](const std::string& path) {
         // If the program wrote into this file instead of replacing it, the mode would stay 0600
         // and the check for 0644 would fail.
         std::ofstream(path) << "old\n";
         ::chmod(path.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The distance from the start of the array is the case's index, giving shared-0 and shared-1.
    // Separate directories keep the first case's links out of the second.
    const std::string dir = root_ + "/shared-" + std::to_string(&c - cases);
    fs::create_directories(dir);
    for (const auto& name : namesAhead()) c.plant(dir + "/" + name);
    auto r = Run({"--yes", "--output-path", dir}, "", {{"TZ", "UTC0"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::smatch m;
    // The test cannot know which second the program used, so it takes the path from the output.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\(location: (.*)\)\n)"))) << r.out;
    const std::string written = m[1];
    struct stat st {};
    // lstat looks at the entry itself. With stat a surviving link would pass as a regular file,
    // because its target is one.
    ASSERT_EQ(::lstat(written.c_str(), &st), 0) << written;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << written;
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(ReadBack(written).HighAvailability);
    EXPECT_EQ(slurp(outside), "outside\n");
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside the planted names.
    const std::regex generated(R"(cluster-config-\d{4}-\d\d-\d\dT\d{6}\.yaml)");
    for (const auto& f : filesIn(dir)) EXPECT_TRUE(std::regex_match(f, generated)) << f;
  }
}

// The path was free when the command started; the operator (or anyone)
// creates a file there while the question waits. It is left as it is.
TEST_F(GenerateClusterFile, FileCreatedWhileTheConfirmationWaitsIsRefused) {
  RegisterAll();
  const std::string target = work_ + "/late.yaml";
  // The program must be held at its question while the test changes the directory, which needs a
  // terminal that is read and typed into step by step.
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.Start(Program(), {"generate-cluster-file", "--output-path", target}, ProgramEnv()));
  // Returns once the question is shown, so the first look at the target is over before the file
  // appears.
  std::string shown = pty.ReadUntil("Would you like to continue?");
  EXPECT_HAS(shown, "Write the cluster file to " + target);
  std::ofstream(target) << "written meanwhile\n";
  pty.Type("y\r");
  EXPECT_EQ(pty.Wait(), 1) << pty.Seen();
  // The same refusal as at the start, now after the answer: the target is checked again when it is
  // to be written, not only before the plan.
  EXPECT_HAS(pty.Seen(), "--output-path: the file must not already exist");
  EXPECT_EQ(slurp(target), "written meanwhile\n");
}

TEST_F(GenerateClusterFile, DecliningContactsNoHostAndJSONPrintsNothing) {
  RegisterAll();
  auto r = Run({}, "n\n");
  // Declining has an exit code of its own, 2, apart from the 1 of a refused or failed run.
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_HAS(r.out, "Changes aborted");
  EXPECT_TRUE(filesIn(work_).empty());
  auto calls = lab_->World().Calls();
  ASSERT_TRUE(calls);
  // An empty call log means that no dravinctl ran on any host before the answer. The message is
  // built only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(calls->empty()) << calls->size() << " calls, the first: " << testing::SubcommandLine(calls->front());

  r = Run({"--json", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Silence concerns only the output; the file is still written, and it is the only one because
  // the declined run left none.
  EXPECT_EQ(filesIn(work_).size(), 1u);
}

TEST_F(GenerateClusterFile, HostWithoutDravinctlIsWrittenWithoutNodes) {
  const testing::SshHost& h3 = *lab_->SshHosts()[2];
  // Reaches the same machine as Host(2), but is built by hand from the connection details with the
  // other arguments empty. The program then finds no dravinctl for it.
  auto bare = system::NewRemoteHost(h3.Name(), "", "", "", "",
                                    system::Credentials{.Port = h3.Port(),
                                                        .Username = lab_->Users().login.name,
                                                        .Host = h3.Address(),
                                                        .IdentityFile = lab_->Ssh().IdentityFile()});
  Register({Host(0), Host(1), bare});
  auto r = Run({"--yes", "--output-path", work_ + "/c.yaml"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ Skipping host: host3\nfailed to find dravinctl on host " + bare->ID() + "\n");
  ClusterConfig c = ReadBack(work_ + "/c.yaml");
  ASSERT_EQ(c.Hosts.size(), 3u);
  EXPECT_EQ(c.Hosts[2].Hostname, "host3");
  EXPECT_EQ(c.Hosts[2].Ssh.Port, h3.Port());
  EXPECT_TRUE(c.Hosts[2].Nodes.empty());
  // Skipping one host must not cost the others their nodes.
  EXPECT_EQ(c.Hosts[0].Nodes.size(), 1u);
}

// The two failures weigh differently. A host whose nodes cannot be listed is taken as having no
// server and the run succeeds, while a listed node that cannot be described ends the run without a
// file.
TEST_F(GenerateClusterFile, ListingAndDescribeFailures) {
  RegisterAll();
  ASSERT_TRUE(lab_->World().AddFault(
      {.host = "host3", .subcommand = "list-nodes", .stderrText = "cannot read nodes.hcl", .exitCode = 2}));
  auto r = Run({"--yes", "--output-path", work_ + "/c.yaml"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "failed to list nodes on host host3: ");
  EXPECT_HAS(r.out, "cannot read nodes.hcl");
  EXPECT_HAS(r.out, "\n Assuming dravin-server is not installed on these nodes and proceeding\n");
  EXPECT_TRUE(ReadBack(work_ + "/c.yaml").Hosts[2].Nodes.empty());

  // Leaves host2's fault as the only one, so the second run's error can come from nowhere else.
  ASSERT_TRUE(lab_->World().ClearFaults());
  ASSERT_TRUE(lab_->World().AddFault(
      {.host = "host2", .subcommand = "describe-node", .stderrText = "node metadata is corrupt", .exitCode = 2}));
  r = Run({"--yes", "--output-path", work_ + "/d.yaml"});
  EXPECT_EQ(r.code, 1) << r.out;
  // Finding the text at position 0 means that the message starts with it.
  EXPECT_EQ(r.err.rfind("unable to generate the cluster config: ", 0), 0u) << r.err;
  EXPECT_HAS(r.err, "node metadata is corrupt");
  EXPECT_FALSE(fs::exists(work_ + "/d.yaml"));
}

TEST_F(GenerateClusterFile, EmptyRegistryWritesOnlyTheEmptyHostList) {
  Register({});
  auto r = Run({"--yes", "--output-path", work_ + "/c.yaml"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // With no hosts there is no master to ask, which is reported but does not fail the run.
  EXPECT_HAS(r.out, "✘ cannot get High Availability status: No MA found in the cluster\n");
  // Compares the whole file: version and high availability are left out when unknown, while the
  // host list is written even though it is empty.
  EXPECT_EQ(slurp(work_ + "/c.yaml"), "hosts: []\n");
}

}  // namespace
}  // namespace rigkit::e2e::deploy
