/*
 * Runs the collectors of host facts and compares what they return with what is known about the
 * tree they read. The first group of tests reads the machine's real /proc and /sys, so its
 * expected values are read again from the machine; the others plant trees in memory and expect
 * literal figures. A collector takes a CollectorEnv that LocalEnv builds over a file system and
 * returns a Collected, which holds either Err or an Output with JSON Data, file entries or both.
 * Reader tests first pass that Collected through StoreAndOpen. The file system, and whatever else
 * a test puts into the environment by pointer, has to outlive the collector's run.
 */
#include "report/collectors/host_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "collect_helpers.h"
#include "io/manager.h"
#include "io/streams.h"
#include "report/collectors/body.h"
#include "rigkit/system/host.h"
#include "support/dravinctl_world.h"
#include "support/live_process.h"
#include "support/mem_state.h"
#include "util/clock.h"
#include "util/commander/exec_cmd.h"
#include "util/fs_lookpath.h"
#include "util/path.h"
#include "world.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::FilePaths;
using testhelp::LocalEnv;
using testhelp::ScopedPath;
using testhelp::ScratchDir;
using testhelp::StoreAndOpen;
using testhelp::SimHost;
using testing::DravinctlWorld;

// Success gives an empty string, the same value an entry's Err has when its file opened, so the
// two can be compared without a case for either.
std::string openError(util::FileSystem& fs, const std::string& path) {
  auto f = fs.OpenFile(path, O_RDONLY, 0);
  return f ? "" : f.error().What();
}

std::string machineFile(const std::string& path) {
  util::OsFileSystem fs;
  auto t = fs.ReadFile(path);
  return t ? *t : "";
}

// Every entry is the machine's own file: a file that opens here has a
// body, one that does not carries the open error.
void expectTheMachine(const Collected& c, const std::string& dir, const std::vector<std::string>& names) {
  // The paths are opened again here, independently of the collector's run. A fatal assertion in
  // this helper ends only the helper, not the test that called it.
  util::OsFileSystem fs;
  ASSERT_TRUE(c.Output);
  EXPECT_FALSE(c.Err);
  EXPECT_FALSE(c.Output->Data);
  // The order counts as well as the names, because both sides are vectors.
  EXPECT_EQ(FilePaths(c), names);
  for (const auto& f : c.Output->Files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.SourcePath, dir + "/" + f.Path);
    EXPECT_EQ(f.Err, openError(fs, f.SourcePath));
    // Exactly one of the two is present: a body when the open worked, an error text when it did
    // not.
    EXPECT_EQ(f.Body != nullptr, f.Err.empty());
  }
}

TEST(HostFactsOnThisMachineTest, ProcFiles) {
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  auto got = CollectProc(Context::Background(), env, {});
  // The next check takes its expected names from the same list the collector uses, so a name
  // dropped from that list would go unnoticed there. The literal count catches it.
  ASSERT_EQ(ProcFileNames().size(), 17u);
  expectTheMachine(got, "/proc", ProcFileNames());
  auto body = [&](const std::string& name) {
    for (const auto& f : got.Output->Files) {
      if (f.Path == name) return BodyText(f);
    }
    return std::string("<missing>");
  };
  // These two files stay the same while the system runs, so two separate reads can be compared
  // byte for byte.
  EXPECT_EQ(body("version"), machineFile("/proc/version"));
  EXPECT_EQ(body("cmdline"), machineFile("/proc/cmdline"));
  // The counters move between two reads, so only a label that is part of the format is looked for.
  EXPECT_NE(body("net/netstat").find("TcpExt:"), std::string::npos);
  // The two self/ files describe the collecting process.
  EXPECT_EQ(body("self/limits"), machineFile("/proc/" + std::to_string(getpid()) + "/limits"));
  // The root mount appears in each process's table as a field holding just a slash, hence the
  // spaces around it.
  EXPECT_NE(body("self/mountinfo").find(" / "), std::string::npos);
}

