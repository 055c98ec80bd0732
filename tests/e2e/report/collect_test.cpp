#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/report/report_lab.h"
#include "support/process_group.h"
#include "support/process_table.h"
#include "support/report_fixtures.h"
#include "support/subprocess.h"
#include "util/defer.h"
#include "util/file_system.h"

namespace rigkit::e2e::report {
namespace {

// The collectors' options as every generated-by text renders them: with
// their values, defaults included.
constexpr const char* kDefaultOpts = "dravinCommandLogs.commandLogSize=10mb,dravinTracelogs.tracelogSize=10mb";

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The directories directly below the archive's top directory.
std::set<std::string> HostDirs(const std::string& archive) {
  std::set<std::string> out;
  for (const auto& e : ArchiveEntries(archive)) {
    auto a = e.find('/');
    auto b = e.find('/', a + 1);
    if (b != std::string::npos) out.insert(e.substr(a + 1, b - a - 1));
  }
  return out;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CollectSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto lab = ReportLab::Create();
    if (!lab) {
      setupError_ = lab.error().What();
      return;
    }
    lab_ = lab->release();
    struct stat st {};
    if (::stat(lab_->Home().Root().c_str(), &st) == 0) rootMode_ = st.st_mode & 07777;
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    for (size_t i = 0; i < 3; ++i) {
      if (!lab_->Ssh(i).Running()) {
        ASSERT_TRUE(lab_->Ssh(i).Start());
      }
    }
    // Tests open the home root to the hosts' login user; the next one
    // starts from the mode the lab made it with.
    ASSERT_EQ(::chmod(lab_->Home().Root().c_str(), rootMode_), 0);
    for (const auto& e : fs::directory_iterator(lab_->PathDir())) fs::remove(e.path());
    for (size_t i = 0; i < 3; ++i) {
      std::error_code ec;
      fs::remove_all(lab_->CacheDir(i), ec);
    }
  }

  std::string Out(const std::string& name) { return lab_->Home().Work() + "/" + name; }

  // Runs collect over the hosts `hosts` (all when empty) with the
  // collectors df and nodes into a new archive; returns the result.
  testing::ProcessResult Collect(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"collect", "--only", "df,nodes", "-o", Out(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    return lab_->Report(args);
  }

  // What the archive holds of host i's collection failure ("" for none).
  std::string StoredError(const std::string& archive, const std::string& host) {
    for (const auto& e : ArchiveEntries(archive)) {
      if (e.ends_with("/" + host + "/collectionErrors/error")) return ArchiveEntry(archive, e);
    }
    return "";
  }

  static inline ReportLab* lab_ = nullptr;
  static inline std::string setupError_;
  static inline mode_t rootMode_ = 0700;
};

TEST_F(CollectSuite, EveryHostByItsRolesThenTheCachedCopy) {
  auto r = Collect("all.tar.gz");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string archive = Out("all.tar.gz");
  EXPECT_EQ(HostDirs(archive), (std::set<std::string>{lab_->Hostname(0) + "-MA-LEAF", lab_->Hostname(1) + "-CA-LEAF",
                                                       lab_->Hostname(2), lab_->LocalHostname()}))
      << r.out << r.err;
  auto idx = ArchiveIndex(archive);
  EXPECT_EQ(idx["hosts"][lab_->Hostname(0)]["directory"], lab_->Hostname(0) + "-MA-LEAF") << idx.dump(2);
  EXPECT_EQ(idx["hosts"][lab_->Hostname(2)]["directory"], lab_->Hostname(2));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Contains(r.out, "✓ Collected report for host " + lab_->Hostname(i) + "\n")) << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "✓ Collected report for host " + lab_->LocalHostname() + "\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Collected df")) << r.out;
  EXPECT_EQ(idx["generatedBy"], fmt::format("collect --host {} --host {} --host {} --host {} --only df --only nodes "
                                            "--opt {} --output-path {}",
                                            lab_->Hostname(0), lab_->Hostname(1), lab_->Hostname(2),
                                            lab_->LocalHostname(), kDefaultOpts, archive))
      << idx.dump(2);

  for (size_t i = 0; i < 3; ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat(lab_->CacheDir(i).c_str(), &st), 0) << lab_->CacheDir(i);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, lab_->Login().uid);
    EXPECT_TRUE(fs::exists(lab_->CachedCopy(i))) << lab_->CachedCopy(i);
    // Nothing of the run is left in the host's temporary directory.
    for (const auto& e : fs::directory_iterator(lab_->TmpDir(i))) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tmp.")) << e.path();
    }
  }
  ino_t before = Inode(lab_->CachedCopy(0));
  auto again = Collect("again.tar.gz");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Inode(lab_->CachedCopy(0)), before) << "the second run uploaded again";
}

