// Upgrade plans run by a small program over a real environment: loopback
// SSH hosts whose dravinctl is the simulator, the state file, the global
// flags, interrupts and a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/env/lab.h"
#include "fakes/dravinctl/world.h"
#include "rigkit/config/state_manager.h"
#include "support/pty.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::upgrade_steps {
namespace {

namespace fs = std::filesystem;
namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;

const std::string kDriver = std::string(RIGKIT_BINARY_DIR) + "/tests/upgrade-plan-driver";

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Hosts host1..hostN registered in a state file of their own; the cluster
// on them is the test's to make.
class Rig {
 public:
  static Result<std::unique_ptr<Rig>> Create(int hosts, int maxSessions = 10) {
    auto lab = e2e::env::Lab::Create(hosts, maxSessions);
    if (!lab) return Fail(lab.error());
    std::unique_ptr<Rig> rig(new Rig());
    rig->lab_ = std::move(*lab);
    char tmpl[] = "/tmp/rigkit_plans_e2eXXXXXX";
    rig->root_ = ::mkdtemp(tmpl);
    fs::create_directories(rig->root_ + "/run");
    fs::create_directories(rig->root_ + "/tmp");
    std::ofstream(rig->root_ + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
    system::HostList registered;
    for (int i = 0; i < hosts; ++i) {
      if (auto st = rig->lab_->SetDravinctlUser(i, rig->lab_->Users().login); !st) return Fail(st.error());
      registered.push_back(rig->lab_->Host(i, rig->lab_->Users().login.name));
    }
    std::ofstream(rig->StatePath()) << "";
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), rig->StatePath(), util::GetCurrentUserInfo());
    if (auto st = sm.Reload(); !st) return Fail(st.error());
    if (auto st = sm.Transaction([&](const system::HostList&) -> Result<system::HostList> { return registered; });
        !st) {
      return Fail(st.error());
    }
    return rig;
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  testing::DravinctlWorld& World() { return lab_->World(); }
  std::string StatePath() const { return root_ + "/rigkit-state.hcl"; }

  std::vector<std::string> Args(const std::string& plan, const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"run",          "--plan",        plan, "--config", root_ + "/rigkit.hcl",
                                  "--state-file", StatePath(), "--runtime-dir", root_ + "/run"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> EnvVars() const {
    return {{"HOME", root_},
            {"XDG_CONFIG_HOME", root_ + "/config"},
            {"XDG_DATA_HOME", root_ + "/data"},
            {"XDG_CACHE_HOME", root_ + "/cache"},
            {"TMPDIR", root_ + "/tmp"}};
  }

  // Starts the driver; `onStarted` runs while it does (and may signal it).
  Outcome Run(const std::string& plan, const std::vector<std::string>& extra,
              const std::function<void(pid_t, const util::commander::BufferWriter& err)>& onStarted = {}) {
    auto cmd = util::commander::LocalCommander()(Context::Background(), kDriver, Args(plan, extra));
    for (const auto& [k, v] : EnvVars()) cmd->SetEnv(k, v);
    auto out = std::make_shared<util::commander::BufferWriter>();
    auto err = std::make_shared<util::commander::BufferWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    auto pid = cmd->Start();
    if (!pid) return {-1, "", pid.error().What()};
    if (onStarted) onStarted(static_cast<pid_t>(*pid), *err);
    auto result = cmd->Wait();
    return {result.code, out->Contents(), err->Contents()};
  }

  // A master on host1:3306, and leaves on host1:3307 and host2:3306 each
  // holding its partitions alone; every node has its durability set.
  void Cluster() {
    master_ = Add("host1", "Master", 3306, 0);
    leafA_ = Add("host1", "Leaf", 3307, 1);
    leafB_ = Add("host2", "Leaf", 3306, 2);
    ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
      for (auto& [name, host] : w.hosts) {
        for (sim::Node& n : host.nodes) n.variables["transaction_buffer"] = "64m";
      }
      return Ok();
    }));
  }
  void AddColumnstoreDatabase(const std::string& name, int64_t partitions) {
    ASSERT_TRUE(World().AddDatabase(name, partitions));
    ASSERT_TRUE(World().Update([&](sim::World& w) -> Status {
      w.cluster.databases.back().tables.push_back({.name = "t", .columnstore = true, .rows = 1000});
      return Ok();
    }));
  }
  sim::World Read() {
    auto w = World().Read();
    EXPECT_TRUE(w) << w.error().What();
    return w.value_or(sim::World{});
  }

  std::string master_, leafA_, leafB_;

 private:
  Rig() = default;
  std::string Add(const std::string& host, const std::string& role, int64_t port, int64_t group) {
    auto id = World().AddNode(host, {.role = role, .port = port, .availabilityGroup = group});
    EXPECT_TRUE(id) << id.error().What();
    return id.value_or("");
  }
  std::unique_ptr<e2e::env::Lab> lab_;
  std::string root_;
};

std::vector<std::string> UpgradeStatements(testing::DravinctlWorld& world) {
  std::vector<std::string> out;
  auto calls = world.Calls();
  EXPECT_TRUE(calls);
  for (const auto& c : calls.value_or(std::vector<testing::SimCall>{})) {
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--sql" && c.args[i + 1].find("UPGRADE") != std::string::npos) out.push_back(c.args[i + 1]);
    }
  }
  return out;
}

