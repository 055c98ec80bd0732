// update-config and optimize of the built dravin-admin over loopback SSH
// hosts running the dravinctl simulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "e2e/admin/admin_lab.h"
#include "e2e/admin/lab_suite.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Runs the built dravin-admin against a simulated cluster and checks three things for each
// command: the exit code, the text it prints, and what the simulator recorded. ConfigCommands
// resets the cluster to the standard layout before a test and keeps the node IDs it gets back; the
// optimize and password suites derive from it. A command travels from dravin-admin over SSH to the
// dravinctl simulator, which changes a world shared by the hosts. Tests then read that world or
// the recorded call list, so a call made earlier in a test still counts in later checks.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

class ConfigCommands : public LabSuite<3> {
 protected:
  void SetUp() override {
    LabSuite<3>::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure is
    // looked up here before lab_ is used.
    if (HasFatalFailure()) return;
    auto ids = lab_->Reset(StandardCluster());
    ASSERT_TRUE(ids) << ids.error().What();
    ids_ = *ids;
  }
  const std::string& Master() const { return ids_[0]; }
  // IDs come in the order of the cluster's specs, two to a host: host h holds ids_[2h] and
  // ids_[2h+1]. The leaves start at index 2, so Leaf(0) and Leaf(1) both sit on host 1.
  const std::string& Leaf(size_t i) const { return ids_[2 + i]; }

  // Reads the value straight from the simulated world, not through dravin-admin. A key that was
  // never set gives an empty string, while an unreadable world or an unknown ID gives a marker in
  // angle brackets, so neither can pass for an unset key.
  std::string ConfigOf(const std::string& id, const std::string& key) const {
    auto w = lab_->World().Read();
    if (!w) return "<no world>";
    for (const auto& [name, h] : w->hosts) {
      for (const auto& n : h.nodes) {
        if (n.dravinId != id) continue;
        auto it = n.config.find(key);
        return it == n.config.end() ? "" : it->second;
      }
    }
    return "<no node>";
  }

  std::vector<std::string> ids_;
};

// Each case breaks one flag rule and expects exit code 1 with its message. An empty --value counts
// as no value, so that case gets the same refusal as leaving out both --value and --reset.
TEST_F(ConfigCommands, UpdateConfigFlagRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--dravin-id", "abc", "--all", "--key", "k", "--value", "v"},
       "update-config: argument --dravin-id may not be used with argument --all"},
      {{"--ctl-host", "h", "--all", "--key", "k", "--value", "v"},
       "update-config: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"},
      {{"--all", "--value", "v"}, "update-config: the --key argument is required"},
      {{"--all", "--key", "k", "--value", ""}, "update-config: one of --value or --reset is required"},
      {{"--all", "--key", "k", "--value", "v", "--reset"},
       "update-config: argument --reset may not be used with argument --value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"update-config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Lab().Admin(args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_HAS(r.err, c.message);
  }
  // The refusals come from the flags alone: after the whole table no host has received a dravinctl
  // call.
  EXPECT_TRUE(Lab().Calls().empty());
}