TEST(HostFactsOnThisMachineTest, TransparentHugepageAndProcFs) {
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  const std::string thp = "/sys/kernel/mm/transparent_hugepage";
  // The names are given in the order the collector emits them, which is not alphabetical.
  expectTheMachine(CollectTransparentHugepage(Context::Background(), env, {}), thp,
                   {"use_zero_page", "defrag", "shmem_enabled", "enabled"});

  auto procFs = CollectProcFs(Context::Background(), env, {});
  ASSERT_FALSE(procFs.Err);
  std::vector<std::string> want;
  // The file name is the outer loop, so the expected entries are grouped by pattern: the info
  // files of all file systems come first, then the options files, then es_shrinker_info.
  for (const char* name : {"info", "options", "es_shrinker_info"}) {
    auto matches = fs.Glob(std::string("/proc/fs/*/*/") + name);
    ASSERT_TRUE(matches);
    // Entry paths are relative to /proc/fs: /proc/fs/ext4/sda1/info becomes ext4/sda1/info.
    for (const auto& m : *matches) want.push_back(util::RelativePath("/proc/fs", m));
  }
  EXPECT_EQ(FilePaths(procFs), want);
  for (const auto& f : procFs.Output->Files) EXPECT_EQ(f.SourcePath, "/proc/fs/" + f.Path);
}

TEST(HostFactsOnThisMachineTest, EthtoolForEveryInterface) {
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  // Other tests make and remove network namespaces with their veth pairs,
  // so the machine's interfaces can change while the collector runs: a run
  // counts only when the listing is the same before and after it.
  auto listing = [&] {
    // Builds two names for each interface, output before errors: lo gives lo_stdout and lo_stderr.
    // If the directory cannot be read the list is empty, and the check that want is not empty
    // reports that.
    std::vector<std::string> names;
    auto ifaces = fs.ReadDir("/sys/class/net");
    if (ifaces) {
      for (const auto& i : *ifaces) {
        names.push_back(i.name + "_stdout");
        names.push_back(i.name + "_stderr");
      }
    }
    return names;
  };
  // Repeats listing, run and listing until both listings agree. The listing that belongs to the
  // returned run is left in want.
  auto collectSteady = [&](std::vector<std::string>& want) {
    for (int attempt = 0;; ++attempt) {
      want = listing();
      auto got = CollectEthtool(Context::Background(), env, {});
      // Attempts count from 0, so the 21st run is returned whatever the second listing says. A
      // machine that never settles then fails the comparison of names instead of looping for ever.
      if (listing() == want || attempt == 20) return got;
    }
  };
  std::vector<std::string> want;
  {
    // This block needs the real PATH, so it comes before the part of the test that replaces it.
    auto found = util::FsLookPath(fs, "ethtool");
    ASSERT_TRUE(found) << "the program ethtool is needed by this test and is not installed";
    auto got = collectSteady(want);
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(FilePaths(got), want);
    // The first entry is the standard output of the first interface, which is not empty when the
    // program ran.
    EXPECT_NE(BodyText(got.Output->Files[0]), "");
    // The bodies are a program's output and come from no file, so there is no source path to name.
    for (const auto& f : got.Output->Files) EXPECT_EQ(f.SourcePath, "");
  }
  // Without the program every interface keeps its two entries; "_stderr"
  // carries the run failure and both bodies are empty.
  ScratchDir empty;
  // PATH now names a directory without programs. The guard is declared after the directory, so it
  // is destroyed first and PATH is restored before the directory goes.
  ScopedPath path(empty.Path(""));
  auto got = collectSteady(want);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(FilePaths(got), want);
  for (std::size_t i = 0; i < got.Output->Files.size(); ++i) {
    const auto& f = got.Output->Files[i];
    EXPECT_EQ(BodyText(f), "");
    // Entries come in pairs, so an even index is a _stdout entry and an odd one a _stderr entry.
    if (i % 2 == 0) {
      EXPECT_EQ(f.Err, "");
    } else {
      EXPECT_NE(f.Err.find("ethtool"), std::string::npos) << f.Err;
    }
  }
}

