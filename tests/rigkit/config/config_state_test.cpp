/*
 * Tests how the configuration file and the state file are read, and how the state file is changed
 * on disk. Most tests link a StateManager to a file in a temporary directory, load it with Reload,
 * change it through Transaction and then look at the file itself or load it with a second manager.
 * Others use child processes, a killed writer or a foreign lock holder to check that changes from
 * several programs do not harm each other. The node cache and the backup cache appear where they
 * share the rule against overwriting newer formats.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "backup/cache_file.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/config_file.h"
#include "rigkit/config/state_manager.h"
#include "support/child_processes.h"
#include "support/lock_holder.h"
#include "util/file_lock.h"
#include "util/file_system.h"

namespace rigkit::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, removed with all its contents afterwards, so file names
// can repeat between tests.
class ConfigStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/config_state_testXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the content of an existing file, so cases in a loop can reuse one name. Returns the
  // full path, ready to be passed to a loader.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::shared_ptr<util::FileSystem> osfs_ = std::make_shared<util::OsFileSystem>();
  std::string dir_;
};

TEST_F(ConfigStateTest, ConfigDefaultsAndRelativePaths) {
  auto empty = LoadConfigFileFromPath(*osfs_, write("a.hcl", "version = 1\n"));
  ASSERT_TRUE(empty) << empty.error().What();
  // Settings that are absent come back as an empty string or 0, and loading does not fill in
  // another value.
  EXPECT_EQ(empty->StateFile, "");
  EXPECT_EQ(empty->Parallelism, 0);

  auto cfg = LoadConfigFileFromPath(*osfs_, write("b.hcl", R"(version = 1

state = "s.hcl"
cache = "/abs/c.hcl"
runtimeDir = "run"
user = "root"
parallelism = 8
maxSSHSessionsPerHost = 5
)"));
  ASSERT_TRUE(cfg) << cfg.error().What();
  // A relative path is taken from the directory of the configuration file, not from the working
  // directory: "s.hcl" becomes dir_ + "/s.hcl", while "/abs/c.hcl" stays as written.
  EXPECT_EQ(cfg->StateFile, dir_ + "/s.hcl");
  EXPECT_EQ(cfg->CacheFile, "/abs/c.hcl");
  EXPECT_EQ(cfg->RuntimeDir, dir_ + "/run");
  // An unset path must stay empty; joining it to the directory like a relative one would turn it
  // into the directory itself.
  EXPECT_EQ(cfg->BackupCacheFile, "");
  EXPECT_EQ(cfg->User, "root");
  EXPECT_EQ(cfg->Parallelism, 8);
  EXPECT_EQ(cfg->MaxSSHSessionsPerHost, 5);

  auto bad = LoadConfigFileFromPath(*osfs_, write("c.hcl", "version = 1\nstate = \n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not load config file " + dir_ + "/c.hcl");
}

// The configuration is the operator's own file: one handed over through a
// pipe, as a shell's process substitution does, is read as it is.
TEST_F(ConfigStateTest, AConfigHandedOverThroughAPipeIsRead) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Closes whichever ends are still open when the test leaves, including through a failed ASSERT.
  // An end closed earlier is marked -1, so its number is not closed a second time.
  struct Closed {
    int* fds;
    ~Closed() {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
      }
    }
  } closed{p};
  const std::string text = "version = 1\n\nparallelism = 3\n";
  // The text is far smaller than a pipe's buffer, so this write does not block although nobody
  // reads yet. The write end is then closed before the load, because a reader gets end of file
  // from a pipe only once no write end is open.
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(std::exchange(p[1], -1));
  // /dev/fd/N names the read end of the pipe by path, so the loader opens it like a file although
  // it has no fixed size and cannot be rewound.
  auto cfg = LoadConfigFileFromPath(*osfs_, "/dev/fd/" + std::to_string(p[0]));
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->Parallelism, 3);
}

TEST_F(ConfigStateTest, StateRoundTripKeepsKeyAndOwnerOnlyMode) {
  std::string path = write("state.hcl", "");
  ::chmod(path.c_str(), 0600);
  StateManager sm;
  sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  // An empty file is a valid state with no hosts, not a parse error.
  ASSERT_TRUE(sm.Reload());
  EXPECT_TRUE(sm.Read().empty());

  // The function receives the current hosts and returns the complete new list, which replaces the
  // old one.
  ASSERT_TRUE(sm.Transaction(Context::Background(), [](const system::HostList&) -> Result<system::HostList> {
    return system::HostList{
        system::NewLocalHost("mgmt", "", "", "", ""),
        system::NewRemoteHost("h1", "/opt/d/dravinctl", "", "/opt/t", "", system::Credentials{.Port = 2222, .Username = "u", .Host = "10.0.0.1", .IdentityFile = "/k"}),
        system::NewRemoteHost("h2", "", "", "", "", std::nullopt),
    };
  }));
  std::string text = read(path);
  // rfind with position 0 can match just at the start, so a result of 0 means the text begins with
  // this header.
  EXPECT_EQ(text.rfind("version = 1\n\n", 0), 0u) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second manager has to take everything from the file, so these checks cover what was written
  // and not what the first one still holds in memory.
  StateManager again;
  again.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  ASSERT_TRUE(again.Reload());
  ASSERT_EQ(again.Read().size(), 3u);
  EXPECT_EQ(again.Read()[1]->ID(), "h1:2222");
  // Just "/opt/t" was given for this host, and the path of its packages.hcl is derived from it.
  EXPECT_EQ(again.Read()[1]->TarInstallState(), "/opt/t/packages.hcl");
  EXPECT_EQ(again.Read()[1]->GetCredentials()->IdentityFile, "/k");
  EXPECT_EQ(again.Read()[2]->ID(), "h2:0");

  // The key survives a rewrite unchanged.
  auto secureLine = [](const std::string& t) { return t.substr(t.find("secure")); };
  ASSERT_TRUE(again.Transaction(Context::Background(), [](const system::HostList& h) -> Result<system::HostList> { return h; }));
  // The compared part runs from the word "secure" to the end of the text, so whatever follows the
  // key must be unchanged too. Without that word find returns npos and substr throws, which fails
  // the test.
  EXPECT_EQ(secureLine(read(path)), secureLine(text));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failing function writes nothing.
  std::string before = read(path);
  auto failed = again.Transaction(Context::Background(), [](const system::HostList&) -> Result<system::HostList> {
    return Fail(Error("nope"));
  });
  ASSERT_FALSE(failed);
  // The function's own error comes back without added context, so a caller can show it as it is.
  EXPECT_EQ(failed.error().What(), "nope");
  EXPECT_EQ(read(path), before);
}

TEST_F(ConfigStateTest, StateLoadingErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"tar state without dir", "host {\n hostname = \"a\"\n localhost = false\n tarInstallState = \"/x\"\n}\n",
       "error parsing host a: tarInstallDir is required when tarInstallState is specified"},
      {"ssh without host", "host {\n hostname = \"a\"\n localhost = false\n ssh {\n user = \"u\"\n host = \"\"\n port = 0\n privateKey = \"\"\n }\n}\n",
       "missing host in ssh credentials for host: a"},
      {"duplicate", "host {\n hostname = \"a\"\n localhost = false\n}\nhost {\n hostname = \"a\"\n localhost = false\n}\n",
       "duplicate host in state file: a:0"},
  };
  // Each case gets a new StateManager, so an empty list after the failed load cannot be confused
  // with the result of an earlier case. The duplicate is reported as a:0 because neither of its
  // two entries has an ssh block and both therefore have port 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateManager sm;
    sm.LinkToDisk(osfs_, write("s.hcl", std::string("version = 1\n\n") + c.text), util::GetCurrentUserInfo());
    auto st = sm.Reload();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_TRUE(sm.Read().empty());
  }

  // Same hostname on two ports: two hosts. A local host's ssh block is dropped.
  StateManager sm;
  // The two hosts called "a" differ in their port, 22 against 0 for the one without an ssh block,
  // and so do not count as duplicates.
  std::string path = write("ok.hcl", R"(version = 1

host {
  hostname = "a"
  localhost = false
  ssh {
    user = ""
    host = "a"
    port = 22
    privateKey = ""
  }
}
host {
  hostname = "a"
  localhost = false
}
host {
  hostname = "m"
  localhost = true
  ssh {
    user = "x"
    host = "m"
    port = 22
    privateKey = ""
  }
}
)");
  sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  ASSERT_TRUE(sm.Reload());
  ASSERT_EQ(sm.Read().size(), 3u);
  EXPECT_EQ(sm.Read()[2]->GetCredentials(), nullptr);
  // Flush writes the loaded list back without a change to it. The ssh block dropped on loading
  // must then be gone from the file as well, which the search for its user checks.
  ASSERT_TRUE(sm.Flush());
  std::string text = read(path);
  EXPECT_EQ(text.find("user = \"x\""), std::string::npos) << text;
}

// A file written by a newer program is read as far as this one understands
// it, but never written over: that would drop what the newer format holds.
TEST_F(ConfigStateTest, FilesOfANewerFormatAreNotOverwritten) {
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  const std::string newer = "version = 2\n\nfutureKey = \"kept\"\n";
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
  } cases[] = {
      {"state file",
       [&](const std::string& path) {
         // No Reload comes before the Transaction, so the refusal cannot depend on an earlier load
         // by the caller. The function returns the list as it got it: even a change that alters
         // nothing must not rewrite the file.
         StateManager sm;
         sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
         return sm.Transaction(Context::Background(), [](const system::HostList& h) -> Result<system::HostList> { return h; });
       }},
      {"node cache",
       [&](const std::string& path) {
         // Loading the newer file still yields a snapshot to work with; the refusal is expected
         // from the save.
         auto snap = cluster::LoadSnapshotFromDiskWith(*osfs_, path, io, nullptr, {}, 1, nullptr);
         return snap->SaveToDisk(*osfs_, path, util::GetCurrentUserInfo());
       }},
      {"backup cache",
       [&](const std::string& path) {
         // Nothing is loaded beforehand here, so the save itself has to look at the version of the
         // file it would replace.
         backup::Backup b;
         b.BackupPath = "file:///b/one/";
         return backup::SaveBackupsToDisk(*osfs_, path, {{{"file:///b", "one"}, b}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(std::string(c.name) + ".hcl", newer);
    Status st = c.write(path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("refusing to overwrite " + path), std::string::npos) << st.error().What();
    // The error alone is not enough: a writer that truncated the file before it refused would pass
    // the checks above and fail this one.
    EXPECT_EQ(read(path), newer);
  }
  // The configuration file is only read: the newer file reads as the newest
  // version this program knows.
  auto cfg = LoadConfigFileFromPath(*osfs_, write("cfg.hcl", "version = 9\nuser = \"ops\"\n"));
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->User, "ops");
}

// Two programs registering hosts at the same time: neither change is lost.
TEST_F(ConfigStateTest, ConcurrentTransactionsKeepBothChanges) {
  std::string path = write("state.hcl", "");
  constexpr int kWriters = 4;
  constexpr int kEach = 5;
  // The writers are separate processes, each with its own StateManager, so they share nothing but
  // the file and its lock. The return codes 3 and 4 tell a failed load from a failed change.
  testing::RunInChildren(kWriters, [&](int w) {
    StateManager sm;
    sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
    if (!sm.Reload()) return 3;
    for (int i = 0; i < kEach; ++i) {
      // Writer and round are both in the name, as in w2-4, so no two hosts share an ID and none is
      // turned down as a duplicate.
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      // The new list is built from the hosts handed to the function, not from those seen at
      // Reload. Starting from the earlier list would drop what the other writers added in between.
      auto st = sm.Transaction(Context::Background(), [&](const system::HostList& hosts) -> Result<system::HostList> {
        system::HostList next = hosts;
        next.push_back(system::NewRemoteHost(name, "", "", "", "", std::nullopt));
        return next;
      });
      if (!st) return 4;
    }
    return 0;
  });
  StateManager sm;
  sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  ASSERT_TRUE(sm.Reload());
  // Four writers with five hosts each must leave 20; a lower number means one change overwrote
  // another.
  EXPECT_EQ(sm.Read().size(), static_cast<size_t>(kWriters * kEach));
}

// Operators keep registries side by side; whatever they name them, a
// change of one state file leaves every other file of the directory as it
// was, byte for byte.
TEST_F(ConfigStateTest, AChangeLeavesEveryOtherFileOfItsDirectoryAlone) {
  // Most siblings extend the state file's name or put a dot before it, so a clean-up that matched
  // by prefix, or loosely by ".tmp", would hit them.
  struct Case {
    const char* state;
    std::vector<std::string> siblings;
  } cases[] = {
      {"dc1", {"dc10", "dc11", "dc1000000001", "dc1.bak", "dc12x", ".dc1.tmp", ".dc1.0123456789abcdef.tmp2"}},
      {"site1", {"site1000000001", "site1.bak", "site17", "site1.lock.old", ".site1.123.tmp"}},
      {"state.hcl", {"state.hcl2", "state.hcl123456789", "state.hcl7", "state.hcl.bak", "other.hcl123"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Each case has a directory to itself, so the siblings of one case do not turn up in the
    // listing of another.
    const std::string dir = dir_ + "/" + c.state + ".d";
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string path = dir + "/" + c.state;
    std::ofstream(path) << "";
    std::map<std::string, std::string> before;
    for (const auto& name : c.siblings) {
      // The content includes the file's name, so a file overwritten with the content of another is
      // noticed too.
      before[name] = "registry " + name + "\nsecure = \"" + std::string(40, 'k') + "\"\n";
      std::ofstream(dir + "/" + name, std::ios::binary) << before[name];
    }
    // Reads back everything except the state file and its lock, which a change may touch. As names
    // and contents are both in the map, comparing it with the first one finds files that were
    // removed, altered or newly left behind.
    auto others = [&] {
      std::map<std::string, std::string> now;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name != c.state && name != std::string(c.state) + ".lock") now[name] = read(e.path());
      }
      return now;
    };
    StateManager sm;
    sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
    ASSERT_TRUE(sm.Reload());
    ASSERT_TRUE(sm.Transaction(Context::Background(), [](const system::HostList& h) -> Result<system::HostList> {
      system::HostList next = h;
      next.push_back(system::NewLocalHost("west-a", "", "", "", ""));
      return next;
    }));
    EXPECT_EQ(others(), before) << "after a register";
    // The second change empties the list, so both a growing and a shrinking state file are
    // covered.
    ASSERT_TRUE(sm.Transaction(Context::Background(), [](const system::HostList&) -> Result<system::HostList> { return system::HostList{}; }));
    EXPECT_EQ(others(), before) << "after an unregister";
  }
}

// A writer killed while it rewrote the file leaves its temporary file
// beside it; the next change removes that leftover, and nothing else.
TEST_F(ConfigStateTest, AChangeRemovesTheTemporaryFilesOfKilledWriters) {
  std::string path = write("state.hcl", "");
  const std::vector<std::string> kept = {"state.hcl.lock", "state.hcl.bak", "state.hcl12x", "other.hcl123",
                                         "state.hcl123456789", "state.hcl7"};
  // The lock file exists beforehand with content of its own, so the final check also shows that
  // locking does not truncate it.
  for (const auto& name : kept) write(name, "keep");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  };
  // Taken before the writer starts, so that whatever it leaves behind can be found by comparing
  // names.
  const std::set<std::string> before = names();
  // The writer dies of the file-size limit in the middle of writing its
  // temporary file, as abruptly as kill -9 would end it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A core limit of zero keeps the signal from leaving a core dump, and the default action for
    // SIGXFSZ makes sure that the signal kills the process, even if the parent ignored it.
    struct rlimit none {0, 0};
    struct rlimit oneByte {1, 1};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGXFSZ, SIG_DFL);
    StateManager sm;
    sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
    // The file-size limit is set after the load, so it can strike just in the write that follows.
    // The child leaves through _exit, which skips the exit handlers and output buffers it
    // inherited from the test process.
    if (!sm.Reload()) ::_exit(3);
    ::setrlimit(RLIMIT_FSIZE, &oneByte);
    (void)sm.Transaction(Context::Background(), [](const system::HostList&) -> Result<system::HostList> {
      // The list has a host in it so that the text is longer than the one byte allowed: the write
      // beyond that byte raises the signal.
      return system::HostList{system::NewLocalHost("mgmt", "", "", "", "")};
    });
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit means the scene was not set up: code 3 for a failed load, code 4 for a
  // transaction that returned.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-write: status " << status;
  std::set<std::string> left;
  for (const auto& n : names()) {
    if (!before.contains(n)) left.insert(n);
  }
  ASSERT_EQ(left.size(), 1u) << "the killed writer left no temporary file";

  StateManager sm;
  sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  ASSERT_TRUE(sm.Reload());
  ASSERT_TRUE(sm.Transaction(Context::Background(), [](const system::HostList& h) -> Result<system::HostList> { return h; }));
  // Equal sets mean that the leftover is gone, that no kept file went with it and that this change
  // left no temporary file of its own.
  EXPECT_EQ(names(), before);
  for (const auto& name : kept) EXPECT_EQ(read(dir_ + "/" + name), "keep") << name;
}

// Another program holds the state file's lock. A change waits for it only
// as long as its context lasts: a rollback's unregister runs under a
// context of its own, bounded in time, after the run's was cancelled; an
// interrupt ends a waiting command. The file is left as it was.
TEST_F(ConfigStateTest, AChangeWaitsForTheLockOnlyAsLongAsItsContext) {
  std::string path = write("state.hcl", "");
  StateManager sm;
  sm.LinkToDisk(osfs_, path, util::GetCurrentUserInfo());
  ASSERT_TRUE(sm.Reload());
  // Stores one host first, so that the empty list tried later would visibly change the file if it
  // got through.
  ASSERT_TRUE(sm.Transaction(Context::Background(), [](const system::HostList&) -> Result<system::HostList> {
    return system::HostList{system::NewLocalHost("mgmt", "", "", "", "")};
  }));
  const std::string before = read(path);
  // The lock is taken after the setup change, which runs under a context without a deadline and
  // would otherwise wait here without end.
  testing::LockHolder other(util::LockPathFor(path));
  ASSERT_TRUE(other.Holding());

  // This context is cancelled before the loop. The first case detaches from it with WithoutCancel
  // and adds 200 ms; if the cancellation still came through, the error would be ErrCanceled and
  // not ErrDeadlineExceeded.
  auto [run, interrupt] = WithCancel(Context::Background());
  interrupt();
  struct Case {
    const char* name;
    bool cancel;
  } cases[] = {{"clean-up context after an interrupt, deadline", false}, {"interrupted while waiting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? WithCancel(Context::Background())
                                  : WithTimeout(WithoutCancel(run), std::chrono::milliseconds(200));
    std::thread canceller;
    if (c.cancel) {
      // The init capture gives the thread a cancel function of its own, as the one from the
      // structured binding is also called below.
      canceller = std::thread([cancel = cancel] {
        // The pause gives the transaction time to reach the lock, so that the cancellation meets a
        // wait in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
    }
    auto st = sm.Transaction(ctx, [](const system::HostList&) -> Result<system::HostList> { return system::HostList{}; });
    // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
    // that is still joinable ends the whole process.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.cancel ? ErrCanceled : ErrDeadlineExceeded)) << st.error().What();
    // Just the start is compared, since the text after it depends on how the context ended.
    EXPECT_EQ(st.error().What().rfind("failed to lock state file: waiting for the lock " + path + ".lock: ", 0), 0u)
        << st.error().What();
    EXPECT_EQ(read(path), before);
  }
}

}  // namespace
}  // namespace rigkit::config
