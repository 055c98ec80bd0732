#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/report/report_home.h"
#include "e2e/report/report_lab.h"
#include "support/dravinctl_world.h"
#include "world.h"

namespace rigkit::e2e::report {
namespace {

// A two-node layout whose sizes fit in any machine this runs on.
constexpr const char* kNumactl =
    "#!/bin/sh\n"
    "cat <<'EOF'\n"
    "available: 2 nodes (0-1)\n"
    "node 0 cpus: 0 1\n"
    "node 0 size: 256 MB\n"
    "node 0 free: 128 MB\n"
    "node 1 cpus: 2 3\n"
    "node 1 size: 256 MB\n"
    "node 1 free: 128 MB\n"
    "node distances:\n"
    "node   0   1\n"
    "  0:  10  20\n"
    "  1:  20  10\n"
    "EOF\n";

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// collect-local on this machine over simulated nodes laid out on its file
// system: one leaf bound to the wrong memory node, one crash stack file,
// one out-of-memory line in this week's trace log. check then finds these
// three and nothing else.
TEST(NodeCheckersEndToEnd, ABadBindingACrashAndAnOutOfMemoryLine) {
  ReportHome home;
  auto w = testing::DravinctlWorld::Create();
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_TRUE(w->AddHost("local"));
  auto master = w->AddNode("local", {.role = "Master", .port = 3306, .layOut = true});
  auto leafA = w->AddNode("local", {.role = "Leaf", .port = 3307, .availabilityGroup = 1, .layOut = true});
  auto leafB = w->AddNode("local", {.role = "Leaf", .port = 3308, .availabilityGroup = 2, .layOut = true});
  ASSERT_TRUE(master && leafA && leafB);
  auto world = w->Read();
  ASSERT_TRUE(world);
  std::map<std::string, testing::sim::Node> nodes;
  for (const auto& n : world->hosts["local"].nodes) nodes[n.dravinId] = n;

  std::ofstream(nodes[*leafB].datadir + "/numactl.cnf", std::ios::trunc) << "--cpunodebind=1 --membind=0\n";
  const std::string stack = nodes[*master].datadir + "/" + today() + "_10:00:00.dmp.stack";
  std::ofstream(stack) << "#0 dravind::crash()\n";
  std::ofstream(nodes[*leafA].tracelogsdir + "/dravin.log", std::ios::app)
      << "0000000002 " << today() << " 11:00:00.000002   ERROR: Not enough memory available for the query\n";

  const std::string bin = home.Root() + "/bin";
  std::filesystem::create_directories(bin);
  WriteScript(bin + "/numactl", kNumactl);
  home.env["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
  const std::string cfg = home.Root() + "/dravinctl.hcl";
  std::ofstream(cfg) << w->ConfigLine("local") << "\n";
  const std::string archive = home.Work() + "/nodes.tar.gz";
  auto c = home.Run({"collect-local", "--only", "numactl,free,nodes,dravinNumaConfig,dravinStacks,dravinTracelogs",
                     "--dravinctl-path", testing::DravinctlSimPath(), "--dravinctl-config-path", cfg, "-o", archive});
  ASSERT_EQ(c.code, 0) << c.out << c.err;

  auto r = home.Run({"check", "--only", "numaConfiguration,detectCrashStackTraces,tracelogOOM", "-i", archive});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto label = [&](const std::string& id) {
    return fmt::format("localhost:{} ({})", nodes[id].port, id.substr(0, 10));
  };
  std::set<std::string> failures;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("FAIL ")) failures.insert(line.substr(5));
  }
  EXPECT_EQ(failures,
            (std::set<std::string>{
                "mismatched cpunodebind and membind on " + label(*leafB),
                fmt::format("Master-3306-{}/{}_10:00:00.dmp.stack found on {} (located at: {})", master->substr(0, 10),
                            today(), label(*master), stack),
                "Found 1 'Not enough memory available' errors in last 7 days for " + label(*leafA),
            }))
      << r.out;
}

// A server cuts a long statement off where it logs it, inside the literal
// of its credentials. The lines after it still count, and the secret still
// stays out of the archive.
TEST(NodeCheckersEndToEnd, ACutSecretLineHidesNoLaterLine) {
  ReportHome home;
  auto w = testing::DravinctlWorld::Create();
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_TRUE(w->AddHost("local"));
  auto master = w->AddNode("local", {.role = "Master", .port = 3306, .layOut = true});
  ASSERT_TRUE(master);
  auto world = w->Read();
  ASSERT_TRUE(world);
  testing::sim::Node node = world->hosts["local"].nodes.front();

  const std::string secret = "AKIAIOSFODNN7EXAMPLE";
  const std::string day = today();
  std::ofstream(node.tracelogsdir + "/dravin.log", std::ios::app)
      << "0000000001 " << day << " 11:00:00.000001   INFO: Query: BACKUP DATABASE db TO S3 \"b/p\" CREDENTIALS "
      << "'{\"aws_access_key_id\":\"" << secret << "\",\"aws_secret_access_key\":\"wJalr (truncated)\n"
      << "0000000002 " << day << " 11:00:01.000002   ERROR: Not enough memory available for the query\n"
      << "0000000003 " << day << " 11:00:02.000003   WARN: disk space is below the configured minimum\n"
      << "0000000004 " << day << " 11:00:03.000004   ERROR: Failed to codegen.\n";

  const std::string cfg = home.Root() + "/dravinctl.hcl";
  std::ofstream(cfg) << w->ConfigLine("local") << "\n";
  const std::string archive = home.Work() + "/cut.tar.gz";
  auto c = home.Run({"collect-local", "--only", "nodes,dravinTracelogs", "--dravinctl-path",
                     testing::DravinctlSimPath(), "--dravinctl-config-path", cfg, "-o", archive});
  ASSERT_EQ(c.code, 0) << c.out << c.err;

  auto r = home.Run({"check", "--only", "tracelogOOM,tracelogOOD,failedCodegen", "-i", archive});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string label = fmt::format("localhost:{} ({})", node.port, node.dravinId.substr(0, 10));
  for (const std::string& want : {"FAIL Found 1 'Not enough memory available' errors in last 7 days for " + label,
                                  "FAIL 1 disk space issues in last 7 days for " + label}) {
    EXPECT_NE(r.out.find(want + "\n"), std::string::npos) << want << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("FAIL 1 codegen failures "), std::string::npos) << r.out;

  std::string stored;
  for (const auto& e : ArchiveEntries(archive)) {
    if (e.ends_with("_dravin.log")) stored = ArchiveEntry(archive, e);
  }
  EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  EXPECT_NE(stored.find("CREDENTIALS '{\"aws_access_key_id\":\"*****\",\"aws_secret_access_key\":\"***** (truncated)\n"
                        "0000000002 "),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("ERROR: Failed to codegen.\n"), std::string::npos) << stored;
}

// The server cuts the statement inside its credentials and writes its
// failure on the same line, and a quote of its own words on the entry's
// next line; a password cut short the same way; statements written over
// several lines sit in the command log. Each failure still counts, and no
// key or password reaches the archive.
TEST(NodeCheckersEndToEnd, ACutLiteralKeepsTheFailureOnItsLine) {
  ReportHome home;
  auto w = testing::DravinctlWorld::Create();
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_TRUE(w->AddHost("local"));
  auto master = w->AddNode("local", {.role = "Master", .port = 3306, .layOut = true});
  ASSERT_TRUE(master);
  auto world = w->Read();
  ASSERT_TRUE(world);
  testing::sim::Node node = world->hosts["local"].nodes.front();

  const std::string day = today();
  const std::vector<std::string> secrets = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI", "K3YcustomerKEY", "pw-9c41",
                                            "pw cut 77"};
  std::ofstream(node.tracelogsdir + "/dravin.log", std::ios::app)
      << "0000000001 " << day << " 11:00:00.000001   ERROR: Query (BACKUP DATABASE db TO S3 \"b/p\" CREDENTIALS "
      << "'{\"aws_access_key_id\":\"" << secrets[0]
      << "\xe2\x80\xa6 (truncated)) failed: Not enough memory available to complete the current request\n"
      << "  while running 'backup'\n"
      << "0000000002 " << day << " 11:00:00.000002   ERROR: Query (ALTER USER 'app'@'%' IDENTIFIED BY '" << secrets[4]
      << "\xe2\x80\xa6 (truncated)) failed: Not enough memory available to complete the current request\n";
  std::ofstream(node.tracelogsdir + "/command.log", std::ios::app)
      << day << " 11:00:01 Q1: BACKUP DATABASE db TO S3 \"b/p\"\n  CONFIG '{\"region\":\"eu\",\n"
      << "  \"x-amz-server-side-encryption-customer-key\":\n  \"" << secrets[2] << "\"}'\n  CREDENTIALS\n"
      << "  '{\"aws_access_key_id\":\"" << secrets[0] << "\",\n  \"aws_secret_access_key\":\"" << secrets[1] << "\"}'\n"
      << day << " 11:00:02 Q2: CREATE USER 'app'@'%' IDENTIFIED WITH mysql_native_password\n  BY '" << secrets[3]
      << "'\n";

