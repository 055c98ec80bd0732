// dravin-admin restart-node --all --online on three loopback hosts holding
// a high-availability cluster: the plan it shows, the run, its refusals and
// its fall-back to a whole-cluster restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/upgrade_steps/rig.h"

namespace rigkit::upgrade_steps {
namespace {

namespace fs = std::filesystem;
namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;
using plans::Outcome;
using plans::Rig;

// Names the built program by a path fixed at compile time, so the tests drive the real executable
// as a child process rather than calling its code.
const std::string kAdmin = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-admin";

// Fixture that gives each test its own three-host rig with a high-availability cluster. Tests run
// the admin program through Admin, then judge it by its exit code and output, by the simulated
// world's state and by the simulator's call log. As gtest builds a new fixture per test, changed
// versions and injected faults don't carry over to the next test.
class OnlineRestartE2E : public ::testing::Test {
 public:
  void SetUp() override {
    auto rig = Rig::Create(3);
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test dereferences
    // a null rig_.
    ASSERT_TRUE(rig) << rig.error().What();
    rig_ = std::move(*rig);
    rig_->HighAvailabilityCluster();
  }
  // Runs restart-node with the given arguments and returns its exit code and both output streams.
  // onStarted receives the process id, which lets a test act on the program while it is still
  // running.
  Outcome Admin(std::vector<std::string> args, const std::function<void(pid_t)>& onStarted = {}) {
    args.insert(args.begin(), "restart-node");
    return rig_->RunProgram(kAdmin, args, "", {}, onStarted);
  }
  // Every node's version as the world holds it.
  std::set<std::string> NodeVersions() {
    // A set collapses equal versions, so comparing the result with a single-element set proves
    // that all nodes on all hosts agree.
    std::set<std::string> out;
    for (const auto& [name, host] : rig_->Read().hosts) {
      for (const sim::Node& n : host.nodes) out.insert(n.version);
    }
    return out;
  }
  void SetNodeVersions(const std::string& version) {
    // ASSERT_TRUE returns only from this helper, so after a failed update the calling test still
    // carries on, though it is marked as failed.
    ASSERT_TRUE(rig_->World().Update([&](sim::World& w) -> Status {
      for (auto& [name, host] : w.hosts) {
        for (sim::Node& n : host.nodes) n.version = version;
      }
      return Ok();
    }));
  }
  // Walks the simulator's log in call order and checks, per availability
  // group, that its leaves were detached before the first of them stopped
  // and attached after the last of them started, and that leaves of both
  // groups were never down together.
  void ExpectOneGroupDownAtATime() {
    auto calls = rig_->World().Calls();
    ASSERT_TRUE(calls) << calls.error().What();
    // Maps a leaf's id to its availability group, 1 or 2. Ids of other nodes, such as the
    // aggregators, are absent and are passed over below.
    std::map<std::string, int> groupOf;
    for (const auto& id : rig_->group1_) groupOf[id] = 1;
    for (const auto& id : rig_->group2_) groupOf[id] = 2;
    // DETACH and ATTACH statements name a leaf by address, not by id, so the group is read from
    // the port at the end: 3310 or 3311 gives group 1, 3320 or 3321 gives group 2. The optional NO
    // REBALANCE suffix is allowed for. Anything else gives 0, which the final per-group counts
    // don't include.
    auto groupOfPort = [](const std::string& sql) {
      for (int g : {1, 2}) {
        for (int port : {3300 + 10 * g, 3301 + 10 * g}) {
          if (sql.ends_with(":" + std::to_string(port)) || sql.ends_with(":" + std::to_string(port) + " NO REBALANCE")) {
            return g;
          }
        }
      }
      return 0;
    };
    std::set<std::string> down;
    // Running totals per group. Indexing a missing key creates it as 0, so a group with no events
    // yet compares as zero.
    std::map<int, int> detached, attached, stopped, started;
    std::map<int, bool> attachedBeforeStart;
    for (const testing::SimCall& c : *calls) {
      std::vector<std::string> ids;
      std::string sql;
      for (size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] == "--dravin-id") {
          std::string list = c.args[i + 1];
          // Splits a comma-separated id list. For "A,B" the first pass takes "A" and moves to 2;
          // the second finds no comma, so end is clamped to the size, 3, "B" is taken, and at
          // becomes 4, which ends the loop.
          for (size_t at = 0; at <= list.size();) {
            size_t end = std::min(list.find(',', at), list.size());
            ids.push_back(list.substr(at, end - at));
            at = end + 1;
          }
        }
        if (c.args[i] == "--sql") sql = c.args[i + 1];
      }
      if (sql.starts_with("DETACH LEAF ")) {
        const int g = groupOfPort(sql);
        EXPECT_EQ(stopped[g], 0) << "group " << g << " detached after one of its leaves stopped: " << sql;
        ++detached[g];
      }
      if (sql.starts_with("ATTACH LEAF ")) {
        const int g = groupOfPort(sql);
        ++attached[g];
        // All four leaves must have started before the first attach. A statement whose port
        // matches no group fails here too, because started[0] stays 0.
        EXPECT_EQ(started[g], 4) << "group " << g << " attached before all of its leaves started: " << sql;
      }
      // One call can name several nodes, so each id is counted separately; the totals are of
      // leaves, not of calls.
      for (const std::string& id : ids) {
        auto g = groupOf.find(id);
        if (g == groupOf.end()) continue;
        if (c.subcommand == "stop-node") {
          down.insert(id);
          ++stopped[g->second];
        }
        if (c.subcommand == "start-node") {
          down.erase(id);
          ++started[g->second];
        }
      }
      // Checked after every call, once all its ids are applied, so even a brief overlap between
      // the groups is caught.
      bool one = false, two = false;
      for (const std::string& id : down) (groupOf[id] == 1 ? one : two) = true;
      EXPECT_FALSE(one && two) << "both groups down at call " << c.seq;
    }
    // Without these totals the ordering checks would pass on an empty log, or on a run that
    // skipped some leaves.
    for (int g : {1, 2}) {
      EXPECT_EQ(detached[g], 4) << g;
      EXPECT_EQ(attached[g], 4) << g;
      EXPECT_EQ(stopped[g], 4) << g;
    }
  }
  std::vector<std::string> Statements() {
    auto calls = rig_->World().Calls();
    EXPECT_TRUE(calls);
    std::vector<std::string> out;
    for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) {
      for (size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] == "--sql") out.push_back(c.args[i + 1]);
      }
    }
    return out;
  }
  size_t CallsOf(const std::string& subcommand) { return rig_->CallsOf(subcommand); }
  std::unique_ptr<Rig> rig_;
};