// A clock whose waits return at once and are recorded.
class RecordingClock final : public util::Clock {
 public:
  // The time is real; only the waiting is replaced.
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // Returns false once the context is done, and records the wait in that case too.
  bool SleepFor(const Context& ctx, Duration d) const override {
    slept.push_back(d);
    return !ctx.Done();
  }
  // Mutable because SleepFor is const in the interface yet has to note the wait.
  mutable std::vector<Duration> slept;
};

TEST(HostFactsOnThisMachineTest, Psutil) {
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  // Shared with the context, so the test can still read the recorded waits after the collector has
  // returned.
  auto clock = std::make_shared<RecordingClock>();
  auto got = CollectPsutil(WithClock(Context::Background(), clock), env, {});
  ASSERT_FALSE(got.Err);
  ASSERT_TRUE(got.Output && got.Output->Data);
  // One wait of one second is expected in the whole run. Comparing the full vector also catches a
  // second wait or another length.
  EXPECT_EQ(clock->slept, std::vector<util::Clock::Duration>{std::chrono::seconds(1)});
  const auto& d = *got.Output->Data;
  const char* memoryKeys[] = {"total", "available", "used", "usedPercent", "free", "active", "inactive", "wired",
                              "laundry", "buffers", "cached", "writeback", "dirty", "writebacktmp", "shared", "slab",
                              "sreclaimable", "pagetables", "swapcached", "commitlimit", "committedas", "hightotal",
                              "highfree", "lowtotal", "lowfree", "swaptotal", "swapfree", "mapped", "vmalloctotal",
                              "vmallocused", "vmallocchunk", "hugepagestotal", "hugepagesfree", "hugepagesize"};
  // Fatal, because the loop below indexes memoryKeys once for each key in the data and would run
  // past the array if there were more keys than names.
  ASSERT_EQ(d["virtualMemory"].size(), std::size(memoryKeys));
  std::size_t k = 0;
  // Walks the object in its own order, so a key in the wrong place fails as well as a wrong name.
  for (const auto& [key, value] : d["virtualMemory"].items()) EXPECT_EQ(key, memoryKeys[k++]);
  // In bytes: the kernel's kB figure times 1024.
  std::uint64_t memTotalKB = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string word;
  // Reads word by word. After the word "MemTotal:" the next extraction takes the number, and the
  // unit is then read as an ordinary word and passed over.
  while (meminfo >> word) {
    if (word == "MemTotal:") meminfo >> memTotalKB;
  }
  EXPECT_EQ(d["virtualMemory"]["total"].get<std::uint64_t>(), memTotalKB * 1024);
  // The C library's count of configured processors serves as an independent source for the
  // collector's figure.
  EXPECT_EQ(d["numLogicalCpus"].get<long>(), sysconf(_SC_NPROCESSORS_CONF));
  // Threads can share a core but a core has at least one thread, so the logical count is never the
  // smaller one.
  EXPECT_GE(d["numLogicalCpus"].get<int>(), d["numPhysicalCpus"].get<int>());
  EXPECT_GE(d["numPhysicalCpus"].get<int>(), 1);
  ASSERT_TRUE(d["diskIOCounter0"].is_object());
  ASSERT_TRUE(d["diskIOCounter1"].is_object());
  // Each disk's object repeats its own key as "name" and has fourteen fields, the ones spelled out
  // for sda in FiguresFromACannedTree.
  for (const auto& [name, c] : d["diskIOCounter1"].items()) {
    EXPECT_EQ(c["name"], name);
    EXPECT_EQ(c.size(), 14u);
  }
}