  const std::string cfg = home.Root() + "/dravinctl.hcl";
  std::ofstream(cfg) << w->ConfigLine("local") << "\n";
  const std::string archive = home.Work() + "/cut-oom.tar.gz";
  auto c = home.Run({"collect-local", "--only", "nodes,dravinTracelogs,dravinCommandLogs", "--dravinctl-path",
                     testing::DravinctlSimPath(), "--dravinctl-config-path", cfg, "-o", archive});
  ASSERT_EQ(c.code, 0) << c.out << c.err;

  auto r = home.Run({"check", "--only", "tracelogOOM", "-i", archive});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string label = fmt::format("localhost:{} ({})", node.port, node.dravinId.substr(0, 10));
  EXPECT_NE(r.out.find("FAIL Found 2 'Not enough memory available' errors in last 7 days for " + label + "\n"),
            std::string::npos)
      << r.out;

  std::string logs;
  for (const auto& e : ArchiveEntries(archive)) {
    if (e.ends_with("_dravin.log") || e.ends_with("_command.log")) logs += ArchiveEntry(archive, e);
  }
  for (const auto& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << s << "\n" << logs;
  EXPECT_NE(logs.find("CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)) failed: Not enough memory available"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\n  BY '*****'\n"), std::string::npos) << logs;
}

// A plan cache of more files than the soft limit on open files: the program
// takes the hard limit and stores every file.
TEST(NodeFilesEndToEnd, APlanCacheBeyondTheOpenFileLimit) {
  ReportHome home;
  auto w = testing::DravinctlWorld::Create();
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_TRUE(w->AddHost("local"));
  ASSERT_TRUE(w->AddNode("local", {.role = "Master", .port = 3306, .layOut = true}));
  auto world = w->Read();
  ASSERT_TRUE(world);
  const testing::sim::Node node = world->hosts["local"].nodes.front();
  std::filesystem::create_directories(node.plancachedir);
  constexpr int kPlans = 200;
  for (int i = 0; i < kPlans; ++i) std::ofstream(fmt::format("{}/plan-{}", node.plancachedir, i)) << "plan " << i;
  const std::string cfg = home.Root() + "/dravinctl.hcl";
  std::ofstream(cfg) << w->ConfigLine("local") << "\n";

  auto collect = [&](const std::string& limits, const std::string& archive) {
    return testing::RunProcess("/usr/bin/prlimit",
                               {"--nofile=" + limits, "--", ReportPath(), "collect-local", "--only",
                                "dravinPlancache", "--dravinctl-path", testing::DravinctlSimPath(),
                                "--dravinctl-config-path", cfg, "-o", archive},
                               {.env = home.env, .dir = home.Work()});
  };
  {
    SCOPED_TRACE("a low soft limit");
    const std::string archive = home.Work() + "/soft.tar.gz";
    auto c = collect("64:4096", archive);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_EQ((c.out + c.err).find("Failed to collect"), std::string::npos) << c.out << c.err;
    int stored = 0;
    for (const auto& e : ArchiveEntries(archive)) stored += e.find("/plan-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(stored, kPlans);
  }
}

}  // namespace
}  // namespace rigkit::e2e::report