TEST_F(ConfigCommands, UpdateConfigOneNodeAndAll) {
  auto r = Lab().Admin({"update-config", "--dravin-id", Leaf(0), "--key", "k1", "--value", "v1", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to run 'dravinctl update-config --key k1 --value v1' on the following nodes:");
  EXPECT_HAS(r.out, "On host " + Lab().Hostname(1) + ":");
  EXPECT_HAS(r.out, "Updated configuration on " + Lab().Hostname(1));
  EXPECT_EQ(ConfigOf(Leaf(0), "k1"), "v1");
  EXPECT_EQ(ConfigOf(Leaf(1), "k1"), "");

  r = Lab().Admin({"update-config", "--all", "--key", "k2", "--value", "v2", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The list also holds the call of the first command, which went to Leaf(0). That makes 1 + 3 = 4
  // calls, with the --all calls at indexes 1 to 3.
  auto calls = CallsOf("update-config");
  // One call per host, every ID of the host in it, in registry order.
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  // For h = 1 this looks at calls[2] and wants ids_[2] and ids_[3] in it. The comma shows that the
  // two IDs were passed together in one call.
  for (size_t h = 0; h < 3; ++h) {
    EXPECT_HAS(calls[1 + h], Lab().SimHost(h) + ": update-config");
    EXPECT_HAS(calls[1 + h], ids_[2 * h]);
    EXPECT_HAS(calls[1 + h], ids_[2 * h + 1]);
    EXPECT_HAS(calls[1 + h], ",");
  }
  EXPECT_LT(r.out.find(Lab().Hostname(0) + ":"), r.out.find(Lab().Hostname(2) + ":"));
  for (const auto& id : ids_) EXPECT_EQ(ConfigOf(id, "k2"), "v2") << id;

  // k3 is not a sync variable, so without a target the command cannot choose a node and refuses.
  r = Lab().Admin({"update-config", "--key", "k3", "--value", "v3", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "one of --dravin-id or --all is required in order to update non-sync variables");
}

// A sync variable needs no target: the command picks the master and adds --set-global by itself.
// The simulator stores the value on the master only, which is why the leaf still reads as unset.
TEST_F(ConfigCommands, UpdateConfigSyncVariables) {
  auto r = Lab().Admin({"update-config", "--key", "auto_attach", "--value", "off", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "'dravinctl update-config --key auto_attach --value off --set-global'");
  EXPECT_EQ(ConfigOf(Master(), "auto_attach"), "off");
  EXPECT_EQ(ConfigOf(Leaf(0), "auto_attach"), "");

  // Naming a leaf for a sync variable is refused before the confirmation text is printed.
  r = Lab().Admin({"update-config", "--dravin-id", Leaf(0), "--key", "auto_attach", "--value", "on", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "'auto_attach' is a sync variable so " + Leaf(0) + " must be the id of the Master Aggregator");
  EXPECT_FALSE(Has(r.out, "Would you like to continue?")) << r.out;

  // A master too old to list sync variables: no warning, not sync.
  ASSERT_TRUE(Lab().World().SetApiVersion(6));
  // The same command that was refused above now succeeds as a plain update on the leaf, because
  // nothing tells dravin-admin that the variable is a sync one.
  r = Lab().Admin({"update-config", "--dravin-id", Leaf(0), "--key", "auto_attach", "--value", "on", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "Failed to check")) << r.out;
  EXPECT_FALSE(Has(r.out, "--set-global")) << r.out;
  EXPECT_EQ(ConfigOf(Leaf(0), "auto_attach"), "on");
  ASSERT_TRUE(Lab().World().SetApiVersion(11));
}

class OptimizeCommand : public ConfigCommands {
 protected:
  // The loopback hosts share this machine, so its processor count is what the command finds on
  // them. nproc --all ignores CPU affinity, and stoll stops at the newline after the number. A
  // failed run gives -1.
  static int64_t MachineCores() {
    auto out = testing::RunLocal("nproc", {"--all"});
    return out ? std::stoll(*out) : -1;
  }
};

TEST_F(OptimizeCommand, PlansEveryLeafHostAndThePartitionCount) {
  // The two leaves of a host share its cores, so each gets half: 8 cores give 4 partitions. The
  // lower bound covers 1 core, where the division gives 0, and the -1 of a failed nproc, which
  // also divides to 0.
  const int64_t partitions = std::max<int64_t>(1, MachineCores() / 2);
  auto r = Lab().Admin({"optimize", "--no-numa", "--memory-percentage", "80", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "rigkit will perform the following actions:");
  const std::string call = "dravinctl optimize --no-numa --memory-percentage 80";
  const std::string setCount =
      "dravinctl update-config --set-global --key default_partitions_per_leaf --value " + std::to_string(partitions);
  EXPECT_HAS(r.out, "Run '" + setCount + "'");
  for (size_t h : {1, 2}) EXPECT_HAS(r.out, "Ran '" + call + "' on host " + Lab().Hostname(h));
  EXPECT_HAS(r.out, "Ran '" + setCount + "' on host " + Lab().Hostname(0));
  // The simulator notes the options of an optimize call on the host that ran it. Host 0 has no
  // leaf, so it must stay null although the update-config call ran there.
  auto w = Lab().World().Read();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->hosts.at(Lab().SimHost(1)).optimized, nlohmann::json::parse(R"({"numa":false,"memoryPercentage":80})"));
  EXPECT_TRUE(w->hosts.at(Lab().SimHost(0)).optimized.is_null());
}

TEST_F(OptimizeCommand, MasterWithLeavesAndDifferingCounts) {
  // host1: the master and one leaf; host2 two leaves; host3 none.
  auto ids = Lab().Reset({{.host = 0, .role = "Master"},
                          {.host = 0, .role = "Leaf", .port = 3307, .group = 1},
                          {.host = 1, .role = "Leaf", .group = 1},
                          {.host = 1, .role = "Leaf", .port = 3307, .group = 1}});
  ASSERT_TRUE(ids) << ids.error().What();
  auto r = Lab().Admin({"optimize", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One leaf on the first host and two on the second ask for different partition counts, for
  // example 8 and 4 on 8 cores. No single global value fits both, so the setting is left out of
  // the plan.
  EXPECT_FALSE(Has(r.out, "default_partitions_per_leaf")) << r.out;
  EXPECT_HAS(r.out, "On host " + Lab().Hostname(0) + ":");
  EXPECT_FALSE(Has(r.out, "On host " + Lab().Hostname(2))) << r.out;

  // Equal counts: the master's host gets both, the optimize call first.
  ids = Lab().Reset({{.host = 0, .role = "Master"},
                     {.host = 0, .role = "Leaf", .port = 3307, .group = 1},
                     {.host = 1, .role = "Leaf", .group = 1}});
  ASSERT_TRUE(ids) << ids.error().What();
  r = Lab().Admin({"optimize", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto first = r.out.find("Ran 'dravinctl optimize' on host " + Lab().Hostname(0));
  const auto second = r.out.find("Ran 'dravinctl update-config --set-global --key default_partitions_per_leaf");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_LT(first, second) << r.out;
}

// With no leaf there is nothing to optimize: the command succeeds without --yes because it never
// gets as far as a question. In JSON mode it prints nothing at all, not even an empty object.
TEST_F(OptimizeCommand, NothingToDoAndFailures) {
  auto ids = Lab().Reset({{.host = 0, .role = "Master"}});
  ASSERT_TRUE(ids) << ids.error().What();
  auto r = Lab().Admin({"optimize"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "rigkit found nothing to do");
  EXPECT_FALSE(Has(r.out, "Would you like")) << r.out;
  r = Lab().Admin({"optimize", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  ids = Lab().Reset(StandardCluster());
  ASSERT_TRUE(ids) << ids.error().What();
  // Only host 1 fails. The run must still finish host 2 and report it as done, then exit with 1
  // and name just the failing host in the error output.
  ASSERT_TRUE(Lab().World().AddFault(
      {.host = Lab().SimHost(1), .subcommand = "optimize", .stderrText = "numa is broken", .exitCode = 1}));
  r = Lab().Admin({"optimize", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "Failed to run 'dravinctl optimize' on host " + Lab().Hostname(1) + ": ");
  EXPECT_FALSE(Has(r.err, Lab().Hostname(2))) << r.err;
  EXPECT_HAS(r.out, "Ran 'dravinctl optimize' on host " + Lab().Hostname(2));
}

class ChangeRootPasswordCommand : public ConfigCommands {
 protected:
  void SetUp() override {
    ConfigCommands::SetUp();
    if (HasFatalFailure()) return;
    EnsureKeys();
  }
  // Every host's dravinctl has its secure key, as after its first use.
  void EnsureKeys() {
    // ASSERT_TRUE needs a function that returns void, so this helper reports a failure through the
    // test and not through a result.
    for (size_t h = 0; h < 3; ++h) ASSERT_TRUE(Lab().World().SecureKey(Lab().SimHost(h)));
  }
  // The simulator's add-leaf of the Unknown node on host 3, run on the
  // master's host with `password`.
  Result<testing::SimRun> AddLeafWith(const std::string& password) {
    // The password is sealed for host 0 because that is where add-leaf runs and has to open it.
    auto sealed = Lab().World().SealFor(Lab().SimHost(0), password);
    if (!sealed) return Fail(sealed.error());
    // Calls the simulator directly, so the outcome shows which password the node accepts without
    // going through dravin-admin. A refused password arrives as a non-zero exitCode inside the
    // result, not as a failed Result.
    return Lab().World().Run(Lab().SimHost(0), {"--json", "--yes", "add-leaf", "--host", Lab().Hostname(2), "--port", "3308",
                                                "--secure-password", *sealed});
  }
};

TEST_F(ChangeRootPasswordCommand, AllHostsThenTheNewPasswordWorks) {
  // The added node gets index 6, after the six standard ones, and shares host 2 with nodes 4 and
  // 5. It belongs to no cluster role yet, so add-leaf can later try a password on it.
  auto specs = StandardCluster();
  specs.push_back({.host = 2, .role = "Unknown", .port = 3308});
  auto ids = Lab().Reset(specs);
  ASSERT_TRUE(ids) << ids.error().What();
  // SetUp prepared the keys before this test reset the world again, so they are ensured once more.
  EnsureKeys();
  auto r = Lab().Admin({"change-root-password", "--all", "--password", "n3w-Secret", "--yes", "-vvv"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The mask has six bullets for a password of ten characters, so it does not give away the
  // length. The -vvv above widens the output that the next check searches for the clear text.
  EXPECT_HAS(r.out,
             "Rigkit is about to run 'dravinctl change-root-password --password ●●●●●●' on the following nodes:");
  EXPECT_FALSE(Has(r.out + r.err, "n3w-Secret")) << r.out << r.err;
  size_t last = 0;
  for (size_t h = 0; h < 3; ++h) {
    const auto at = r.out.find("On host " + Lab().Hostname(h) + ":");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GT(at, last);
    last = at;
    EXPECT_HAS(r.out, "✓ Changed password for nodes on host " + Lab().Hostname(h));
  }
  auto calls = CallsOf("change-root-password");
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  for (size_t i : {4, 5, 6}) EXPECT_HAS(calls[2], (*ids)[i]);
  EXPECT_HAS(calls[2], Lab().SimHost(2) + ": change-root-password");

  // The nodes started with an empty password, so being denied with it proves the change reached
  // the node, and the second attempt proves what it changed to.
  auto old = AddLeafWith("");
  ASSERT_TRUE(old) << old.error().What();
  EXPECT_NE(old->exitCode, 0);
  EXPECT_HAS(old->err, "Access denied");
  auto fresh = AddLeafWith("n3w-Secret");
  ASSERT_TRUE(fresh) << fresh.error().What();
  EXPECT_EQ(fresh->exitCode, 0) << fresh->err;
}

TEST_F(ChangeRootPasswordCommand, PasswordFromTheEnvironment) {
  // An empty value given to AdminWith leaves the variable unset for the program, as the message
  // shows. The set-but-empty case therefore needs the longer way below.
  auto r = AdminWith({"change-root-password", "--dravin-id", Leaf(0), "--yes"}, {{"DRAVIN_PASSWORD", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "must be run with the --password argument or with the DRAVIN_PASSWORD variable set");

  // Set but empty: the empty password is the one recorded.
  auto env = lab_->Env();
  env.erase("DRAVIN_PASSWORD");
  std::vector<std::string> argv{"change-root-password", "--dravin-id", Leaf(0), "--yes"};
  std::vector<std::string> envp = testing::ChildEnvironment(env);
  envp.push_back("DRAVIN_PASSWORD=");
  // env -i starts from an empty environment and takes NAME=VALUE words up to the program's path.
  // This way DRAVIN_PASSWORD= reaches dravin-admin as a variable that exists with an empty value;
  // it was erased from the map first so that it appears once.
  r = testing::RunProcess("/usr/bin/env", [&] {
    std::vector<std::string> a{"-i"};
    a.insert(a.end(), envp.begin(), envp.end());
    a.push_back(AdminPath());
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }());
  ASSERT_EQ(r.code, 0) << r.err;
  auto stored = Lab().World().NodePassword(Lab().SimHost(1), Leaf(0));
  ASSERT_TRUE(stored) << stored.error().What();
  EXPECT_EQ(*stored, "");
  r = AdminWith({"change-root-password", "--dravin-id", Leaf(0), "--yes"}, {{"DRAVIN_PASSWORD", "from-env"}});
  ASSERT_EQ(r.code, 0) << r.err;
  stored = Lab().World().NodePassword(Lab().SimHost(1), Leaf(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "from-env");
}

TEST_F(ChangeRootPasswordCommand, FixSecureKey) {
  auto before = Lab().World().SecureKey(Lab().SimHost(1));
  ASSERT_TRUE(before);
  auto r = Lab().Admin({"change-root-password", "--fix-secure-key", "--ctl-host", Lab().Hostname(1), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + Lab().Hostname(1) + ":");
  EXPECT_HAS(r.out, "Run 'dravinctl change-root-password --fix-secure-key'");
  EXPECT_HAS(r.out, "Fixed secure key on host " + Lab().Hostname(1) +
                        ". To restore dravinctl's ability to connect to nodes, run 'dravin-admin change-root-password "
                        "--password {CURRENT PASSWORD}' for each node on " +
                        Lab().Hostname(1) + ".");
  auto calls = CallsOf("change-root-password");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_HAS(calls[0], Lab().SimHost(1) + ": change-root-password --fix-secure-key");
  auto after = Lab().World().SecureKey(Lab().SimHost(1));
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The host "h" does not exist, yet the flag rule is what gets reported. "0123456789" has exactly
  // the 10 characters an ID needs, so those cases reach the conflict rule, while "short" with 5
  // trips the length rule.
  const std::vector<Case> cases{
      {{"--fix-secure-key"}, "the --ctl-host argument is required when using --fix-secure-key"},
      {{"--fix-secure-key", "--ctl-host", "h", "--password", "p"},
       "argument --fix-secure-key may not be used while specifying a password"},
      {{"--fix-secure-key", "--ctl-host", "h", "--dravin-id", "0123456789"},
       "argument --fix-secure-key may not be used with argument --dravin-id"},
      {{"--fix-secure-key", "--ctl-host", "h", "--all"}, "argument --fix-secure-key may not be used with argument --all"},
      {{"--password", "p"}, "one of --dravin-id or --all is required"},
      {{"--password", "p", "--all", "--dravin-id", "0123456789"},
       "argument --dravin-id may not be used with argument --all"},
      {{"--password", "p", "--all", "--ctl-host", "h"},
       "argument --ctl-host may not be used with argument --all (use --dravin-id instead)"},
      {{"--password", "p", "--dravin-id", "short"}, "dravin-id must be at least 10 characters"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"change-root-password"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Lab().Admin(args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_HAS(r.err, c.message);
  }
  // Still the one call of the successful repair: none of the refused commands reached a host.
  EXPECT_EQ(CallsOf("change-root-password").size(), 1u);
}

}  // namespace
}  // namespace rigkit::e2e::admin