TEST_F(OnlineRestartE2E, ARollingRestart) {
  Outcome o = Admin({"--all", "--online", "--yes", "-vvv"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::vector<std::string> items = {
      "Rigkit is about to perform a rolling restart, composed of the following actions:",
      "  · Cluster health checks:",
      "  · Take snapshots of all databases",
      "  · Update node configuration:\n    - Set auto_attach to OFF\n    - Set attach_rebalance_delay_seconds to 86400",
      "  · Detach leaves on availability group 1",
      "  · Restart leaves on availability group 1:",
      "  · Attach leaves on availability group 1",
      "  · Detach leaves on availability group 2",
      "  · Restart leaves on availability group 2:",
      "  · Attach leaves on availability group 2",
      "  · Restart child aggregators:",
      "  · Restart master aggregator:",
      "  · Wait for all databases to recover.",
      "  · Rebalance partitions in the cluster",
      "✓ Cluster online and all databases recovered",
      "Operation completed successfully",
  };
  // Each search starts where the previous match ended, so the texts must appear in this order,
  // with other output allowed between them.
  size_t at = 0;
  for (const std::string& item : items) {
    const size_t found = o.out.find(item, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << item << "\n" << o.out;
    at = found + item.size();
  }
  EXPECT_EQ(o.out.find("Install dravin-server"), std::string::npos);
  sim::World w = rig_->Read();
  // The plan sets the delay to 86400 and auto_attach to OFF; these values show that the run put
  // both back before it ended.
  EXPECT_EQ(w.cluster.variables["attach_rebalance_delay_seconds"], "120");
  EXPECT_EQ(w.cluster.variables["auto_attach"], "ON");
  EXPECT_EQ(w.cluster.variables["leaf_failure_detection"], "ON");
  // Counts calls, not nodes: the four leaves of a group are stopped by two calls, since one call
  // can take several ids.
  EXPECT_EQ(CallsOf("stop-node"), 2u + 2u + 3u + 1u);  // two hosts per leaf group, three children, the master
  ExpectOneGroupDownAtATime();
  // No package tool runs: every command the run started is in its log.
  size_t commands = 0;
  // Stepping at by one after each hit keeps the search from finding the same text again. If the
  // last line has no newline, substr simply runs to the end of the output.
  for (size_t at = 0; (at = o.err.find("Running command `", at)) != std::string::npos; ++at) {
    const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
    ++commands;
    for (const char* tool : {"dpkg", "rpm", "tar'"}) EXPECT_EQ(line.find(tool), std::string::npos) << line;
  }
  // Guards the loop above, which would check nothing if no command had been logged.
  EXPECT_GT(commands, 0u) << o.err;
}

// An interrupt while group 2's leaves restart: the run ends with 1, its
// restore pass puts the configuration back, and no ssh process and no
// session directory outlive it.
TEST_F(OnlineRestartE2E, AnInterruptWhileGroupTwoRestarts) {
  // Slows the stop of group 2's first leaf by 20 seconds, far longer than the 50 ms polling step
  // below, to leave time for the signal to arrive during that phase.
  ASSERT_TRUE(rig_->World().AddFault({.subcommand = "stop-node", .match = rig_->group2_.front(), .delayMs = 20000}));
  const std::string runtimeDir = rig_->Root() + "/run";
  Outcome o = Admin({"--all", "--online", "--yes"}, [&](pid_t pid) {
    bool stopping = false;
    // Polls for at most 1200 × 50 ms, about a minute. A failed read of the log counts as empty and
    // is retried on the next pass.
    for (int i = 0; i < 1200 && !stopping; ++i) {
      std::this_thread::sleep_for(50ms);
      auto calls = rig_->World().Calls();
      for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) {
        if (c.subcommand != "stop-node") continue;
        // A substring search, because the id may sit inside a comma-separated list.
        for (const auto& a : c.args) stopping = stopping || a.find(rig_->group2_.front()) != std::string::npos;
      }
    }
    // Not fatal on purpose of control flow: the signal below is still sent, so the program is
    // interrupted even when the awaited stop was never seen.
    EXPECT_TRUE(stopping) << "group 2 never began to stop";
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  sim::World w = rig_->Read();
  EXPECT_EQ(w.cluster.variables["attach_rebalance_delay_seconds"], "120");
  EXPECT_EQ(w.cluster.variables["auto_attach"], "ON");
  std::vector<std::string> left;
  // Processes may take a moment to disappear after the program exits, so they get up to 100 × 50
  // ms, or 5 seconds.
  for (int i = 0; i < 100; ++i) {
    left = e2e::env::ProcessesMentioning(runtimeDir);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  std::vector<std::string> sessions;
  // The iterator throws if the directory is missing, so the run directory itself has to exist
  // while holding no entries.
  for (const auto& e : fs::directory_iterator(runtimeDir)) sessions.push_back(e.path().string());
  EXPECT_EQ(sessions, std::vector<std::string>{});
}

// A dravinctl newer than the nodes turns the rolling restart into an online
// upgrade to its version, with nothing to install; from 7.0.5 that is
// refused before anything runs.
TEST_F(OnlineRestartE2E, ANewerDravinctlMakesItAnOnlineUpgrade) {
  // The world's version is separate from the version each node carries, which is what lets the two
  // differ here.
  ASSERT_TRUE(rig_->World().Update([](sim::World& w) -> Status {
    w.version = "7.0.16";
    return Ok();
  }));
  SetNodeVersions("7.0.5");
  Outcome o = Admin({"--all", "--online", "--yes"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("Cannot perform online upgrade from the current version 7.0.5 to the new version 7.0.16: "
                       "online upgrade is disabled from all versions from 7.0.0 and below 7.0.8."),
            std::string::npos)
      << o.err;
  // Zero stops and zero configuration updates show that the refusal came before any change to the
  // cluster.
  EXPECT_EQ(CallsOf("stop-node"), 0u);
  EXPECT_EQ(CallsOf("update-config"), 0u);

  // The same rig is used again, which works because the refused run left the cluster untouched.
  // 7.0.15 lies outside the refused range of 7.0.0 up to, but not including, 7.0.8.
  SetNodeVersions("7.0.15");
  o = Admin({"--all", "--online", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Rigkit is about to perform an online upgrade, from Dravin 7.0.15 to Dravin 7.0.16."),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Install dravin-server"), std::string::npos) << o.out;
  // Nothing in the test gives the nodes this version, so the run itself must have moved every one
  // of them to it.
  EXPECT_EQ(NodeVersions(), std::set<std::string>{"7.0.16"});
}

TEST_F(OnlineRestartE2E, InJSONOnlyTheRecord) {
  Outcome o = Admin({"--all", "--online", "--yes", "--json"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Exact equality, so any plan or progress text on standard output would fail the test.
  EXPECT_EQ(o.out, "{}\n");
}

TEST_F(OnlineRestartE2E, FlagRulesAndADeclinedPlan) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first two cases break argument rules and exit with 1. The third is valid but lacks --yes,
  // so the plan is not confirmed and the exit code is 2; its empty err means that no message is
  // checked.
  const std::vector<Case> cases = {
      {{"--dravin-id", "ABC", "--online"}, 1, "restart-node: argument --online must used with argument --all"},
      {{"--online"}, 1, "restart-node: one of --dravin-id or --all is required"},
      {{"--all", "--online", "--json"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = Admin(c.args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
  // The counts cover all three runs together, so none of them touched a node or its configuration.
  EXPECT_EQ(CallsOf("stop-node"), 0u);
  EXPECT_EQ(CallsOf("update-config"), 0u);
}

// A failing detach of group 2: the online plan falls back to restarting
// the whole cluster, which succeeds.
TEST_F(OnlineRestartE2E, AFailedRollingRestartFallsBackToAWholeClusterRestart) {
  Outcome o = Admin({"--all", "--online", "--yes", "--force", "--wrench", "fail-detach-2"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Each text is searched for from the start of the output, so only its presence is checked, not
  // the order.
  for (const char* text : {"Upgrade failed. The cluster might be in an unhealthy state. The last error was: Simulating "
                           "failure",
                           "Online upgrade failed, but we will try to proceed with an offline upgrade",
                           "  · Restart entire cluster:",
                           "After failed online upgrade, the offline upgrade was successful"}) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
  }
  sim::World w = rig_->Read();
  // The settings changed for the rolling attempt must be back even though that attempt failed
  // midway and another plan finished the work.
  EXPECT_EQ(w.cluster.variables["attach_rebalance_delay_seconds"], "120");
  EXPECT_EQ(w.cluster.variables["auto_attach"], "ON");
}

}  // namespace
}  // namespace rigkit::upgrade_steps