TEST(PsutilTest, ACancelledContextEndsTheWaitAndFailuresAreOnlyLogged) {
  util::MemFileSystem fs;  // no /proc at all: every step fails
  auto env = LocalEnv(fs);
  auto out = std::make_shared<io::BufferWriter>();
  auto log = std::make_shared<io::BufferWriter>();
  // The environment gets a plain pointer to this manager, so the manager has to stay alive until
  // the collector returns. The log writer is kept separately to read its contents later.
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), out, log);
  io->SetVerbosity(1);
  env.Logger = io.get();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the collector starts, so the wait finds the context already done.
  cancel();
  // On the system's clock: a wait that did not end early would hold the
  // test for the whole second; the log shows the wait was cut short.
  auto got = CollectPsutil(ctx, env, {});
  ASSERT_FALSE(got.Err);
  ASSERT_TRUE(got.Output && got.Output->Data);
  const auto& d = *got.Output->Data;
  // Figures that could not be read stay at zero, and the output is still produced without an
  // error.
  EXPECT_EQ(d["virtualMemory"]["total"], 0);
  EXPECT_EQ(d["numLogicalCpus"], 0);
  // Null tells disks that could not be read apart from a machine without disks, which would give
  // an empty object.
  EXPECT_TRUE(d["diskIOCounter0"].is_null());
  EXPECT_TRUE(d["diskIOCounter1"].is_null());
  const std::string text = log->Contents();
  EXPECT_NE(text.find("/proc/meminfo"), std::string::npos) << text;
  EXPECT_NE(text.find("/proc/diskstats"), std::string::npos) << text;
  EXPECT_NE(text.find("context canceled"), std::string::npos) << text;
}

TEST(PsutilTest, FiguresFromACannedTree) {
  util::MemFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/proc", 0755));
  // In kB, used is total less free, buffers and cached: 1000 - 100 - 50 - 250 = 600, which is
  // 614400 bytes and 60 percent. Available is also 600 here, but it comes from its own line.
  ASSERT_TRUE(fs.WriteFile("/proc/meminfo",
                           "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\n"
                           "Buffers:           50 kB\nCached:           250 kB\nCommitLimit:      900 kB\n"
                           "HugePages_Total:       4\nHugepagesize:    2048 kB\n",
                           0644));
  // Two sockets of two cores with two threads each; then a tree that names
  // no cores at all.
  std::string cpuinfo;
  // The socket is p / 4 and the core (p / 2) % 2, so processors 0 and 1 share core 0 of socket 0,
  // and 4 and 5 share core 0 of socket 1. Core numbers repeat between sockets, so the four cores
  // show only when both numbers are counted as a pair.
  for (int p = 0; p < 8; ++p) {
    cpuinfo += "processor\t: " + std::to_string(p) + "\nphysical id\t: " + std::to_string(p / 4) +
               "\ncore id\t\t: " + std::to_string((p / 2) % 2) + "\n\n";
  }
  ASSERT_TRUE(fs.WriteFile("/proc/cpuinfo", cpuinfo, 0644));
  // The first row has four more columns than the second; both layouts must be accepted. The last
  // row has too few columns to be a disk.
  ASSERT_TRUE(fs.WriteFile("/proc/diskstats",
                           "   8       0 sda 10 1 20 5 30 2 40 6 0 7 8 0 0 0 0\n   8       1 sda1 1 0 2 0 3 0 4 0 0 0 0\n"
                           "short line\n",
                           0644));
  ASSERT_TRUE(fs.MkdirAll("/sys/block/sda/device", 0755));
  // The file ends in a line feed, while the serial number expected below does not.
  ASSERT_TRUE(fs.WriteFile("/sys/block/sda/device/serial", "SN123\n", 0644));
  auto env = LocalEnv(fs);
  // The recording clock spares the test the real second of waiting.
  auto got = CollectPsutil(WithClock(Context::Background(), std::make_shared<RecordingClock>()), env, {});
  const auto& d = *got.Output->Data;
  EXPECT_EQ(d["virtualMemory"]["total"], 1024000);
  EXPECT_EQ(d["virtualMemory"]["available"], 614400);
  EXPECT_EQ(d["virtualMemory"]["used"], 614400);
  EXPECT_EQ(d["virtualMemory"]["usedPercent"], 60.0);
  EXPECT_EQ(d["virtualMemory"]["commitlimit"], 921600);
  // The number of huge pages has no kB unit and is taken as it stands, while the page size is
  // scaled: 2048 * 1024 = 2097152.
  EXPECT_EQ(d["virtualMemory"]["hugepagestotal"], 4);
  EXPECT_EQ(d["virtualMemory"]["hugepagesize"], 2097152);
  // The planted meminfo has no swap lines, and a figure without a line is zero.
  EXPECT_EQ(d["virtualMemory"]["swaptotal"], 0);
  EXPECT_EQ(d["numLogicalCpus"], 8);
  EXPECT_EQ(d["numPhysicalCpus"], 4);
  EXPECT_EQ(d["diskIOCounter0"].size(), 2u);  // the short line is passed over
  // Disk counters are in sectors of 512 bytes: 2 sectors read make 1024 bytes. For sda below, 20
  // and 40 sectors make 10240 and 20480.
  EXPECT_EQ(d["diskIOCounter0"]["sda1"]["readBytes"], 1024);
  // Comparing the dumped text fixes the order of the keys too. The label is present even when it
  // is empty.
  EXPECT_EQ(d["diskIOCounter0"]["sda"].dump(),
            R"({"readCount":10,"mergedReadCount":1,"writeCount":30,"mergedWriteCount":2,"readBytes":10240,)"
            R"("writeBytes":20480,"readTime":5,"writeTime":6,"iopsInProgress":0,"ioTime":7,"weightedIO":8,"name":"sda",)"
            R"("serialNumber":"SN123","label":""})");

  // Without socket and core numbers each processor counts as a core of its own, so three
  // processors give three of both.
  ASSERT_TRUE(fs.WriteFile("/proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n", 0644));
  got = CollectPsutil(WithClock(Context::Background(), std::make_shared<RecordingClock>()), env, {});
  EXPECT_EQ((*got.Output->Data)["numPhysicalCpus"], 3);
  EXPECT_EQ((*got.Output->Data)["numLogicalCpus"], 3);
}

