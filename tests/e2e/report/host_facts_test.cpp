/*
 * Runs collect-local on the real machine, with a simulated dravinctl supplying the nodes, and
 * compares the archive with what the test reads from the same machine. The fixture prepares the
 * simulated world, a live process standing for the master's server, and a config file; its helpers
 * then run the collector and read entries back from the archive. Some tests go on to run check on
 * that archive. Expected values are taken from the machine at run time, so the assertions hold on
 * differing hosts.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/report/report_home.h"
#include "support/dravinctl_world.h"
#include "support/live_process.h"
#include "util/defer.h"
#include "util/file_system.h"
#include "world.h"

namespace rigkit::e2e::report {
namespace {

// Reads to end of stream instead of asking for a size, because files under /proc report a size of
// zero. A file that cannot be opened gives an empty string, the same as an empty file.
std::string machineFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// This machine with a simulated dravinctl: a running master whose server
// process is a live process of the test, and a stopped leaf.
class HostFactsTest : public ::testing::Test {
 protected:
  // The world has to be filled before its config line is written, and a failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    auto w = testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world_.emplace(std::move(*w));
    ASSERT_TRUE(world_->AddHost("local"));
    auto master = world_->AddNode("local", {.role = "Master", .port = 3306});
    ASSERT_TRUE(world_->AddNode("local", {.role = "Leaf", .port = 3307, .processState = "Stopped"}));
    ASSERT_TRUE(master);
    ASSERT_TRUE(world_->Update([&](testing::sim::World& sim) {
      for (auto& n : sim.hosts["local"].nodes) {
        // Gives the master the pid of a process that really exists, so that /proc has a directory
        // for it. Only the node whose id AddNode returned is changed; the stopped leaf keeps no
        // live process.
        if (n.dravinId == *master) n.dpid = server_.Pid();
      }
      return Ok();
    }));
    cfg_ = home_.Root() + "/dravinctl.hcl";
    // The temporary stream closes at the end of this statement, so the line is on disk before a
    // collector reads the file.
    std::ofstream(cfg_) << world_->ConfigLine("local") << "\n";
  }

  // Puts the simulator's path and config ahead of the caller's arguments. The exit code is handed
  // back unchecked, so each test has to assert it.
  testing::ProcessResult Collect(std::vector<std::string> args) const {
    std::vector<std::string> all{"collect-local", "--dravinctl-path", testing::DravinctlSimPath(),
                                 "--dravinctl-config-path", cfg_};
    all.insert(all.end(), args.begin(), args.end());
    return home_.Run(all);
  }

  // The host's directory in the archive: its top directory and "localhost".
  static std::string HostDir(const std::string& archive) {
    // Takes the top directory from the first entry, up to its first slash: "report/x" gives
    // "report/localhost/". An empty archive gives an empty string, and later lookups then fail in
    // the test's own assertions.
    auto entries = ArchiveEntries(archive);
    return entries.empty() ? "" : entries.front().substr(0, entries.front().find('/')) + "/localhost/";
  }

  // The stored file list of a collector, path -> entry.
  std::map<std::string, nlohmann::json> Files(const std::string& archive, const std::string& id) const {
    std::map<std::string, nlohmann::json> out;
    auto text = ArchiveEntry(archive, HostDir(archive) + id + ".files.json");
    // Parsing with exceptions turned off makes missing or malformed text a discarded value, which
    // is not an array. The test then fails with the text shown and gets an empty map, instead of
    // being ended by a throw.
    auto list = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(list.is_array()) << id << ": " << text;
    if (!list.is_array()) return out;
    // A path listed twice keeps its last entry, so the size of the map counts distinct paths.
    for (const auto& f : list) out[f["path"]] = f;
    return out;
  }

  // Declared first and therefore destroyed last: the process outlives the world that refers to its
  // pid.
  testing::LiveProcess server_;
  ReportHome home_;
  std::optional<testing::DravinctlWorld> world_;
  std::string cfg_;
};

// dravin-report raises its own open-files limit, but the `ulimit`
// collector records the one the operator's session gives, which is what
// the host's sessions get; maxOpenFiles judges that value, so a session
// whose soft limit is below its hard one fails the check, naming the soft
// limit.
TEST_F(HostFactsTest, TheUlimitCollectorRecordsTheSessionsOpenFilesLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard open-files limit " << before.rlim_max;
  // Restores the limit on every way out, including the early return of a failed ASSERT. Only the
  // soft limit was lowered, so raising it again up to the unchanged hard limit needs no privilege.
  util::Defer restore([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
  struct rlimit session = before;
  // Halving keeps the soft limit below the hard one even on a small host: a hard limit of 4096
  // gives 1024, one of 1000 gives 500.
  session.rlim_cur = std::min<rlim_t>(1024, before.rlim_max / 2);
  // Child processes inherit this limit, so it must be set before Collect starts the program.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);

  const std::string out = home_.Work() + "/ulimit.tar.gz";
  auto r = Collect({"--only", "ulimit", "-o", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string recorded;
  for (const auto& e : ArchiveEntries(out)) {
    if (e.find("/ulimit") != std::string::npos) recorded += ArchiveEntry(out, e);
  }
  // Accepts two spellings of the row. In "open files (-n) 1024" the greedy part backs up to the
  // last blank before the digits, so group 2 holds the full number, 1024.
  const std::regex openFiles(R"((open files[^\n]*|nofiles)\s+(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(recorded, m, openFiles)) << recorded;
  EXPECT_EQ(m[2].str(), std::to_string(session.rlim_cur)) << recorded;

  auto check = home_.Run({"check", "--only", "maxOpenFiles", "-i", out});
  const std::string said = check.out + check.err;
  EXPECT_NE(said.find(fmt::format("open files ulimit too low on localhost ({})", session.rlim_cur)), std::string::npos)
      << said;
}

TEST_F(HostFactsTest, CollectLocalRecordsThisMachine) {
  const std::string out = home_.Work() + "/r.tar.gz";
  auto r = Collect({"--only", "proc", "--only", "transparentHugepage", "--only", "procFs", "--only", "securityLimits",
                    "--only", "ethtool", "--only", "hosts", "--only", "rigkitConfig", "--only", "psutil", "-o", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::set<std::string> entries;
  for (const auto& e : ArchiveEntries(out)) entries.insert(e);
  const std::string hostDir = HostDir(out);


  // Every stored file is the machine's own: a file that opens here has its
  // body, one that does not carries its open error.
  util::OsFileSystem fs;
  // An equal count together with every name being present makes the stored list exactly the
  // expected one. An ASSERT in here leaves only the lambda, so the comparisons after it still run.
  auto compare = [&](const std::string& id, const std::string& dir, const std::vector<std::string>& names) {
    auto files = Files(out, id);
    ASSERT_EQ(files.size(), names.size()) << id;
    for (const auto& name : names) {
      SCOPED_TRACE(id + "/" + name);
      ASSERT_TRUE(files.contains(name));
      const auto& f = files[name];
      EXPECT_EQ(f["sourcePath"], dir + "/" + name);
      // Opening the file in the test decides which outcome to expect, so the test and the
      // collector need the same access rights. A file must have either a body or an error, not
      // both.
      auto open = fs.OpenFile(dir + "/" + name, O_RDONLY, 0);
      if (open) {
        EXPECT_FALSE(f.contains("err")) << f.dump();
        EXPECT_TRUE(entries.contains(hostDir + id + "/" + name));
      } else {
        EXPECT_EQ(f.value("err", ""), open.error().What());
        EXPECT_FALSE(entries.contains(hostDir + id + "/" + name));
      }
    }
  };
  compare("proc", "/proc",
          {"cmdline", "cpuinfo", "diskstats", "interrupts", "mdstat", "meminfo", "modules", "mounts", "net/netstat",
           "self/limits", "self/mountinfo", "softirqs", "stat", "swaps", "uptime", "version", "vmstat"});
  // The version text stays the same while the system runs, so it can be compared whole. The
  // self/limits file describes whichever process reads it, so only the presence of a row is
  // checked.
  EXPECT_EQ(ArchiveEntry(out, hostDir + "proc/version"), machineFile("/proc/version"));
  EXPECT_NE(ArchiveEntry(out, hostDir + "proc/self/limits").find("Max open files"), std::string::npos);
  compare("transparentHugepage", "/sys/kernel/mm/transparent_hugepage",
          {"use_zero_page", "defrag", "shmem_enabled", "enabled"});

  // securityLimits: limits.conf, limits.d, and the running node's limits.
  auto limits = Files(out, "securityLimits");
  EXPECT_TRUE(limits.contains("limits.conf"));
  const std::string live = "proc/" + std::to_string(server_.Pid()) + "/limits";
  ASSERT_TRUE(limits.contains(live)) << nlohmann::json(limits).dump();
  EXPECT_EQ(ArchiveEntry(out, hostDir + "securityLimits/" + live), machineFile("/" + live));
  // With limits.conf and the live pid's file accounted for, only limits.d entries may remain; a
  // proc entry for the stopped leaf would fail here.
  for (const auto& [path, f] : limits) {
    EXPECT_TRUE(path == "limits.conf" || path == live || path.starts_with("limits.d/")) << path;
  }

  // ethtool: two entries for every interface. Tests running beside this one
  // add and remove veth pairs on this machine, so the interfaces of the run
  // are the ones its entries name; the loopback one is always among them.
  auto ethtool = Files(out, "ethtool");
  std::set<std::string> ifaces;
  for (const auto& [path, f] : ethtool) {
    for (const std::string suffix : {"_stdout", "_stderr"}) {
      // Cutting the suffix turns "lo_stdout" into "lo", and the set merges the two entries of one
      // interface.
      if (path.ends_with(suffix)) ifaces.insert(path.substr(0, path.size() - suffix.size()));
    }
  }
  EXPECT_TRUE(ifaces.contains("lo")) << nlohmann::json(ethtool).dump();
  // Three interfaces must give six entries. An entry with neither suffix adds to the count but to
  // no interface, so it breaks the equality.
  EXPECT_EQ(ethtool.size(), 2 * ifaces.size()) << nlohmann::json(ethtool).dump();
  for (const auto& i : ifaces) {
    EXPECT_TRUE(ethtool.contains(i + "_stdout")) << i;
    EXPECT_TRUE(ethtool.contains(i + "_stderr")) << i;
  }

  auto hosts = nlohmann::json::parse(ArchiveEntry(out, hostDir + "hosts.json"));
  EXPECT_TRUE(hosts.is_array());
  auto config = nlohmann::json::parse(ArchiveEntry(out, hostDir + "rigkitConfig.json"));
  EXPECT_FALSE(config["version"].get<std::string>().empty());
  EXPECT_FALSE(config["commitHash"].get<std::string>().empty());
  EXPECT_TRUE(config["paths"].contains("stateFile")) << config.dump();
  auto psutil = nlohmann::json::parse(ArchiveEntry(out, hostDir + "psutil.json"));
  EXPECT_GT(psutil["virtualMemory"]["total"].get<std::uint64_t>(), 0u);
  // Counts configured processors, which can be more than those online.
  EXPECT_EQ(psutil["numLogicalCpus"].get<long>(), sysconf(_SC_NPROCESSORS_CONF));
}

TEST_F(HostFactsTest, CheckAReportOfThisMachine) {
  const std::string out = home_.Work() + "/v.tar.gz";
  auto r = Collect({"--validate-env", "-o", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  auto check = home_.Run({"check", "--validate-env", "-i", out});
  // Matches a whole result line: an optional mark, the checker's name, dots and a four-character
  // tag. Only the name, group 2, is kept, because the verdicts depend on the machine running the
  // test.
  const std::regex line(R"(^(✓ |✘ |\? )?([a-zA-Z]+) \.+ \[([A-Z?]{4})\]$)");
  std::vector<std::string> ran;
  std::istringstream lines(check.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) ran.push_back(m[2]);
  }
  // Sorting both lists makes the comparison independent of output order, while a checker that ran
  // twice would still show as a difference.
  std::sort(ran.begin(), ran.end());
  std::vector<std::string> want = {"collectionErrors", "cpuFeatures", "cpuModel",         "defunctProcesses", "diskUsage",
                                   "filesystemType",   "kernelVersions",   "maxMapCount",      "maxOpenFiles",
                                   "minFreeKbytes",    "orchestratorProcesses", "transparentHugepage", "validateSsd",
                                   "vmOvercommit"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ran, want) << check.out << check.err;

  // This machine's own kernel version, counted whatever its major number.
  std::smatch v;
  const std::string version = machineFile("/proc/version");
  // For "Linux version 6.8.0" the groups are 6 and 8, and the check must then print "NOTE 6.8 on
  // all".
  ASSERT_TRUE(std::regex_search(version, v, std::regex(R"(Linux version (\d+)\.(\d+))")));
  auto k = home_.Run({"check", "--only", "kernelVersions", "-i", out});
  EXPECT_EQ(k.code, 0) << k.err;
  EXPECT_NE(k.out.find(fmt::format("NOTE {}.{} on all\n", v[1].str(), v[2].str())), std::string::npos) << k.out;
  EXPECT_EQ(k.out.find("unavailable"), std::string::npos) << k.out;
}

}  // namespace
}  // namespace rigkit::e2e::report