TEST_F(CollectSuite, AStoppedHostIsRecordedAndChecked) {
  ASSERT_TRUE(lab_->Ssh(2).Stop());
  auto r = Collect("stopped.tar.gz");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string archive = Out("stopped.tar.gz");
  EXPECT_TRUE(Contains(r.out, "✘ Failed to collect report for host " + lab_->Hostname(2) + "\n")) << r.out;
  std::vector<std::string> own;
  for (const auto& e : ArchiveEntries(archive)) {
    if (Contains(e, "/" + lab_->Hostname(2) + "/")) own.push_back(e.substr(e.find('/', e.find('/') + 1) + 1));
  }
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, (std::vector<std::string>{"collectionErrors.files.json", "collectionErrors/error"}));
  auto idx = ArchiveIndex(archive);
  EXPECT_EQ(idx["hosts"][lab_->Hostname(2)]["generatedBy"], "one-off collector: collectionErrors");

  auto c = lab_->Report({"check", "--only", "collectionErrors", "-i", archive});
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(Contains(c.out, "collectionErrors " + std::string(30, '.') + " [FAIL]\n")) << c.out;
  EXPECT_TRUE(Contains(c.out, "FAIL Collection failure on host " + lab_->Hostname(2) + "\n")) << c.out;
  EXPECT_TRUE(Contains(c.out, "NOTE Error message:\n\t")) << c.out;
  EXPECT_EQ(c.err, "Some checks failed: 1 FAIL\n");
}