// A file system that fails to open one path, as an unreadable file would.
class UnreadableFs final : public util::FileSystem {
 public:
  // Keeps a reference to the inner file system, which has to outlive this one.
  UnreadableFs(util::FileSystem& inner, std::string path) : inner_(inner), path_(std::move(path)) {}
  Result<util::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<std::unique_ptr<util::File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    // Matches the exact path and answers before the inner file system is asked. Stat still
    // succeeds on that path, so the file exists but does not open.
    if (p == path_) return Fail(util::PathError("open", p, EACCES));
    return inner_.OpenFile(p, flags, perm);
  }
  Status Mkdir(const std::string& p, mode_t perm) override { return inner_.Mkdir(p, perm); }
  Status MkdirAll(const std::string& p, mode_t perm) override { return inner_.MkdirAll(p, perm); }
  Status Remove(const std::string& p) override { return inner_.Remove(p); }
  Status RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  Status Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  Status Chmod(const std::string& p, mode_t perm) override { return inner_.Chmod(p, perm); }
  Status Chown(const std::string& p, std::uint32_t u, std::uint32_t g) override { return inner_.Chown(p, u, g); }
  Result<std::vector<util::FileInfo>> ReadDir(const std::string& p) override { return inner_.ReadDir(p); }

 private:
  util::FileSystem& inner_;
  std::string path_;
};

