// Upgrade plans run by a small program over a real environment: loopback
// SSH hosts whose dravinctl is the simulator, the state file, the global
// flags, interrupts and a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/upgrade_steps/rig.h"
#include "fakes/dravinctl/world.h"
#include "rigkit/config/state_manager.h"
#include "support/pty.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::upgrade_steps {
namespace {

namespace sim = rigkit::testing::sim;
using namespace std::chrono_literals;
using plans::Outcome;
using plans::Rig;
using plans::kDriver;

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
// once across the two leaves, never more than 8 on either. Each check lasts
// long enough for the next ones to start beside it on a machine where
// starting a process is slow.
TEST(PlansE2E, TheRepairCheckLimitsItselfPerNode) {
  auto rig = Rig::Create(2, 42);
  ASSERT_TRUE(rig) << rig.error().What();
  (*rig)->Cluster();
  (*rig)->AddColumnstoreDatabase("db", 80);  // 40 partitions on each leaf
  ASSERT_TRUE((*rig)->World().AddFault({.subcommand = "query", .match = "EXPLAIN _REPAIR_TABLE", .delayMs = 1500}));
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
