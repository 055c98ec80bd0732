#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "e2e/report/report_lab.h"
#include "support/process_group.h"
#include "support/pty.h"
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
    ASSERT_TRUE(lab_->RestoreData());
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
  struct stat sharedSt {};
  const bool sharedStat = !sharedDirMade && ::stat("/tmp/dravin-report", &sharedSt) == 0;
  for (const std::string& p : {planted, sharedPlanted}) {
    fs::create_directories(fs::path(p).parent_path());
    WriteScript(p, fmt::format("#!/bin/sh\ntouch '{}'\necho '{{\"version\":\"{}\",\"commitHash\":\"{}\"}}'\n", marker,
                               lab_->Version(), lab_->Commit()));
    ::chmod(fs::path(p).parent_path().c_str(), 0777);
  }
  // The machine's shared place is left as it was found: gone when this
  // test made it, else with its own mode again.
  struct RemoveShared {
    std::string file;
    bool dir;
    bool hadMode;
    mode_t mode;
    ~RemoveShared() {
      std::error_code ec;
      fs::remove(file, ec);
      if (dir) fs::remove_all("/tmp/dravin-report", ec);
      if (hadMode) ::chmod("/tmp/dravin-report", mode & 07777);
    }
  } removeShared{sharedPlanted, sharedDirMade, sharedStat, sharedSt.st_mode};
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
  // Whether the host names the upload's temporary file (mktemp) or only
  // makes it ready (chmod), that step fails.
  auto failUploads = [&] {
    WriteScript(lab_->PathDir() + "/mktemp",
                "#!/bin/sh\ncase \"$*\" in *dravin-report-upload*) echo 'no space' >&2; exit 1;; esac\n"
                "exec /usr/bin/mktemp \"$@\"\n");
    WriteScript(lab_->PathDir() + "/chmod",
                "#!/bin/sh\ncase \"$*\" in *dravin-report-upload*) echo 'no space' >&2; exit 1;; esac\n"
                "exec /bin/chmod \"$@\"\n");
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
// group reaches the whole run, as a terminal's does. Its standard output
// and error go to the files `out` and `err`.
pid_t StartInOwnSession(ReportLab& lab, std::vector<std::string> args, const std::string& out = "/dev/null",
                        const std::string& err = "/dev/null", const std::map<std::string, std::string>& extraEnv = {}) {
  std::map<std::string, std::string> env = lab.Home().env;
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> envs = testing::ChildEnvironment(env);
  const std::string work = lab.Home().Work();
  // Made before the fork: the child of a threaded process allocates nothing
  // before it execs (another thread may have held the allocator's lock).
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::chdir(work.c_str());
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A run started in a session of its own whose group is killed and reaped
// if the test ends before the run does.
struct GroupReapedAtEnd {
  pid_t pid;
  int status = 0;
  bool ended = false;
  ~GroupReapedAtEnd() {
    if (ended) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
};

// The entries below host h's TMPDIR.
std::set<fs::path> TmpEntries(ReportLab& lab, size_t h) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(lab.TmpDir(h))) out.insert(e.path());
  return out;
}

// Lines the run wrote, read back from a file.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An interrupt or a hangup once every host runs its collection, sent to
// the program's process group or coming from its terminal: the run ends as
// an interrupt, announces no report and leaves nothing behind, on the
// management host or on the hosts.
TEST_F(CollectSuite, AnInterruptLeavesNothingBehind) {
  enum class From { Group, Terminal };
  struct Case {
    const char* name;
    From from;
    int signal;  // SIGINT: Ctrl-C; SIGHUP: the line goes
  };
  const std::vector<Case> cases{{"interrupt", From::Group, SIGINT},
                                {"hangup", From::Group, SIGHUP},
                                {"ctrl-c on the terminal", From::Terminal, SIGINT},
                                {"the terminal hangs up", From::Terminal, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every remote host answers slowly, so the signal comes mid-collection.
    ASSERT_TRUE(lab_->World().AddFault({.subcommand = "list-nodes", .delayMs = 20000}));
    std::set<fs::path> before;
    for (size_t h = 0; h < lab_->Size(); ++h) before.merge(TmpEntries(*lab_, h));
    std::string tag = c.name;
    std::replace(tag.begin(), tag.end(), ' ', '-');
    const std::string report = Out("interrupted-" + tag + ".tar.gz");
    const std::string outFile = Out("interrupted-" + tag + ".out");
    const std::string errFile = Out("interrupted-" + tag + ".err");
    std::vector<std::string> args{ReportPath(), "collect", "--only", "df,nodes", "-o", report};
    // The signal comes once every host runs its collection, however slowly
    // the machine starts processes.
    std::vector<std::string> runDirs;
    int code = -1;
    std::string out, err;
    if (c.from == From::Group) {
      pid_t pid = StartInOwnSession(*lab_, args, outFile, errFile);
      ASSERT_GT(pid, 0);
      int status = 0;
      bool ended = false;
      while ((runDirs = CollectingRunDirs(*lab_)).size() < lab_->Size() && !ended) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_FALSE(ended) << "collect ended before the signal";
      ::kill(-pid, c.signal);
      ::waitpid(pid, &status, 0);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      out = FileText(outFile);
      err = FileText(errFile);
      fs::remove(outFile);
      fs::remove(errFile);
    } else {
      testing::Pty pty;
      ASSERT_TRUE(pty.Ok());
      ASSERT_TRUE(pty.Start(ReportPath(), {args.begin() + 1, args.end()}, lab_->Home().env));
      for (int i = 0; i < 1200 && (runDirs = CollectingRunDirs(*lab_)).size() < lab_->Size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_EQ(runDirs.size(), lab_->Size()) << "not every host was collected\n" << pty.Seen();
      if (c.signal == SIGINT) {
        pty.Type("\x03");
      } else {
        pty.HangUp();
      }
      code = pty.Wait();
      // Standard output and error share the terminal; a hung-up one shows
      // nothing more.
      out = pty.Seen();
      err = c.signal == SIGINT ? out : "aborting (context canceled)";
    }
    ASSERT_TRUE(lab_->World().ClearFaults());
    EXPECT_EQ(code, 1) << out << err;
    EXPECT_TRUE(Contains(err, "aborting (context canceled)")) << out << err;
    EXPECT_FALSE(Contains(out, "Report written")) << out;
    EXPECT_FALSE(fs::exists(report)) << "the cut-short report is still there";

    const std::string tmp = lab_->Home().Root() + "/tmp";
    for (int i = 0; i < 50 && ProcessWith(lab_->Home().Root() + "/run"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(ProcessWith(lab_->Home().Root() + "/run")) << "an ssh process of the run is still there";
    for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
    // The remote collect-local runs lost their sessions; each ends on its
    // own (a slow machine may take a while to get there).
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
}

// The last `n` lines of `text`.
std::string LastLines(const std::string& text, size_t n) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t i = 0; i < n && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// A second Ctrl-C while the run removes its directories from the hosts:
// the terminal does not kill the clean-up's commands (they run outside the
// program's group); the interrupt ends the clean-up through its context,
// and the run's last lines name every run directory that stayed, with its
// host, so the operator can remove it. Here host 3's removal hangs.
TEST_F(CollectSuite, ASecondInterruptDuringTheCleanUpNamesWhatStays) {
  const size_t h = 2;  // the host with a search-path directory of its own
  const std::string marker = lab_->Home().Root() + "/removal-started";
  const std::string said = lab_->Home().Root() + "/said.txt";
  // The host's login user writes the marker.
  struct stat rootSt {};
  ASSERT_EQ(::stat(lab_->Home().Root().c_str(), &rootSt), 0);
  ::chmod(lab_->Home().Root().c_str(), 0777);
  util::Defer restoreRoot([&] { ::chmod(lab_->Home().Root().c_str(), rootSt.st_mode & 07777); });
  WriteScript(lab_->PathDir() + "/rm", fmt::format("#!/bin/sh\n"
                                                   "if [ \"$1\" = -rf ]; then\n"
                                                   "  : >'{0}.part'; mv '{0}.part' '{0}'; sleep 8; exit 1\n"
                                                   "fi\n"
                                                   "exec /bin/rm \"$@\"\n",
                                                   marker));
  util::Defer unhold([&] {
    fs::remove(lab_->PathDir() + "/rm");
    fs::remove(marker);
    for (int i = 0; i < 150 && AnyProcessWith(lab_->PathDir() + "/rm"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(lab_->World().AddFault({.subcommand = "list-nodes", .delayMs = 20000}));
  util::Defer unfault([&] { (void)lab_->World().ClearFaults(); });
  pid_t pid = StartInOwnSession(
      *lab_, {ReportPath(), "collect", "--only", "df,nodes", "-o", Out("twice.tar.gz")}, said, said);
  ASSERT_GT(pid, 0);
  GroupReapedAtEnd run{pid};
  int& status = run.status;
  bool& ended = run.ended;
  std::vector<std::string> runDirs;
  while ((runDirs = CollectingRunDirs(*lab_)).size() < lab_->Size() && !ended) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ended) << "collect ended before the interrupt";
  ::kill(-pid, SIGINT);
  for (int i = 0; i < 600 && !fs::exists(marker) && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ended) << "collect ended before host 3's clean-up";
  ASSERT_TRUE(fs::exists(marker));
  ::kill(-pid, SIGINT);
  ended = ::waitpid(pid, &status, 0) == pid;
  ASSERT_TRUE(ended);
  std::ifstream in(said);
  const std::string text(std::istreambuf_iterator<char>(in), {});

  // The clean-up's interrupt ended the clean-up, not the program.
  EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << text;
  const std::string last = LastLines(text, 12);
  bool hostsRunDirStays = false;
  for (const auto& d : runDirs) {
    if (!fs::exists(d)) continue;
    size_t host = lab_->Size();
    for (size_t i = 0; i < lab_->Size(); ++i) {
      if (d.starts_with(lab_->TmpDir(i) + "/")) host = i;
    }
    ASSERT_LT(host, lab_->Size()) << d;
    hostsRunDirStays = hostsRunDirStays || host == h;
    EXPECT_NE(last.find(fmt::format("could not remove {} on host {}", d, lab_->Hostname(host))), std::string::npos)
        << d << " is not named in the last lines:\n" << last;
    fs::remove_all(d);
  }
  EXPECT_TRUE(hostsRunDirStays) << text;
}

// The interrupt comes while the host makes something for the run: the
// run's directory, before or after its name was printed, or the upload's
// temporary file once it is there. Whichever answer the interrupt cut
// short, the run's clean-up knows the name and removes it; the run ends as
// an interrupt.
TEST_F(CollectSuite, AnInterruptWhileTheHostMakesTheRunsFilesLeavesNothing) {
  const size_t h = 2;  // the host with a search-path directory of its own
  const std::string marker = lab_->Home().Root() + "/run-file-made";
  // The host's login user writes the marker.
  struct stat rootSt {};
  ASSERT_EQ(::stat(lab_->Home().Root().c_str(), &rootSt), 0);
  ::chmod(lab_->Home().Root().c_str(), 0777);
  struct Restore {
    std::string root;
    mode_t mode;
    ~Restore() { ::chmod(root.c_str(), mode & 07777); }
  } restore{lab_->Home().Root(), rootSt.st_mode};
  // Writes the marker, then holds the command for the interrupt.
  const std::string hold = fmt::format(": >'{0}.part'; mv '{0}.part' '{0}'; sleep 5", marker);
  // Writes the marker, then waits (bounded) for the release. The hangup of
  // the command's terminal, which the host sends once the program's client
  // of it has gone, would end it: kept out, it stands for the command that
  // had got past that point, and runs on after the client.
  const std::string release = marker + ".release";
  const std::string holdBefore = fmt::format(
      "trap '' HUP; : >'{0}.part'; mv '{0}.part' '{0}'; i=0; "
      "while [ ! -e '{1}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
      marker, release);
  // Older than anything a run makes.
  const std::string stamp = marker + ".stamp";
  struct Case {
    const char* name;
    // Planted programs of the host's search path, by name.
    std::vector<std::pair<std::string, std::string>> scripts;
    std::string made;  // how the name of what is made begins ("" for a local file)
    // Planted programs of the management host's search path, by name.
    std::vector<std::pair<std::string, std::string>> localScripts = {};
    // Held before it makes anything, until the test releases it once the
    // interrupt has had its effect: the host makes it after the program's
    // client of the command has gone.
    bool heldBefore = false;
  };
  const std::vector<Case> cases{
      {"the run's directory, once its name was printed",
       // The batch that makes the run's directory has made it and printed
       // its name, but is held in its last command: the first `id -u` once
       // a directory of the run's form is there. (Earlier ones, the
       // connection's own, come before it.)
       {{"id", "#!/bin/sh\n"
               "if [ \"$*\" = -u ] && [ -n \"$(find '" + lab_->TmpDir(h) + "' -maxdepth 1 -name 'tmp.*' -newer '" +
                   stamp + "' 2>/dev/null)\" ]; then\n  " + hold + "\n"
               "fi\n"
               "exec /usr/bin/id \"$@\"\n"}},
       "tmp."},
      {"the run's directory, before its name is printed",
       // Made by the host's mktemp or by mkdir, whichever the run uses; held
       // before the name is printed.
       {{"mktemp", "#!/bin/sh\n"
                   "case \"$*\" in --directory)\n"
                   "  d=$(/usr/bin/mktemp \"$@\") || exit; " + hold + "; printf '%s\\n' \"$d\"; exit 0;;\n"
                   "esac\n"
                   "exec /usr/bin/mktemp \"$@\"\n"},
        {"mkdir", "#!/bin/sh\n"
                  "case \"$*\" in '-m 0700 -- '*)\n"
                  "  /bin/mkdir \"$@\" || exit; " + hold + "; exit 0;;\n"
                  "esac\n"
                  "exec /bin/mkdir \"$@\"\n"}},
       "tmp."},
      {"the run's directory, made on the host after the interrupt",
       // The interrupt lands while the command that makes the run's
       // directory is on its way: the host makes it only when released.
       {{"mkdir", "#!/bin/sh\n"
                  "case \"$*\" in '-m 0700 -- '*) " + holdBefore + ";; esac\n"
                  "exec /bin/mkdir \"$@\"\n"}},
       "tmp.",
       {},
       true},
      {"the upload's temporary file",
       // No copy is cached yet, so this build is uploaded; held once the
       // temporary file is there, before its name is printed or before the
       // upload goes on.
       {{"mktemp", "#!/bin/sh\n"
                   "case \"$*\" in *dravin-report-upload*)\n"
                   "  f=$(/usr/bin/mktemp \"$@\") || exit; " + hold + "; printf '%s\\n' \"$f\"; exit 0;;\n"
                   "esac\n"
                   "exec /usr/bin/mktemp \"$@\"\n"},
        {"chmod", "#!/bin/sh\n"
                  "case \"$*\" in *dravin-report-upload*) " + hold + ";; esac\n"
                  "exec /bin/chmod \"$@\"\n"}},
       ".dravin-report-upload."},
      {"the fetched archive's local file",
       // Made by the management host's mktemp or by this program, whichever
       // the run uses; held before its name is printed, or while the archive
       // is read from the host.
       {{"cat", "#!/bin/sh\n"
                "case \"$*\" in *report-local.tar.gz*) " + hold + ";; esac\n"
                "exec /bin/cat \"$@\"\n"}},
       "",
       {{"mktemp", "#!/bin/sh\n"
                   "if [ $# -eq 0 ]; then\n"
                   "  f=$(/usr/bin/mktemp) || exit; " + hold + "; printf '%s\\n' \"$f\"; exit 0\n"
                   "fi\n"
                   "exec /usr/bin/mktemp \"$@\"\n"}}},
  };
  const std::string localBin = lab_->Home().Root() + "/local-bin";
  fs::create_directories(localBin);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeLocalBin{localBin};
  const std::string localTmp = lab_->Home().Root() + "/tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(lab_->CacheDir(h), ec);
    struct Unplant {
      std::vector<std::string> paths;
      ~Unplant() {
        for (const auto& p : paths) fs::remove(p);
      }
    } unplant;
    for (const auto& [name, text] : c.scripts) {
      unplant.paths.push_back(lab_->PathDir() + "/" + name);
      WriteScript(unplant.paths.back(), text);
    }
    for (const auto& [name, text] : c.localScripts) {
      unplant.paths.push_back(localBin + "/" + name);
      WriteScript(unplant.paths.back(), text);
    }
    unplant.paths.push_back(marker);
    unplant.paths.push_back(release);
    unplant.paths.push_back(stamp);
    std::ofstream{stamp};
    const std::set<fs::path> before = TmpEntries(*lab_, h);
    const std::string report = Out("early.tar.gz");
    const std::string outFile = Out("early.out"), errFile = Out("early.err");
    // The lab's own search path, when it sets one, else the test's.
    const char* testPath = std::getenv("PATH");
    std::string path = testPath != nullptr ? testPath : "/usr/bin:/bin";
    if (auto it = lab_->Home().env.find("PATH"); it != lab_->Home().env.end()) path = it->second;
    pid_t pid = StartInOwnSession(
        *lab_, {ReportPath(), "collect", "--only", "df", "--host", lab_->Hostname(h), "-o", report}, outFile,
        errFile, {{"PATH", localBin + ":" + path}});
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !fs::exists(marker) && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool made = false;
    if (c.made.empty()) {
      // Beside the run's own directory there.
      for (const auto& e : fs::directory_iterator(localTmp)) {
        made = made || !e.path().filename().string().starts_with("dravin-report");
      }
    } else {
      for (const auto& p : TmpEntries(*lab_, h)) {
        made = made || (!before.contains(p) && p.filename().string().starts_with(c.made));
      }
    }
    const bool held = fs::exists(marker);
    const bool endedBefore = ended;
    if (!ended) {
      ::kill(-pid, SIGINT);
      if (c.heldBefore) {
        // Released once the program has ended, or has had a while to; a
        // program that waits for the held command ends only after it.
        for (int i = 0; i < 30 && !ended; ++i) {
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::ofstream{release};
      }
      if (!ended) ::waitpid(pid, &status, 0);
    }
    // The held command ends on its own.
    for (int i = 0; i < 300 && AnyProcessWith(lab_->PathDir() + "/"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string out = FileText(outFile), err = FileText(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    ASSERT_FALSE(endedBefore) << "collect ended before the file was made: " << out << err;
    ASSERT_TRUE(held) << "the command was never held: " << out << err;
    // Held before it was made, it is made after the interrupt if at all.
    if (!c.heldBefore) {
      EXPECT_TRUE(made) << "nothing named " << (c.made.empty() ? "in the local temporary directory" : c.made + "…")
                        << " was made";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out << err;
    EXPECT_TRUE(Contains(err, "aborting (context canceled)")) << out << err;
    EXPECT_FALSE(Contains(out, "Report written")) << out;
    EXPECT_FALSE(fs::exists(report)) << "the cut-short report is still there";
    // The run's clean-up removes what it made; a slow machine may take a
    // while to get there.
    auto leftovers = [&] {
      std::vector<fs::path> left;
      for (const auto& p : TmpEntries(*lab_, h)) {
        if (before.contains(p) || p == lab_->CacheDir(h) || p == lab_->CachedCopy(h)) continue;
        left.push_back(p);
      }
      return left;
    };
    for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reported, then removed: later cases and tests share the host.
    for (const auto& p : leftovers()) {
      ADD_FAILURE() << "left behind: " << p;
      fs::remove_all(p, ec);
    }
    for (const auto& e : fs::directory_iterator(localTmp)) ADD_FAILURE() << "left behind locally: " << e.path();
  }
}

// Whether signal `sig` waits to be delivered to process `pid`.
bool SignalPending(pid_t pid, int sig) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1U) return true;
  }
  return false;
}

// A second Ctrl-C while the command that makes the run's directory is
// still on its way to the host: it ends that step, and the host may make
// the directory after the clean-up's removal, so the run's last lines name
// it, with its host, though the removal found nothing.
TEST_F(CollectSuite, ASecondInterruptWhileTheRunsDirectoryIsMadeNamesIt) {
  const size_t h = 2;
  const std::string marker = lab_->Home().Root() + "/run-dir-held";
  const std::string release = marker + ".release";
  const std::string said = Out("held.txt");
  struct stat rootSt {};
  ASSERT_EQ(::stat(lab_->Home().Root().c_str(), &rootSt), 0);
  ::chmod(lab_->Home().Root().c_str(), 0777);
  util::Defer restoreRoot([&] { ::chmod(lab_->Home().Root().c_str(), rootSt.st_mode & 07777); });
  // Out of the terminal's hangup, as a command that got past it.
  WriteScript(lab_->PathDir() + "/mkdir",
              fmt::format("#!/bin/sh\n"
                          "case \"$*\" in '-m 0700 -- '*)\n"
                          "  trap '' HUP; : >'{0}.part'; mv '{0}.part' '{0}'; i=0\n"
                          "  while [ ! -e '{1}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done;;\n"
                          "esac\n"
                          "exec /bin/mkdir \"$@\"\n",
                          marker, release));
  const std::set<fs::path> before = TmpEntries(*lab_, h);
  util::Defer unplant([&] {
    std::ofstream{release};
    for (int i = 0; i < 150 && AnyProcessWith(lab_->PathDir() + "/mkdir"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fs::remove(lab_->PathDir() + "/mkdir");
    fs::remove(marker);
    fs::remove(release);
    fs::remove(said);
    std::error_code ec;
    for (const auto& p : TmpEntries(*lab_, h)) {
      if (!before.contains(p) && p != lab_->CacheDir(h) && p != lab_->CachedCopy(h)) fs::remove_all(p, ec);
    }
  });
  const std::string report = Out("held.tar.gz");
  pid_t pid = StartInOwnSession(
      *lab_, {ReportPath(), "collect", "--only", "df", "--host", lab_->Hostname(h), "-o", report}, said, said);
  ASSERT_GT(pid, 0);
  GroupReapedAtEnd run{pid};
  int& status = run.status;
  bool& ended = run.ended;
  for (int i = 0; i < 1200 && !fs::exists(marker) && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ended) << FileText(said);
  ASSERT_TRUE(fs::exists(marker));
  ::kill(-pid, SIGINT);
  // The second is sent once the first has reached the program.
  for (int i = 0; i < 600 && SignalPending(pid, SIGINT); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGINT);
  ended = ::waitpid(pid, &status, 0) == pid;
  ASSERT_TRUE(ended);
  const std::string text = FileText(said);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
  EXPECT_TRUE(Contains(text, "aborting (context canceled)")) << text;
  EXPECT_FALSE(fs::exists(report));
  const std::string last = LastLines(text, 12);
  const std::string named = "could not remove " + lab_->TmpDir(h) + "/tmp.";
  const auto at = last.find(named);
  ASSERT_NE(at, std::string::npos) << "the run's directory is not named in the last lines:\n" << last;
  const std::string line = last.substr(at, last.find('\n', at) - at);
  EXPECT_NE(line.find(" on host " + lab_->Hostname(h) + " "), std::string::npos) << line;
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
  EXPECT_FALSE(fs::exists(Out("cut.tar.gz"))) << "the cut-short report is still there";
}

}  // namespace
}  // namespace rigkit::e2e::report