TEST_F(CollectSuite, Refusals) {
  auto r = Collect("nothere.tar.gz", {"--host", "nothere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no host found with hostname nothere\n");
  EXPECT_FALSE(fs::exists(Out("nothere.tar.gz")));

  ReportHome empty;
  auto none = empty.Run({"collect"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "No hosts found.\n\nEither configure a cluster using dravin-rigkit-config or\nrun 'dravin-report "
            "collect-local' to collect data from the\ncurrent host.\n\n");
}

TEST_F(CollectSuite, MergeMode) {
  const std::string in = Out("merge-in");
  fs::create_directories(in);
  for (const char* h : {"alpha", "beta"}) {
    auto r = lab_->Report({"collect-local", "--only", "df", "--hostname", h, "-o", in + "/" + h + ".tar.gz"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  util::OsFileSystem osfs;
  auto two = testing::ReportBuilder();
  two.Collector("x1", "df", {}).Collector("x2", "df", {});
  ASSERT_TRUE(two.WriteArchive(osfs, in + "/two.tar.gz"));

  auto r = lab_->Report({"collect", "--merge-path", in, "--host", "nothere", "-o", Out("merged.tar.gz")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Collecting report for 0 hosts")) << r.out;
  EXPECT_TRUE(Contains(r.out, "✘ Failed to get hostname from report " + in + "/two.tar.gz\n")) << r.out;
  EXPECT_EQ(HostDirs(Out("merged.tar.gz")), (std::set<std::string>{"alpha", "beta"}));
  auto idx = ArchiveIndex(Out("merged.tar.gz"));
  EXPECT_EQ(idx["generatedBy"], std::string("collect --opt ") + kDefaultOpts + " --output-path " + Out("merged.tar.gz"));
  for (const char* f : {"alpha.tar.gz", "beta.tar.gz", "two.tar.gz"}) EXPECT_TRUE(fs::exists(in + "/" + f)) << f;

  const std::string emptyDir = Out("merge-empty");
  fs::create_directories(emptyDir);
  auto e = lab_->Report({"collect", "--merge-path", emptyDir, "-o", Out("empty.tar.gz")});
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(ArchiveIndex(Out("empty.tar.gz"))["hosts"].empty());
}

// One row per way a host offers (or fails to offer) a copy of the program;
// each reads what the host's files show afterwards.
// A host registered with a dravinctl that is not there: its collection
// still succeeds and records the missing program, and the checkers that
// need dravinctl pass the host over.
TEST_F(CollectSuite, AHostWithoutDravinctl) {
  const size_t h = 2;
  ASSERT_TRUE(lab_->ReregisterHost(h, "/nonexistent/dravinctl"));
  // The tests after this one find the host registered as the lab made it.
  const util::Defer reregister([&] { EXPECT_TRUE(lab_->ReregisterHost(h, testing::DravinctlSimPath())); });
  auto r = Collect("no-dravinctl.tar.gz", {"--host", lab_->Hostname(0), "--host", lab_->Hostname(h)});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "✓ Collected report for host " + lab_->Hostname(h) + "\n")) << r.out;
  const std::string archive = Out("no-dravinctl.tar.gz");
  EXPECT_EQ(StoredError(archive, lab_->Hostname(h)), "");
  auto c = lab_->Report({"check", "--only", "filesystemType", "--show-skips", "-i", archive});
  EXPECT_TRUE(Contains(c.out, "Skipping check on host " + lab_->Hostname(h) + " because dravinctl is not installed"))
      << c.out << c.err;
}

TEST_F(CollectSuite, TheRemoteCopy) {
  const size_t h = 2;  // the host with a search-path directory of its own
  const std::string host = lab_->Hostname(h);
  const std::string marker = lab_->Home().Root() + "/planted-ran";
  const std::string planted =
      lab_->TmpDir(h) + fmt::format("/dravin-report/dravin-report-{}-{}", lab_->Version(), lab_->Commit().substr(0, 10));
  // The same at the machine's real shared place, which no run may consult
  // (ctest holds a lock on it for this test: parallel runs share it).
  const std::string sharedPlanted =
      fmt::format("/tmp/dravin-report/dravin-report-{}-{}", lab_->Version(), lab_->Commit().substr(0, 10));
  const bool sharedDirMade = !fs::exists("/tmp/dravin-report");
  for (const std::string& p : {planted, sharedPlanted}) {
    fs::create_directories(fs::path(p).parent_path());
    WriteScript(p, fmt::format("#!/bin/sh\ntouch '{}'\necho '{{\"version\":\"{}\",\"commitHash\":\"{}\"}}'\n", marker,
                               lab_->Version(), lab_->Commit()));
    ::chmod(fs::path(p).parent_path().c_str(), 0777);
  }
  struct RemoveShared {
    std::string file;
    bool dir;
    ~RemoveShared() {
      std::error_code ec;
      fs::remove(file, ec);
      if (dir) fs::remove_all("/tmp/dravin-report", ec);
    }
  } removeShared{sharedPlanted, sharedDirMade};
  std::ofstream(lab_->Home().Root() + "/marker-dir-ok");
  ::chmod(lab_->Home().Root().c_str(), 0777);

  auto only = [&](const std::string& out) { return Collect(out, {"--host", host}); };
  auto wrapper = [&](const std::string& hash, bool refuse) {
    WriteScript(lab_->PathDir() + "/dravin-report",
                fmt::format("#!/bin/sh\ntouch '{}/path-copy-ran'\n"
                            "if [ \"$1\" = version ]; then echo '{{\"version\":\"x\",\"commitHash\":\"{}\"}}'; exit 0; fi\n"
                            "{}exec '{}' \"$@\"\n",
                            lab_->Home().Root(), hash, refuse ? "echo 'unknown flag --only' >&2; exit 1\n" : "",
                            lab_->RunnableBuild()));
  };
  auto failUploads = [&] {
    WriteScript(lab_->PathDir() + "/mktemp",
                "#!/bin/sh\ncase \"$*\" in *dravin-report-upload*) echo 'no space' >&2; exit 1;; esac\n"
                "exec /usr/bin/mktemp \"$@\"\n");
  };
  auto pathCopyRan = [&] {
    bool ran = fs::exists(lab_->Home().Root() + "/path-copy-ran");
    fs::remove(lab_->Home().Root() + "/path-copy-ran");
    return ran;
  };

  {
    SCOPED_TRACE("first run uploads into the private directory; the planted copy never runs");
    auto r = only("copy1.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(lab_->CachedCopy(h)));
    EXPECT_EQ(StoredError(Out("copy1.tar.gz"), host), "");
    EXPECT_FALSE(fs::exists(marker));
  }
  {
    SCOPED_TRACE("a foreign copy in the private directory is replaced, never run");
    WriteScript(lab_->CachedCopy(h), fmt::format("#!/bin/sh\ntouch '{}'\n", marker));
    auto r = only("copy2.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StoredError(Out("copy2.tar.gz"), host), "");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(lab_->CachedCopy(h)), fs::file_size(ReportPath()));
  }
  {
    SCOPED_TRACE("a private directory of the user's own with mode 0775 is made private again");
    ::chmod(lab_->CacheDir(h).c_str(), 0775);
    ino_t before = Inode(lab_->CachedCopy(h));
    auto r = only("copy3.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ::lstat(lab_->CacheDir(h).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Inode(lab_->CachedCopy(h)), before);
  }
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a private directory that is a link is not used" : "another user's directory is not used");
    fs::remove_all(lab_->CacheDir(h));
    const std::string elsewhere = lab_->TmpDir(h) + "/elsewhere";
    fs::create_directories(elsewhere);
    if (link) {
      ::chown(elsewhere.c_str(), lab_->Login().uid, lab_->Login().gid);
      fs::create_directory_symlink(elsewhere, lab_->CacheDir(h));
    } else {
      fs::create_directories(lab_->CacheDir(h));
      ::chmod(lab_->CacheDir(h).c_str(), 0777);
    }
    auto r = only(link ? "link.tar.gz" : "foreign.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StoredError(Out(link ? "link.tar.gz" : "foreign.tar.gz"), host), "");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!link) {
      EXPECT_TRUE(fs::is_empty(lab_->CacheDir(h)));
    }
    fs::remove(lab_->CacheDir(h));
    fs::remove_all(elsewhere);
  }
  {
    SCOPED_TRACE("a search-path copy of this build is used and nothing is uploaded");
    wrapper(lab_->Commit(), false);
    auto r = only("path.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StoredError(Out("path.tar.gz"), host), "");
    EXPECT_TRUE(pathCopyRan());
    EXPECT_FALSE(fs::exists(lab_->CachedCopy(h)));
  }
  {
    SCOPED_TRACE("a failed upload falls back to an outdated search-path copy");
    wrapper("0000000000111111111122222222223333333333", false);
    failUploads();
    auto r = lab_->Report({"collect", "-v", "--only", "df", "--host", host, "-o", Out("outdated.tar.gz")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StoredError(Out("outdated.tar.gz"), host), "");
    EXPECT_TRUE(Contains(r.err, "using outdated report (with the commit hash 0000000000111111111122222222223333333333) "
                                "on the host " + host))
        << r.err;
    EXPECT_TRUE(pathCopyRan());
  }
  {
    SCOPED_TRACE("an outdated copy that refuses its arguments fails the host, and the run's directory goes");
    wrapper("0000000000111111111122222222223333333333", true);
    auto r = only("refused.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "✘ Failed to collect report for host " + host)) << r.out;
    EXPECT_TRUE(Contains(StoredError(Out("refused.tar.gz"), host), "exit status 1"))
        << StoredError(Out("refused.tar.gz"), host);
    for (const auto& e : fs::directory_iterator(lab_->TmpDir(h))) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tmp.")) << e.path();
    }
  }
  {
    SCOPED_TRACE("no copy and a failing upload");
    fs::remove(lab_->PathDir() + "/dravin-report");
    auto r = only("nocopy.tar.gz");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(StoredError(Out("nocopy.tar.gz"), host),
                         "unable to find or setup a dravin-report binary on the host " + host))
        << StoredError(Out("nocopy.tar.gz"), host);
    fs::remove(lab_->PathDir() + "/mktemp");
  }
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(fs::path(planted).parent_path());
}

}  // namespace
}  // namespace rigkit::e2e::report

namespace rigkit::e2e::report {
namespace {

// Whether a process whose command line holds `text` is still running.
bool ProcessWith(const std::string& text) {
  for (const auto& p : testing::ProcessLines()) {
    if (p.cmdline.find(text) != std::string::npos && p.cmdline.find("ssh") != std::string::npos) return true;
  }
  return false;
}

// The run directories of the hosts whose collect-local has opened its
// archive; every remote host's when all are collecting, else fewer.
std::vector<std::string> CollectingRunDirs(ReportLab& lab) {
  std::vector<std::string> dirs;
  for (size_t h = 0; h < lab.Size(); ++h) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lab.TmpDir(h), ec)) {
      if (e.path().filename().string().starts_with("tmp.") && fs::exists(e.path() / "report-local.tar.gz", ec)) {
        dirs.push_back(e.path());
      }
    }
  }
  return dirs;
}

// Whether a process whose command line holds `text` runs, whatever it is.
bool AnyProcessWith(const std::string& text) {
  for (const auto& p : testing::ProcessLines()) {
    if (p.cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// Starts `args` (the program first) in a session and group of its own,
// without a terminal, in the lab's work directory: a Ctrl-C sent to the
// group reaches the whole run, as a terminal's does.
pid_t StartInOwnSession(ReportLab& lab, std::vector<std::string> args) {
  std::vector<std::string> envs = testing::ChildEnvironment(lab.Home().env);
  const std::string work = lab.Home().Work();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::chdir(work.c_str());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The entries below host h's TMPDIR.
std::set<fs::path> TmpEntries(ReportLab& lab, size_t h) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(lab.TmpDir(h))) out.insert(e.path());
  return out;
}

TEST_F(CollectSuite, AnInterruptLeavesNothingBehind) {
  // Every remote host answers slowly, so the interrupt comes mid-collection.
  ASSERT_TRUE(lab_->World().AddFault({.subcommand = "list-nodes", .delayMs = 20000}));
  std::set<fs::path> before;
  for (size_t h = 0; h < lab_->Size(); ++h) before.merge(TmpEntries(*lab_, h));
  std::vector<std::string> args{ReportPath(), "collect", "--only", "df,nodes", "-o", Out("interrupted.tar.gz")};
  pid_t pid = StartInOwnSession(*lab_, args);
  ASSERT_GT(pid, 0);
  // The interrupt comes once every host runs its collection, however slowly
  // the machine starts processes.
  int status = 0;
  bool ended = false;
  std::vector<std::string> runDirs;
  while ((runDirs = CollectingRunDirs(*lab_)).size() < lab_->Size() && !ended) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ended) << "collect ended before the interrupt";
  ::kill(-pid, SIGINT);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(lab_->World().ClearFaults());

  const std::string tmp = lab_->Home().Root() + "/tmp";
  for (int i = 0; i < 50 && ProcessWith(lab_->Home().Root() + "/run"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(ProcessWith(lab_->Home().Root() + "/run")) << "an ssh process of the run is still there";
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
  // The remote collect-local runs lost their sessions; each ends on its own
  // (a slow machine may take a while to get there).
  for (int i = 0; i < 600; ++i) {
    bool running = false;
    for (const auto& d : runDirs) running = running || AnyProcessWith(d);
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& d : runDirs) EXPECT_FALSE(AnyProcessWith(d)) << "the run in " << d << " is still there";
  // On the hosts nothing of the run stays: neither its directory, an
  // upload's temporary file nor the session directory of collect-local.
  // Only the private cache with this build's copy, which later runs use,
  // is kept.
  for (size_t h = 0; h < lab_->Size(); ++h) {
    for (const auto& e : fs::recursive_directory_iterator(lab_->TmpDir(h))) {
      if (before.contains(e.path()) || e.path() == lab_->CacheDir(h) || e.path() == lab_->CachedCopy(h)) continue;
      ADD_FAILURE() << "left behind on host " << h + 1 << ": " << e.path();
    }
  }
}

// The interrupt comes while the host makes the run's directory, before its
// name is back: the host's shell, hung up, removes it itself.
TEST_F(CollectSuite, AnInterruptWhileTheRunDirectoryIsMadeLeavesNothing) {
  const size_t h = 2;  // the host with a search-path directory of its own
  const std::string marker = lab_->Home().Root() + "/run-dir-made";
  // The host's login user writes the marker.
  ::chmod(lab_->Home().Root().c_str(), 0777);
  // The batch that makes the run's directory has made it and printed its
  // name, but is held in its last command when the interrupt comes.
  WriteScript(lab_->PathDir() + "/id",
              fmt::format("#!/bin/sh\n"
                          "case \"$(tr '\\0' ' ' </proc/$PPID/cmdline)\" in *'mktemp --directory'*)\n"
                          "  : >'{0}.part'; mv '{0}.part' '{0}'; sleep 5;;\n"
                          "esac\n"
                          "exec /usr/bin/id \"$@\"\n",
                          marker));
  const std::set<fs::path> before = TmpEntries(*lab_, h);
  pid_t pid = StartInOwnSession(
      *lab_, {ReportPath(), "collect", "--only", "df", "--host", lab_->Hostname(h), "-o", Out("early.tar.gz")});
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !fs::exists(marker) && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<fs::path> made;
  for (const auto& p : TmpEntries(*lab_, h)) {
    if (!before.contains(p) && p.filename().string().starts_with("tmp.")) made.push_back(p);
  }
  if (!ended) {
    ::kill(-pid, SIGINT);
    ::waitpid(pid, &status, 0);
  }
  // The held id ends on its own.
  for (int i = 0; i < 300 && AnyProcessWith(lab_->PathDir() + "/id"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fs::remove(lab_->PathDir() + "/id");
  fs::remove(marker);
  ASSERT_FALSE(ended) << "collect ended before the run's directory was made: "
                      << StoredError(Out("early.tar.gz"), lab_->Hostname(h));
  ASSERT_EQ(made.size(), 1u) << "the run's directory was not made";
  // The run's clean-up removes the directory whose name it was given.
  for (int i = 0; i < 100 && fs::exists(made[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(made[0])) << made[0];
  for (const auto& p : TmpEntries(*lab_, h)) {
    if (before.contains(p) || p == lab_->CacheDir(h) || p == lab_->CachedCopy(h)) continue;
    ADD_FAILURE() << "left behind: " << p;
  }
}

// One host at a time, interrupted (Ctrl-C to the program's process group)
// while the first host is collected: the hosts never reached are not
// passed over in silence, and no report is announced.
TEST_F(CollectSuite, AnInterruptBeforeSomeHostsStartedIsNoReport) {
  ASSERT_TRUE(lab_->World().AddFault({.subcommand = "list-nodes", .times = 1, .delayMs = 120000}));
  // Calls of earlier tests, some cut short, are not this run's.
  int64_t before = 0;
  if (auto calls = lab_->World().Calls()) {
    for (const auto& c : *calls) before = std::max(before, c.seq);
  }
  bool listing = false;
  auto r = testing::RunProcessGroup(
      ReportPath(), {"--parallelism", "1", "collect", "--only", "df,nodes", "-o", Out("cut.tar.gz")},
      {.env = lab_->Home().env, .dir = lab_->Home().Work()}, [&](pid_t pid) {
        // Bounded wait for the first host's listing, held open by the fault.
        for (int i = 0; i < 6000 && !listing; ++i) {
          if (auto calls = lab_->World().Calls()) {
            for (const auto& c : *calls) {
              listing = listing || (c.seq > before && c.subcommand == "list-nodes" && c.endUs == 0);
            }
          }
          if (!listing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid, listing ? SIGINT : SIGKILL);
      });
  ASSERT_TRUE(lab_->World().ClearFaults());
  ASSERT_TRUE(listing) << "no host was ever listed\n" << r.out << r.err;
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "aborting (context canceled)")) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out, "cut.tar.gz")) << r.out;
}

}  // namespace
}  // namespace rigkit::e2e::report