TEST(ProcFileReaderTest, CannedTree) {
  util::MemFileSystem tree;
  ASSERT_TRUE(tree.MkdirAll("/proc/self", 0755));
  ASSERT_TRUE(tree.WriteFile("/proc/cpuinfo", "processor\t: 0\n", 0644));
  ASSERT_TRUE(tree.WriteFile("/proc/meminfo", "MemTotal: 1 kB\n", 0644));
  // The file is planted with contents, so its error below can only come from the refused open.
  UnreadableFs fs(tree, "/proc/meminfo");
  auto env = LocalEnv(fs);
  auto proc = CollectProc(Context::Background(), env, {});
  util::MemFileSystem store;
  // The outcome goes through the archive and back, and the readers below see only what was stored.
  // StoreAndOpen files it under host "h".
  auto r = StoreAndOpen(store, {{"proc", proc}});
  ASSERT_TRUE(r);
  auto cpu = ProcFileReader(*r, "h", "cpuinfo");
  ASSERT_TRUE(cpu) << cpu.error().What();
  EXPECT_EQ(*ReadBody(*cpu->Body), "processor\t: 0\n");
  // The failures differ by where the lookup stops: an entry stored with its open error, a name
  // that is no entry, an unknown host, and a collector that is not in this report.
  EXPECT_EQ(ProcFileReader(*r, "h", "meminfo").error().What(), "open /proc/meminfo: permission denied");
  EXPECT_EQ(ProcFileReader(*r, "h", "version").error().What(), "open /proc/version: no such file or directory");
  EXPECT_EQ(ProcFileReader(*r, "h", "nosuch").error().What(), "nosuch not found among files");
  EXPECT_EQ(ProcFileReader(*r, "h2", "cpuinfo").error().What(), "No host found named h2");
  EXPECT_EQ(TransparentHugepageFileReader(*r, "h", "enabled").error().What(),
            "No collector found with ID transparentHugepage on host h");
  auto all = ProcReader(*r, "h");
  ASSERT_TRUE(all);
  // Entries that failed to open are listed too: only cpuinfo has a body here, yet all the names
  // come back.
  EXPECT_EQ(all->size(), 17u);
}

TEST(ProcFsTest, CannedTrees) {
  util::MemFileSystem fs;
  auto env = LocalEnv(fs);
  // No /proc/fs at all: nothing, and no failure.
  auto none = CollectProcFs(Context::Background(), env, {});
  ASSERT_FALSE(none.Err);
  EXPECT_TRUE(FilePaths(none).empty());

  ASSERT_TRUE(fs.MkdirAll("/proc/fs/ext4/sda1", 0755));
  ASSERT_TRUE(fs.MkdirAll("/proc/fs/xfs/sdb1", 0755));
  ASSERT_TRUE(fs.WriteFile("/proc/fs/ext4/sda1/options", "rw\n", 0644));
  ASSERT_TRUE(fs.WriteFile("/proc/fs/ext4/sda1/info", "i\n", 0644));
  ASSERT_TRUE(fs.WriteFile("/proc/fs/xfs/sdb1/options", "rw\n", 0644));
  ASSERT_TRUE(fs.WriteFile("/proc/fs/xfs/sdb1/es_shrinker_info", "x\n", 0644));
  auto got = CollectProcFs(Context::Background(), env, {});
  ASSERT_FALSE(got.Err);
  // For ext4 the options file was written before info, yet info comes first. The order follows the
  // name patterns, and paths only decide within one pattern.
  EXPECT_EQ(FilePaths(got), (std::vector<std::string>{"ext4/sda1/info", "ext4/sda1/options", "xfs/sdb1/options",
                                                      "xfs/sdb1/es_shrinker_info"}));
  EXPECT_EQ(got.Output->Files[1].SourcePath, "/proc/fs/ext4/sda1/options");
}



