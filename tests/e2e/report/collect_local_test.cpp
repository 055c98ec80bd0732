/*
 * Runs the report program's collect-local and check commands as child processes and checks exit
 * codes, output, the archives written and what is left on disk. Most collecting tests point the
 * program at a simulated dravinctl through a config file. Faults added to that simulated world
 * delay or break its list-nodes call, and its call log tells when a call is under way. Runs that
 * must be cut short are started on a pseudo-terminal or in a process group, so that the signal can
 * be sent while the call is still open. Archives for check are built in code.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/report/report_home.h"
#include "support/dravinctl_world.h"
#include "support/process_group.h"
#include "support/pty.h"
#include "support/report_fixtures.h"
#include "util/file_system.h"

namespace rigkit::e2e::report {
namespace {


std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The local machine with a simulated dravinctl holding two nodes.
class CollectLocalTest : public ::testing::Test {
 protected:
  // Sets up one host with two nodes and writes its config line to the file the program is given. A
  // failed ASSERT here keeps the test body from running, which would otherwise use an empty
  // world_.
  void SetUp() override {
    auto w = testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world_.emplace(std::move(*w));
    ASSERT_TRUE(world_->AddHost("local"));
    ASSERT_TRUE(world_->AddNode("local", {.role = "Master", .port = 3306}));
    ASSERT_TRUE(world_->AddNode("local", {.role = "Leaf", .port = 3307, .availabilityGroup = 1}));
    cfg_ = home_.Root() + "/dravinctl.hcl";
    std::ofstream(cfg_) << world_->ConfigLine("local") << "\n";
  }

  std::vector<std::string> Ctl() const {
    return {"--dravinctl-path", testing::DravinctlSimPath(), "--dravinctl-config-path", cfg_};
  }
  // Takes what follows collect-local, for example --only df, and adds the simulator's options
  // after it. A test that sets --dravinctl-path itself calls home_.Run instead.
  testing::ProcessResult Collect(std::vector<std::string> args) const {
    std::vector<std::string> all{"collect-local"};
    all.insert(all.end(), args.begin(), args.end());
    auto ctl = Ctl();
    all.insert(all.end(), ctl.begin(), ctl.end());
    return home_.Run(all);
  }

  ReportHome home_;
  std::optional<testing::DravinctlWorld> world_;
  std::string cfg_;
};

TEST(ReportProgramTest, FirstContact) {
  ReportHome home;
  auto top = home.Run({"--help"});
  ASSERT_EQ(top.code, 0) << top.err;
  std::vector<std::string> order{"  env ", "  version ", "  collect-local ", "  collect ", "  check "};
  std::size_t at = 0;
  for (const auto& c : order) {
    // Each search starts at the previous hit, which makes this a test of the order too. A miss
    // leaves `at` where it was, so the names after it are still looked for.
    auto pos = top.out.find(c, at);
    EXPECT_NE(pos, std::string::npos) << c << " missing or out of order in\n" << top.out;
    if (pos != std::string::npos) at = pos;
  }

  for (const std::string cmd : {"collect-local", "collect"}) {
    auto h = home.Run({cmd, "--help"});
    ASSERT_EQ(h.code, 0) << h.err;
    const std::string p = "dravin-report " + cmd;
    const std::string all = cmd == "collect" ? "# Run all collectors (including those excluded by default)"
                                             : "# Run all collectors (ignore excluded by default)";
    const std::string examples = "Examples:\n\n# Run a single collector\n" + p + " --only procFs\n\n" +
                                 "# Exclude specific collectors\n" + p +
                                 " --exclude procFs --exclude securityLimits\n\n" +
                                 "# Include excluded collectors\n" + p +
                                 " --include informationSchemaColumnarSegments\n\n" + all + "\n" + p + " --all\n\n" +
                                 "# Change amount of data collected from tracelogs to 15MB (default is 10MB)\n" + p +
                                 " --opt dravinTracelogs.tracelogSize=15mb\n";
    EXPECT_NE(h.out.find(examples), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("Available Collectors (some collectors are excluded by default):\n\n+"), std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("| dravinctlInfo "), std::string::npos);
  }
  auto c = home.Run({"check", "--help"});
  EXPECT_NE(c.out.find("Examples:\n\n# Run a single checker\ndravin-report check --only orchestratorProcesses\n\n"
                       "# Exclude specific checkers\ndravin-report check --exclude minFreeKbytes --exclude "
                       "maxOpenFiles\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("| collectionErrors "), std::string::npos) << c.out;

  for (const std::string cmd : {"collect-local", "collect", "check"}) {
    auto r = home.Run({cmd, "stray"});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_NE(r.err.find("stray"), std::string::npos) << r.err;
  }
  auto empty = home.Run({"collect-local", "-o", ""});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("cannot use an empty value"), std::string::npos) << empty.err;
}

// The terminal goes away mid-collection, as the SSH session of a remote
// collect-local does when collect is interrupted: the program ends its work
// at once (the slow dravinctl call too) and leaves neither its session
// directory nor anything else in its runtime and temporary directories.
TEST_F(CollectLocalTest, AHangupEndsTheRunThroughItsCleanUp) {
  // The 60 s delay goes with the 45 s limit below: a run that sat out the call would go past that
  // limit.
  ASSERT_TRUE(world_->AddFault({.subcommand = "list-nodes", .delayMs = 60000}));
  namespace fs = std::filesystem;
  auto entries = [&] {
    std::vector<std::string> out;
    for (const char* d : {"/run", "/tmp"}) {
      for (const auto& e : fs::directory_iterator(home_.Root() + d)) out.push_back(e.path());
    }
    return out;
  };
  ASSERT_EQ(entries(), std::vector<std::string>{});
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  std::vector<std::string> args{"collect-local", "--only", "nodes", "-o", home_.Work() + "/hup.tar.gz"};
  for (auto& a : Ctl()) args.push_back(a);
  ASSERT_TRUE(pty.Start(ReportPath(), args, home_.env));
  // The hangup may come only once the collector has begun, or the run could end before there is a
  // session directory to remove.
  const std::string shown = pty.ReadUntil("Collecting nodes", std::chrono::seconds(60));
  ASSERT_NE(shown.find("Collecting nodes"), std::string::npos) << shown;
  EXPECT_EQ(entries().size(), 1u) << "no session directory while running";
  const auto hungUp = std::chrono::steady_clock::now();
  pty.HangUp();
  // The wait outlasts the 60 s call, so a program that sits it out still gives an exit code and
  // then fails on the time. Death by the hangup itself would show as 129, which is 128 + 1.
  const int code = pty.Wait(std::chrono::seconds(120));
  EXPECT_EQ(code, 1) << "not ended by its own clean-up (128 + signal number otherwise)";
  EXPECT_LT(std::chrono::steady_clock::now() - hungUp, std::chrono::seconds(45)) << "the slow call held it";
  EXPECT_EQ(entries(), std::vector<std::string>{});
  ASSERT_TRUE(world_->ClearFaults());
}

// Ctrl-C or a hangup, sent to the program's process group as a terminal
// sends them, while the nodes collector waits on a slow dravinctl: the run
// stops there, starts no further collector, ends as an interrupt and
// leaves no report that could pass for whole.
TEST_F(CollectLocalTest, AnInterruptEndsTheRunAsAnInterrupt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    int signal;
  };
  const std::vector<Case> cases{{"interrupt", SIGINT}, {"hangup", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(world_->AddFault({.subcommand = "list-nodes", .delayMs = 60000}));
    // The call log may still hold the list-nodes call of the case before, perhaps with no end
    // recorded. Only calls with a seq above the highest one so far count for this run.
    int64_t before = 0;
    if (auto calls = world_->Calls()) {
      for (const auto& call : *calls) before = std::max(before, call.seq);
    }
    const std::string out = home_.Work() + "/cut-" + c.name + ".tar.gz";
    // uptime is in the list so that a run that went on after nodes would have one more collector
    // to start, and would print its line.
    std::vector<std::string> args{"collect-local", "--only", "df,free,mount,nodes,uptime", "-o", out};
    for (auto& a : Ctl()) args.push_back(a);
    bool listing = false;
    // The callback gets the pid while the program runs and signals -pid, which is the whole
    // process group. If the call does not show up within 6000 rounds of 50 ms, or 300 s, SIGKILL
    // ends the run and the check on `listing` below reports it.
    auto r = testing::RunProcessGroup(ReportPath(), args, {.env = home_.env, .dir = home_.Work()}, [&](pid_t pid) {
      // Bounded wait for the listing that the fault holds open.
      for (int i = 0; i < 6000 && !listing; ++i) {
        if (auto calls = world_->Calls()) {
          for (const auto& call : *calls) {
            // endUs is 0 for a call that has not ended, so the flag turns true on a new list-nodes
            // call in progress, and then stays true.
            listing = listing || (call.seq > before && call.subcommand == "list-nodes" && call.endUs == 0);
          }
        }
        if (!listing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(-pid, listing ? c.signal : SIGKILL);
    });
    ASSERT_TRUE(world_->ClearFaults());
    ASSERT_TRUE(listing) << "nodes was never collected\n" << r.out << r.err;
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("aborting (context canceled)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Report written"), std::string::npos) << r.out;
    const auto at = r.out.find("Collecting nodes");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Collecting ", at + 1), std::string::npos) << "a collector ran after the interrupt\n" << r.out;
    EXPECT_FALSE(fs::exists(out)) << "the cut-short report is still there";
  }
}

TEST_F(CollectLocalTest, DefaultNameModeAndTopDirectory) {
  auto r = Collect({"--only", "df"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string prefix = "Report written to ";
  auto pos = r.out.find(prefix);
  ASSERT_NE(pos, std::string::npos) << r.out;
  std::string name = r.out.substr(pos + prefix.size());
  name = name.substr(0, name.find('\n'));
  ASSERT_TRUE(name.starts_with("report-")) << name;
  ASSERT_TRUE(name.ends_with(".tar.gz")) << name;
  // The time differs from run to run, so the sample name serves only for its length of 31: 7 for
  // "report-", 17 for the time and 7 for ".tar.gz".
  EXPECT_EQ(name.size(), std::string("report-2020-03-05T142233.tar.gz").size()) << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  const std::string file = home_.Work() + "/" + name;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Dropping the 7 characters of ".tar.gz" gives the archive's one top directory, for example
  // report-2020-03-05T142233.
  const std::string top = name.substr(0, name.size() - 7);
  for (const auto& e : ArchiveEntries(file)) EXPECT_TRUE(e.starts_with(top + "/localhost/") || e == top + "/index.json") << e;
  EXPECT_NE(r.out.find("✓ Collected df\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Collected dravinctlInfo\n"), std::string::npos) << r.out;
  auto idx = ArchiveIndex(file);
  auto collectors = idx["hosts"]["localhost"]["collectors"];
  // dravinctlInfo is collected although --only names just df, so both are expected, in this order.
  EXPECT_EQ(collectors, nlohmann::json({"df", "dravinctlInfo"})) << idx.dump();

  auto j = Collect({"--only", "df", "--json", "-o", home_.Work() + "/j.tar.gz"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "{\n  \"path\": \"" + home_.Work() + "/j.tar.gz\"\n}\n");
}

TEST_F(CollectLocalTest, TakenNamesAreRefused) {
  const std::string existing = home_.Work() + "/taken.tar.gz";
  std::ofstream(existing) << "keep me";
  auto r = Collect({"--only", "df", "-o", existing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--output-path must not already exist\n");
  // The refusal has to come before the file is opened for writing, or its contents would be gone.
  EXPECT_EQ(Slurp(existing), "keep me");

  // The default name of every second the run may start in is taken: an
  // earlier report of the same second.
  auto now = std::chrono::system_clock::now();
  // Default names go by the second in local time, so the names of 30 seconds from now on are
  // taken. The program has to pick its name within that time, or it finds a free one and the run
  // succeeds.
  for (int s = 0; s < 30; ++s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    struct tm tm {};
    localtime_r(&t, &tm);
    std::ofstream(home_.Work() + fmt::format("/report-{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}.tar.gz",
                                             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                             tm.tm_sec))
        << "earlier report";
  }
  auto again = Collect({"--only", "df"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("Could not create output file " + home_.Work() + "/report-")) << again.err;
  EXPECT_NE(again.err.find("file exists"), std::string::npos) << again.err;
}

TEST_F(CollectLocalTest, RecordedCommandLineAndFailureLines) {
  const std::string out = home_.Work() + "/r.tar.gz";
  auto r = home_.Run({"collect-local", "--only", "df", "--hostname", "db1", "--dravinctl-path", "/opt/x/dravinctl",
                      "-o", out});
  ASSERT_EQ(r.code, 0) << r.err;
  auto idx = ArchiveIndex(out);
  // The record is put together from the parsed options, not copied from the arguments: the --opt
  // defaults appear although no --opt was given.
  std::string by = idx["hosts"]["db1"]["generatedBy"];
  // The options are rendered with their values, defaults included.
  EXPECT_EQ(by, "collect-local --only df --opt dravinCommandLogs.commandLogSize=10mb,dravinTracelogs.tracelogSize=10mb "
                "--hostname db1 --dravinctl-path /opt/x/dravinctl --output-path " + out);
  {
    SCOPED_TRACE("without --output-path the default name is recorded");
    // The run gets a directory of its own, so the one file found there is the archive, whatever
    // time its name holds.
    const std::string dir = home_.Work() + "/default-name";
    std::filesystem::create_directories(dir);
    auto d = testing::RunProcess(ReportPath(), {"collect-local", "--only", "df", "--hostname", "db1"},
                                 {.env = home_.env, .dir = dir});
    ASSERT_EQ(d.code, 0) << d.err;
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir)) written.push_back(e.path().filename());
    ASSERT_EQ(written.size(), 1u);
    std::string recorded = ArchiveIndex(dir + "/" + written[0])["hosts"]["db1"]["generatedBy"];
    // The option was not given, yet the record shows the name the program chose, without a
    // directory.
    EXPECT_TRUE(recorded.ends_with(" --output-path " + written[0])) << recorded;
  }

  // A collector that fails does not fail the run: dravinctl exits with 3, collect-local still with
  // 0, and the error text appears in the output.
  ASSERT_TRUE(world_->AddFault({.subcommand = "list-nodes", .stderrText = "the node list is broken", .exitCode = 3}));
  auto f = Collect({"--only", "nodes", "-o", home_.Work() + "/f.tar.gz"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_NE(f.out.find("✘ Failed to collect nodes: "), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("the node list is broken"), std::string::npos) << f.out;

  // The host name becomes a directory inside the archive, as localhost does by default, so a name
  // that climbs out with ".." has to be refused.
  auto bad = Collect({"--hostname", "../x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("../x"), std::string::npos) << bad.err;
}

TEST(CollectLocalRootTest, RootNeedsTheSetting) {
  if (::geteuid() != 0) GTEST_FAIL() << "this test checks the root rule and must run as root";
  // The same command is refused in a home made with false and goes through in one made with true,
  // so the setting alone decides.
  ReportHome bare(false);
  auto r = bare.Run({"collect-local", "--only", "df"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Rigkit does not support implicitly running as root.")) << r.err;
  ReportHome allowed(true);
  auto ok = allowed.Run({"collect-local", "--only", "df", "-o", allowed.Work() + "/r.tar.gz"});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST(CheckCommandTest, RefusalsAndTheFailedHostsReport) {
  ReportHome home;
  auto none = home.Run({"check"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "check must be run with --report-path\n");
  auto missing = home.Run({"check", "-i", home.Work() + "/nothing.tar.gz"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "--report-path must exist\n");

  util::OsFileSystem fs;
  const std::string empty = home.Work() + "/empty.tar.gz";
  ASSERT_TRUE(testing::ReportBuilder().WriteArchive(fs, empty));
  auto e = home.Run({"check", "-i", empty});
  EXPECT_EQ(e.code, 1);
  const std::string lead = "Report '" + home.Root() + "/tmp/dravin-report";
  ASSERT_TRUE(e.err.starts_with(lead)) << e.err;
  EXPECT_TRUE(e.err.ends_with("' contains no hosts\n")) << e.err;
  // The text "Report '" is 8 characters long, so the path runs from index 8 to the next quote. It
  // names the temporary directory used for the archive, which must be gone once the program has
  // ended, even after an error.
  std::string tmpdir = e.err.substr(8, e.err.find('\'', 8) - 8);
  EXPECT_FALSE(std::filesystem::exists(tmpdir)) << tmpdir;

  const std::string failed = home.Work() + "/failed.tar.gz";
  auto b = testing::ReportBuilder();
  // h1 has collected data and no error, h3 has only an error, so the single finding must name h3.
  b.Collector("h1", "df", {});
  b.File("h3", "collectionErrors", "error", std::string("could not connect\nssh said no"));
  ASSERT_TRUE(b.WriteArchive(fs, failed));
  auto c = home.Run({"check", "--only", "collectionErrors", "-i", failed});
  EXPECT_EQ(c.code, 1);
  EXPECT_NE(c.out.find("collectionErrors " + std::string(30, '.') + " [FAIL]\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("FAIL Collection failure on host h3\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("NOTE Error message:\n\tcould not connect\n\tssh said no"), std::string::npos) << c.out;
  EXPECT_EQ(c.err, "Some checks failed: 1 FAIL\n");

  // An unpacked directory is read as it is.
  auto dir = b.Unpack(fs, home.Work() + "/unpacked");
  ASSERT_TRUE(dir);
  auto d = home.Run({"check", "--only", "collectionErrors", "-i", *dir});
  EXPECT_EQ(d.code, 1);
  EXPECT_NE(d.out.find("Collection failure on host h3"), std::string::npos) << d.out;
}

// A small archive is read from memory, a large one from disk: the lines are
// the same, and nothing is left behind either way.
TEST(CheckCommandTest, LargeAndSmallArchivesReadAlike) {
  ReportHome home;
  util::OsFileSystem fs;
  auto b = testing::ReportBuilder();
  b.Collector("h1", "df", {});
  b.File("h3", "collectionErrors", "error", std::string("could not connect"));
  const std::string small = home.Work() + "/small.tar.gz";
  ASSERT_TRUE(b.WriteArchive(fs, small));
  // Past what is unpacked into memory; zeros keep the archive small.
  b.File("h1", "bulk", "bulk.bin", std::string(std::size_t{65} << 20, '\0'));
  // The same builder is written a second time, so this archive holds all that the small one does
  // plus 65 MiB, or 68157440 bytes, of zeros.
  const std::string large = home.Work() + "/large.tar.gz";
  ASSERT_TRUE(b.WriteArchive(fs, large));

  auto s = home.Run({"check", "--only", "collectionErrors", "-i", small});
  auto l = home.Run({"check", "--only", "collectionErrors", "-i", large});
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.out.find("FAIL Collection failure on host h3\n"), std::string::npos) << s.out;
  EXPECT_EQ(l.code, s.code);
  // Only collectionErrors is run, so the bulk file must not change a line. As the two paths
  // differ, equal text also means that neither is printed.
  EXPECT_EQ(l.out, s.out);
  EXPECT_EQ(l.err, s.err);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home.Root() + "/tmp")) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace rigkit::e2e::report