// SIGINT while a step waits: the run ends with the interrupt, the restore
// pass still reaches the cluster and unlocks it; in JSON mode nothing
// reaches standard output.
TEST(PlansE2E, AnInterruptedRunIsStillRestored) {
  for (const std::vector<std::string>& format : {std::vector<std::string>{"--yes"}, {"--yes", "--json"}}) {
    SCOPED_TRACE(format.back());
    auto rig = Rig::Create(2);
    ASSERT_TRUE(rig) << rig.error().What();
    (*rig)->Cluster();
    Outcome o = (*rig)->Run("interrupt", format, [&](pid_t pid, const util::commander::BufferWriter& err) {
      for (int i = 0; i < 600 && err.Contents().find("WAITING FOR INTERRUPT") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      ::kill(pid, SIGINT);
    });
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("Upgrade failed. The cluster might be in an unhealthy state. The last error was: context "
                         "canceled"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(UpgradeStatements((*rig)->World()),
              (std::vector<std::string>{"PREPARE FOR UPGRADE", "UNLOCK UPGRADE FORCE"}));
    EXPECT_FALSE((*rig)->Read().cluster.upgradePrepared);
    if (format.back() == "--json") {
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(PlansE2E, ProblemsLeftBehindReachStandardErrorInJSON) {
  auto rig = Rig::Create(1);
  ASSERT_TRUE(rig) << rig.error().What();
  Outcome o = (*rig)->Run("leftovers", {"--yes", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Upgrade probably succeeded, but some final operation failed. Please check the state of your "
                       "cluster. The last error was: boom\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("Errors occurred while reverting some upgrade steps:\n"
                       "  · While undoing operation \"Change something\": stuck\n"),
            std::string::npos)
      << o.err;
}

// Parallelism 100 and sessions enough for it: the repair checks run many at
// once across the two leaves, never more than 8 on either.
TEST(PlansE2E, TheRepairCheckLimitsItselfPerNode) {
  auto rig = Rig::Create(2, 42);
  ASSERT_TRUE(rig) << rig.error().What();
  (*rig)->Cluster();
  (*rig)->AddColumnstoreDatabase("db", 80);  // 40 partitions on each leaf
  ASSERT_TRUE((*rig)->World().AddFault({.subcommand = "query", .match = "EXPLAIN _REPAIR_TABLE", .delayMs = 400}));
  Outcome o = (*rig)->Run("checks", {"--yes", "--parallelism", "100", "--ssh-max-sessions", "42"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("✓ All columnstore tables are healthy"), std::string::npos) << o.out;
  sim::World w = (*rig)->Read();
  EXPECT_LE(w.maxQueriesInFlight[(*rig)->leafA_], 8);
  EXPECT_LE(w.maxQueriesInFlight[(*rig)->leafB_], 8);
  EXPECT_GT(w.maxQueriesInFlight[sim::kAllNodes], 8);
}

TEST(PlansE2E, DiskSpaceTheServerCannotReportIsNeverAcceptedForTheOperator) {
  auto rig = Rig::Create(2);
  ASSERT_TRUE(rig) << rig.error().What();
  (*rig)->Cluster();
  (*rig)->AddColumnstoreDatabase("db", 2);
  ASSERT_TRUE((*rig)->World().Update([&](sim::World& w) -> Status {
    for (sim::Member& m : w.cluster.members) {
      if (m.dravinId == (*rig)->leafA_) m.availableDiskMB = -1;
    }
    return Ok();
  }));
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--yes"}, {"--yes", "--json"}}) {
    Outcome o = (*rig)->Run("checks", flags);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("The upgrade cannot be started. No operations performed. The last error was: Upgrade "
                         "cancelled: Changes aborted"),
              std::string::npos)
        << o.err;
  }

  // On a terminal an empty answer cancels; "y" accepts.
  for (const auto& [answer, code] : std::vector<std::pair<std::string, int>>{{"\r", 1}, {"y\r", 0}}) {
    testing::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(pty.Start(kDriver, (*rig)->Args("checks", {}), (*rig)->EnvVars()));
    pty.ReadUntil("Would you like to continue?");
    pty.Type("y\r");
    pty.ReadUntil("requires ", 60s);
    pty.ReadUntil("[y/N]: ");
    pty.Type(answer);
    EXPECT_EQ(pty.Wait(), code) << "answer " << answer;
  }
}

// The hold point pauses one repair check on the terminal; a table dropped
// meanwhile is noted and skipped.
TEST(PlansE2E, ATableDroppedWhileARepairCheckHoldsIsSkipped) {
  auto rig = Rig::Create(2);
  ASSERT_TRUE(rig) << rig.error().What();
  (*rig)->Cluster();
  (*rig)->AddColumnstoreDatabase("x_db", 1);
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.Start(kDriver, (*rig)->Args("checks", {"--wrench", "hold-explain-repair-table"}), (*rig)->EnvVars()));
  pty.ReadUntil("Would you like to continue?", 60s);
  pty.Type("y\r");
  pty.ReadUntil("HOLDING WRENCH FOR ", 60s);
  ASSERT_TRUE((*rig)->World().Update([](sim::World& w) -> Status {
    w.cluster.databases.back().tables.clear();
    return Ok();
  }));
  pty.Type("\r");
  const std::string shown =
      pty.ReadUntil("Failed to run EXPLAIN _REPAIR_TABLE for table `x_db_0`.`t`, might have been dropped or renamed "
                    "concurrently",
                    60s);
  EXPECT_EQ(pty.Wait(), 0) << shown;
}

}  // namespace
}  // namespace rigkit::upgrade_steps