TEST(SecurityLimitsTest, Table) {
  SimHost sim;
  // Four nodes, of which only the first ends up with a limits file: the others have process ID 0,
  // a process ID nobody has, and a stopped server.
  auto live = sim.world->AddNode("h1", {.role = "Master", .port = 3306});
  auto zero = sim.world->AddNode("h1", {.role = "Leaf", .port = 3307});
  auto gone = sim.world->AddNode("h1", {.role = "Leaf", .port = 3308});
  auto stopped = sim.world->AddNode("h1", {.role = "Leaf", .port = 3309, .processState = "Stopped"});
  ASSERT_TRUE(live && zero && gone && stopped);
  // A real child process lends its ID to the first node. It lives until the end of the test.
  testing::LiveProcess server;
  ASSERT_GT(server.Pid(), 0) << "sleep could not be started";
  ASSERT_TRUE(sim.SetDPid(*live, server.Pid()));
  ASSERT_TRUE(sim.SetDPid(*zero, 0));
  // This number is above the highest process ID Linux can hand out, so it cannot belong to a
  // running process.
  ASSERT_TRUE(sim.SetDPid(*gone, 999999999));

  // The host's own /etc/security over a canned /proc of the live process.
  util::MemFileSystem fs;
  // The nested directory shows that limits.d is walked to its full depth.
  ASSERT_TRUE(fs.MkdirAll("/etc/security/limits.d/sub", 0755));
  ASSERT_TRUE(fs.WriteFile("/etc/security/limits.conf", "* soft nofile 1024\n", 0644));
  ASSERT_TRUE(fs.WriteFile("/etc/security/limits.d/90-dravin.conf", "dravin - nofile 1024000\n", 0644));
  ASSERT_TRUE(fs.WriteFile("/etc/security/limits.d/sub/x.conf", "x\n", 0644));
  const std::string limits = "/proc/" + std::to_string(server.Pid()) + "/limits";
  ASSERT_TRUE(fs.MkdirAll(util::DirName(limits), 0755));
  ASSERT_TRUE(fs.WriteFile(limits, "Max open files 1024000 1024000 files\n", 0644));
  auto env = LocalEnv(fs);
  env.Ctl = sim.Client(testing::DravinctlSimPath());

  auto got = CollectSecurityLimits(Context::Background(), env, {});
  ASSERT_FALSE(got.Err) << got.Err->What();
  // Files of the host are named relative to /etc/security. A process's limits keep their full path
  // without the leading slash, as in proc/123/limits, so the two kinds cannot collide.
  EXPECT_EQ(FilePaths(got), (std::vector<std::string>{"limits.conf", "limits.d/90-dravin.conf", "limits.d/sub/x.conf",
                                                      limits.substr(1)}));
  EXPECT_EQ(got.Output->Files.back().SourcePath, limits);
  EXPECT_EQ(BodyText(got.Output->Files.back()), "Max open files 1024000 1024000 files\n");
  EXPECT_EQ(got.Output->Files[0].SourcePath, "/etc/security/limits.conf");

  // No limits.d: the walk's failure, and no files.
  ASSERT_TRUE(fs.RemoveAll("/etc/security/limits.d"));
  auto noDir = CollectSecurityLimits(Context::Background(), env, {});
  ASSERT_TRUE(noDir.Err);
  EXPECT_FALSE(noDir.Output);
  EXPECT_NE(noDir.Err->What().find("/etc/security/limits.d"), std::string::npos) << noDir.Err->What();

  // dravinctl cannot run (a pre-installation host): the collector fails.
  ASSERT_TRUE(fs.MkdirAll("/etc/security/limits.d", 0755));
  env.Ctl = sim.Client("/nonexistent/dravinctl");
  auto noCtl = CollectSecurityLimits(Context::Background(), env, {});
  ASSERT_TRUE(noCtl.Err);
  EXPECT_FALSE(noCtl.Output);

  // A host without nodes keeps limits.conf and limits.d only.
  SimHost empty;
  env.Ctl = empty.Client(testing::DravinctlSimPath());
  auto bare = CollectSecurityLimits(Context::Background(), env, {});
  ASSERT_FALSE(bare.Err) << bare.Err->What();
  // limits.d was made anew above and is empty, so it adds no entries.
  EXPECT_EQ(FilePaths(bare), std::vector<std::string>{"limits.conf"});
}

TEST(HostsAndRigkitConfigTest, Data) {
  system::Credentials creds{2222, "admin", "10.0.0.2", "/home/admin/.ssh/id_ed25519"};
  // One local host, one remote host with each field set and one remote host without credentials
  // cover the shapes a row can take.
  testing::MemState state({system::NewLocalHost("local", "/usr/bin/dravinctl", "/etc/dravinctl.hcl", "", ""),
                           system::NewRemoteHost("remote", "/opt/dravinctl", "", "/opt/dravin", "/opt/dravin/state.hcl",
                                                 creds),
                           system::NewRemoteHost("bare", "dravinctl", "", "", "", std::nullopt)});
  util::MemFileSystem fs;
  auto env = LocalEnv(fs);
  env.State = &state;
  env.CommitHash = "abc123";
  auto hosts = CollectHosts(Context::Background(), env, {});
  ASSERT_FALSE(hosts.Err);
  const auto& h = *hosts.Output->Data;
  ASSERT_EQ(h.size(), 3u);
  // The full text fixes the order of the keys and shows that unset texts are kept as empty
  // strings. A local host has no credentials key.
  EXPECT_EQ(h[0].dump(), R"({"host":"local","localHost":true,"dravinCtlPath":"/usr/bin/dravinctl",)"
                         R"("dravinConfigFile":"/etc/dravinctl.hcl","tarInstallDir":"","tarInstallState":""})");
  EXPECT_EQ(h[1]["credentials"].dump(),
            R"({"Port":2222,"Username":"admin","Host":"10.0.0.2","IdentityFile":"/home/admin/.ssh/id_ed25519"})");
  EXPECT_EQ(h[1]["tarInstallState"], "/opt/dravin/state.hcl");
  // Absent credentials leave the key out instead of writing null.
  EXPECT_FALSE(h[2].contains("credentials"));
  EXPECT_TRUE(hosts.Output->Files.empty());

  auto bare = CollectRigkitConfig(Context::Background(), env, {});
  // With no path set there is no paths object at all.
  EXPECT_EQ(bare.Output->Data->dump(), R"({"version":"1.4.4","commitHash":"abc123"})");
  env.Paths.ConfigPath = "/etc/rigkit.hcl";
  env.Paths.SSHBinaryPath = "/usr/bin/ssh";
  auto withPaths = CollectRigkitConfig(Context::Background(), env, {});
  // As soon as a path is set, all six keys are written, and those not set are empty strings.
  EXPECT_EQ(withPaths.Output->Data->dump(),
            R"({"version":"1.4.4","commitHash":"abc123","paths":{"configFile":"/etc/rigkit.hcl","stateFile":"",)"
            R"("cacheFile":"","backupCacheFile":"","sessionDir":"","sshBinary":"/usr/bin/ssh"}})");
}

TEST(HostFactCollectorsTest, CatalogueRows) {
  const auto& index = CollectorIndex();
  struct Row {
    const char* id;
    bool preinstall;
  } rows[] = {{"proc", true},   {"transparentHugepage", true}, {"procFs", true}, {"securityLimits", true},
              {"ethtool", true}, {"psutil", true},             {"hosts", false}, {"rigkitConfig", false}};
  // The last two rows are the ones not offered before an installation.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // Fatal, because at() throws for an unknown ID and the row's name would be lost from the
    // failure.
    ASSERT_TRUE(index.contains(r.id));
    const auto& c = index.at(r.id);
    EXPECT_EQ(c.ValidForPreinstall, r.preinstall);
    EXPECT_FALSE(c.ExcludedByDefault);
    EXPECT_FALSE(c.RequiredByDefault);
    EXPECT_TRUE(c.Opts.empty());
  }
  EXPECT_EQ(index.at("hosts").Description, "Collect information about cluster's hosts");
  EXPECT_EQ(index.at("securityLimits").Description, "Collects /etc/security/limits.conf");
}

}  // namespace
}  // namespace rigkit::report::collectors
