#include "rigkit/system/pkg/tar/package_db.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "rigkit/system/local_fs.h"
#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"
#include "util/defer.h"
#include "util/file_system.h"
#include "util/mem_file_system.h"

namespace rigkit::system::pkg::tar {
namespace {

const Context kCtx = Context::Background();
constexpr const char* kDB = "/data/tar/packages.hcl";

class PackageDBTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::MemFileSystem> mem = std::make_shared<util::MemFileSystem>();
  LocalContextFs fs{mem};
  PackageDB db{fs, kDB};

  void Store(const std::string& text) {
    ASSERT_TRUE(mem->MkdirAll("/data/tar", 0755));
    ASSERT_TRUE(mem->WriteFile(kDB, text, 0644));
  }
  std::string Stored() {
    auto t = mem->ReadFile(kDB);
    return t ? *t : "<missing>";
  }
};

TEST_F(PackageDBTest, MissingFile) {
  auto entries = db.Read(kCtx);
  ASSERT_TRUE(entries) << entries.error().What();
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(db.Current(kCtx).error().What(), "no package marked current");
  auto got = db.GetPackage(kCtx, "dravin-server-7.0.15");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  ASSERT_TRUE(db.SetPackageStatus(kCtx, "dravin-server-7.0.15", "installing"));
  EXPECT_EQ(mem->Stat("/data/tar")->Perm(), 0755u);
  EXPECT_EQ(mem->Stat(kDB)->Perm(), 0644u);
  EXPECT_EQ(Stored(), "version = 1\n\npackage {\n  path   = \"dravin-server-7.0.15\"\n  status = \"installing\"\n}\n");
  // Nothing but the database is left in its directory.
  EXPECT_EQ(mem->ReadDir("/data/tar")->size(), 1u);
}

TEST_F(PackageDBTest, PathForms) {
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "/data/tar/dravin-server-7.0.15", ""));
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "/opt/other/dravin-server-7.0.15", ""));
  ASSERT_TRUE(db.SetCurrent(kCtx, "dravin-server-7.0.15"));
  EXPECT_EQ(Stored(),
            "version = 1\n\npackage {\n  path    = \"dravin-server-7.0.15\"\n  current = true\n}\n\n"
            "package {\n  path = \"/opt/other/dravin-server-7.0.15\"\n}\n");
  auto entries = db.Read(kCtx);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<Package>{{"/data/tar/dravin-server-7.0.15", true, ""},
                                            {"/opt/other/dravin-server-7.0.15", false, ""}}));
  auto got = db.GetPackage(kCtx, "/data/tar/./dravin-server-7.0.15/");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->Current);
  EXPECT_EQ(db.Current(kCtx)->Path, "/data/tar/dravin-server-7.0.15");
}

TEST_F(PackageDBTest, ReadStoredFiles) {
  struct Case {
    std::string name, text;
    std::vector<Package> want;
    std::string err;
  } cases[] = {
      {"cleaned",
       "version = 1\n\npackage {\n  path = \"a/\"\n}\npackage {\n  path = \"./b/./c\"\n  status = \"odd\"\n}\n",
       {{"/data/tar/a", false, ""}, {"/data/tar/b/c", false, "odd"}},
       ""},
      {"no version line", "package {\n  path = \"a\"\n  current = true\n}\n", {{"/data/tar/a", true, ""}}, ""},
      {"newer version", "version = 7\n\npackage {\n  path = \"a\"\n}\n", {{"/data/tar/a", false, ""}}, ""},
      {"relative and absolute for one path",
       "version = 1\n\npackage {\n  path = \"a\"\n}\npackage {\n  path = \"/data/tar/a\"\n}\n",
       {},
       "duplicate entries in package list:\nmultiple paths resolve to /data/tar/a: a, /data/tar/a"},
      {"two current",
       "version = 1\n\npackage {\n  path = \"a\"\n  current = true\n}\npackage {\n  path = \"b\"\n  current = true\n}\n",
       {},
       "multiple packages marked current: a, b"},
      {"not HCL", "package {", {}, "invalid HCL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.text);
    auto got = db.Read(kCtx);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().What().starts_with(c.err)) << got.error().What();
      // A file that cannot be read is never changed.
      EXPECT_FALSE(db.SetPackageStatus(kCtx, "z", ""));
      EXPECT_EQ(Stored(), c.text);
    }
  }
}

TEST_F(PackageDBTest, NewerFileIsNeverWritten) {
  const std::string text = "version = 2\n\npackage {\n  path = \"a\"\n}\n";
  Store(text);
  auto st = db.SetPackageStatus(kCtx, "b", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("refusing to overwrite /data/tar/packages.hcl"), std::string::npos);
  EXPECT_EQ(Stored(), text);
}

TEST_F(PackageDBTest, Changes) {
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "b", ""));
  ASSERT_TRUE(db.SetCurrent(kCtx, "a"));
  const std::string before = Stored();

  auto st = db.SetCurrent(kCtx, "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no package found with path missing");
  EXPECT_EQ(Stored(), before);

  // Removing what is not listed rewrites the same entries.
  ASSERT_TRUE(db.Remove(kCtx, "/elsewhere/x"));
  EXPECT_EQ(Stored(), before);

  // A non-empty status takes the current mark away; clearing it does not
  // bring it back.
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", "deleting"));
  EXPECT_EQ(db.GetPackage(kCtx, "a")->value(), (Package{"/data/tar/a", false, "deleting"}));
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  EXPECT_EQ(db.GetPackage(kCtx, "a")->value(), (Package{"/data/tar/a", false, ""}));
  // An empty status leaves the current mark.
  ASSERT_TRUE(db.SetCurrent(kCtx, "b"));
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "b", ""));
  EXPECT_TRUE(db.GetPackage(kCtx, "b")->value().Current);

  ASSERT_TRUE(db.Remove(kCtx, "/data/tar/a"));
  EXPECT_EQ(*db.Read(kCtx), (std::vector<Package>{{"/data/tar/b", true, ""}}));
  ASSERT_TRUE(db.Remove(kCtx, "b"));
  EXPECT_EQ(Stored(), "version = 1\n\n");
  EXPECT_TRUE(db.Read(kCtx)->empty());
}

TEST_F(PackageDBTest, TransactionErrorsWriteNothing) {
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  const std::string before = Stored();
  auto dup = db.Transaction(kCtx, [](std::vector<Package>) -> Result<std::vector<Package>> {
    return std::vector<Package>{{"/x/p", false, ""}, {"/x/p", true, ""}, {"/x/q", false, ""}};
  });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "duplicate entries in package list:\nmultiple packages using path /x/p");
  auto failed = db.Transaction(
      kCtx, [](std::vector<Package>) -> Result<std::vector<Package>> { return Fail(Error("change failed")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "change failed");
  EXPECT_EQ(Stored(), before);
}

// Another file system's operations, passed through; the stand-ins below
// change only what their tests are about.
class ForwardingFs : public ContextFs {
 public:
  explicit ForwardingFs(ContextFs& inner) : inner_(inner) {}
  Result<bool> Exists(const Context& ctx, const std::string& p) override { return inner_.Exists(ctx, p); }
  Status MkdirAll(const Context& ctx, const std::string& p, unsigned m) override { return inner_.MkdirAll(ctx, p, m); }
  Result<std::string> ReadFile(const Context& ctx, const std::string& p) override { return inner_.ReadFile(ctx, p); }
  Status WriteFile(const Context& ctx, const std::string& p, const std::string& d, unsigned m) override {
    return inner_.WriteFile(ctx, p, d, m);
  }
  Status Remove(const Context& ctx, const std::string& p) override { return inner_.Remove(ctx, p); }
  Status Rename(const Context& ctx, const std::string& a, const std::string& b) override {
    return inner_.Rename(ctx, a, b);
  }
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& p, unsigned m) override {
    return inner_.Lock(ctx, p, m);
  }

 protected:
  ContextFs& inner_;
};

// File operations that fail from a chosen operation on; a write that fails
// first writes part of its bytes.
class BreakingFs final : public ContextFs {
 public:
  BreakingFs(ContextFs& inner, int failAt) : inner_(inner), failAt_(failAt) {}
  Result<bool> Exists(const Context& ctx, const std::string& p) override {
    if (tick()) return Fail(Error("broken"));
    return inner_.Exists(ctx, p);
  }
  Status MkdirAll(const Context& ctx, const std::string& p, unsigned m) override {
    if (tick()) return Fail(Error("broken"));
    return inner_.MkdirAll(ctx, p, m);
  }
  Result<std::string> ReadFile(const Context& ctx, const std::string& p) override {
    if (tick()) return Fail(Error("broken"));
    return inner_.ReadFile(ctx, p);
  }
  Status WriteFile(const Context& ctx, const std::string& p, const std::string& d, unsigned m) override {
    if (tick()) {
      (void)inner_.WriteFile(ctx, p, d.substr(0, d.size() / 2), m);
      return Fail(Error("broken"));
    }
    return inner_.WriteFile(ctx, p, d, m);
  }
  Status Remove(const Context& ctx, const std::string& p) override { return inner_.Remove(ctx, p); }
  Status Rename(const Context& ctx, const std::string& a, const std::string& b) override {
    if (tick()) return Fail(Error("broken"));
    return inner_.Rename(ctx, a, b);
  }
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& p, unsigned m) override {
    return inner_.Lock(ctx, p, m);
  }

 private:
  bool tick() { return ops_++ >= failAt_; }
  ContextFs& inner_;
  int failAt_, ops_ = 0;
};

TEST_F(PackageDBTest, BrokenWriteLeavesOldFile) {
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  const std::string before = Stored();
  // Each of the transaction's file operations in turn fails (the read, the
  // staged write, the rename), until the one where none is left to fail.
  for (int at = 0;; ++at) {
    SCOPED_TRACE(at);
    ASSERT_LT(at, 16) << "the transaction never succeeded";
    BreakingFs broken(fs, at);
    PackageDB bdb(broken, kDB);
    if (bdb.SetPackageStatus(kCtx, "b", "installing")) {
      EXPECT_GE(at, 3) << "a read, a write and a rename at least";
      break;
    }
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(mem->ReadDir("/data/tar")->size(), 1u);
  }
}

// Reads and existence tests reaching the file, as round trips to a host.
class CountingFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  int looks = 0;
  bool failWrites = false;
  Result<bool> Exists(const Context& ctx, const std::string& p) override {
    ++looks;
    return inner_.Exists(ctx, p);
  }
  Result<std::string> ReadFile(const Context& ctx, const std::string& p) override {
    ++looks;
    return inner_.ReadFile(ctx, p);
  }
  Status WriteFile(const Context& ctx, const std::string& p, const std::string& d, unsigned m) override {
    if (failWrites) return Fail(Error("broken"));
    return inner_.WriteFile(ctx, p, d, m);
  }
};

// While held, what the database last read or wrote stands for the file; a
// failed write, or the end of the hold, sends the next read to the file.
TEST_F(PackageDBTest, AHoldReadsTheFileOnce) {
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  CountingFs counting(fs);
  PackageDB held(counting, kDB);
  {
    auto hold = held.Hold(kCtx);
    ASSERT_TRUE(hold) << hold.error().What();
    ASSERT_TRUE(held.GetPackage(kCtx, "a"));
    EXPECT_EQ(counting.looks, 1);
    ASSERT_TRUE(held.SetPackageStatus(kCtx, "b", "installing"));
    ASSERT_TRUE(held.SetCurrent(kCtx, "a"));
    EXPECT_EQ(counting.looks, 1);
    // The held state is what was written.
    EXPECT_EQ(held.Current(kCtx)->Path, "/data/tar/a");
    EXPECT_EQ(*held.Read(kCtx), *db.Read(kCtx));

    counting.failWrites = true;
    EXPECT_FALSE(held.SetCurrent(kCtx, "b"));
    counting.failWrites = false;
    ASSERT_TRUE(held.Read(kCtx));
    EXPECT_EQ(counting.looks, 2);
  }
  // Changed behind the database's back: seen once no hold is left.
  ASSERT_TRUE(db.SetCurrent(kCtx, "b"));
  EXPECT_EQ(held.Current(kCtx)->Path, "/data/tar/b");
  EXPECT_EQ(counting.looks, 3);
}

// A writer process killed at random moments leaves, each time, a database
// that reads as one of the two states it switches between.
TEST(PackageDBKillTest, KilledWriterLeavesWholeFile) {
  auto dir = std::filesystem::temp_directory_path() / ("rigkit-pkgdb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "packages.hcl").string();
  auto osfs = std::make_shared<util::OsFileSystem>();
  LocalContextFs fs(osfs);
  PackageDB db(fs, path);
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  ASSERT_TRUE(db.SetPackageStatus(kCtx, "b", ""));
  ASSERT_TRUE(db.SetCurrent(kCtx, "a"));

  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)db.SetCurrent(kCtx, i % 2 ? "a" : "b");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 5000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    auto entries = db.Read(kCtx);
    ASSERT_TRUE(entries) << "round " << round << ": " << entries.error().What();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_NE((*entries)[0].Current, (*entries)[1].Current);
  }
  std::filesystem::remove_all(dir);
}

// The database's file operations on this host, directly or as shell tools
// through a runner (what a host reached over SSH gets).
struct FsKind {
  std::string name;
  std::function<std::unique_ptr<ContextFs>()> make;
};
const FsKind kFsKinds[] = {
    {"files of the management host",
     [] { return std::make_unique<LocalContextFs>(std::make_shared<util::OsFileSystem>()); }},
    {"shell tools through a runner", [] { return std::make_unique<RunnerContextFs>(util::commander::LocalCommander()); }},
};

// Writers in processes of their own, each adding its entries to one
// database and making each the current one as it goes (an install's last
// write): whatever the interleaving, every entry is kept and exactly one is
// current.
TEST(PackageDBLockTest, ConcurrentWritersKeepEveryEntry) {
  const struct {
    const FsKind& kind;
    int writers, changes;
  } cases[] = {{kFsKinds[0], 8, 30}, {kFsKinds[1], 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    testing::ScratchDir scratch;
    const std::string path = scratch.Path("tar/packages.hcl");
    std::vector<pid_t> children;
    for (int w = 0; w < c.writers; ++w) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto fs = c.kind.make();
        PackageDB db(*fs, path);
        for (int i = 0; i < c.changes; ++i) {
          if (!db.SetReadyCurrent(kCtx, fmt::format("dravin-server-{}.{}", w, i))) _exit(1);
        }
        _exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    LocalContextFs local(std::make_shared<util::OsFileSystem>());
    auto entries = PackageDB(local, path).Read(kCtx);
    ASSERT_TRUE(entries) << entries.error().What();
    EXPECT_EQ(entries->size(), static_cast<size_t>(c.writers * c.changes));
    EXPECT_EQ(std::ranges::count_if(*entries, [](const Package& p) { return p.Current; }), 1);
    // The lock file stays, the owner's only.
    struct stat st {};
    ASSERT_EQ(lstat(LockPathOf(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, kLockFileMode);
  }
}

// The lock file carries the database's mode, so every user who may change
// the database can take the lock: a new one is made so, one the holder made
// earlier with another mode is given it, and one the holder cannot open is
// reported with its path and its owner.
TEST(PackageDBLockTest, TheLockFileTakesTheDatabasesMode) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  auto modeOf = [](const std::string& path) -> unsigned {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  enum class Before { None, OwnLockOfAnotherMode, RootsPrivateLock };
  const struct {
    std::string name;
    Before before;
    bool asNobody;
  } cases[] = {
      {"a new lock file", Before::None, false},
      {"the holder's own lock file of mode 0600", Before::OwnLockOfAnotherMode, false},
      {"root's lock file of mode 0600, another user holding", Before::RootsPrivateLock, true},
  };
  for (const auto& kind : kFsKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ", " + c.name);
      testing::ScratchDir scratch;
      ASSERT_EQ(::chmod(scratch.Dir().c_str(), 0755), 0);
      const std::string path = scratch.Path("packages.hcl");
      const std::string lock = LockPathOf(path);
      {
        LocalContextFs local(std::make_shared<util::OsFileSystem>());
        ASSERT_TRUE(PackageDB(local, path).SetPackageStatus(kCtx, "a", ""));
      }
      if (c.before != Before::None) {
        ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
      } else {
        std::filesystem::remove(lock);
      }
      if (!c.asNobody) {
        auto fs = kind.make();
        PackageDB db(*fs, path);
        ASSERT_TRUE(db.SetCurrent(kCtx, "a"));
        EXPECT_EQ(modeOf(lock), modeOf(path));
        EXPECT_EQ(modeOf(lock), 0644u);
        continue;
      }
      // The other user's attempt runs in a child process of that user's.
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0) _exit(2);
        auto fs = kind.make();
        PackageDB db(*fs, path);
        auto st = db.SetCurrent(kCtx, "a");
        const std::string text = st ? "" : st.error().What();
        (void)!::write(out[1], text.data(), text.size());
        _exit(st ? 0 : 1);
      }
      ::close(out[1]);
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 1) << text;
      EXPECT_NE(text.find("cannot open the lock file " + lock + " (owned by root"), std::string::npos) << text;
      EXPECT_EQ(modeOf(lock), 0600u) << "changed by one who does not own it";
    }
  }
}

// A host reached both directly and through a runner has one lock: while
// one way holds it, the other waits, until its context ends or the lock is
// dropped.
TEST(PackageDBLockTest, OneLockWhicheverWayTheHostIsReached) {
  for (size_t holder = 0; holder < 2; ++holder) {
    const FsKind& first = kFsKinds[holder];
    const FsKind& second = kFsKinds[1 - holder];
    SCOPED_TRACE(first.name + " holds");
    testing::ScratchDir scratch;
    const std::string path = scratch.Path("packages.hcl");
    auto firstFs = first.make();
    auto secondFs = second.make();
    PackageDB held(*firstFs, path), other(*secondFs, path);
    auto hold = held.Hold(kCtx);
    ASSERT_TRUE(hold) << hold.error().What();
    {
      auto [shortly, cancel] = WithTimeout(kCtx, std::chrono::milliseconds(300));
      auto st = other.SetPackageStatus(shortly, "b", "");
      ASSERT_FALSE(st) << "both held the lock";
      EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().What();
      cancel();
    }
    ASSERT_TRUE(held.SetPackageStatus(kCtx, "a", ""));
    hold->reset();
    ASSERT_TRUE(other.SetPackageStatus(kCtx, "b", ""));
    EXPECT_EQ(other.Read(kCtx)->size(), 2u);
  }
}

extern "C" void noteInterrupt(int) {}

// The operator's Ctrl-C reaches the program's whole process group; the
// program turns it into the end of its context and undoes its work under
// the locks it holds. The process that holds a host's lock is outside the
// group, so the lock stays held until the program lets it go. This test
// process stands for the program: in a group of its own, with SIGINT caught.
TEST(PackageDBLockTest, AHeldLockOutlivesACtrlCToTheProgramsGroup) {
  const pid_t group = ::getpgrp();
  if (group == ::getpid()) GTEST_SKIP() << "the test process leads its group";
  ASSERT_EQ(::setpgid(0, 0), 0);
  util::Defer back([&] { ::setpgid(0, group); });
  struct sigaction catching {}, old {};
  catching.sa_handler = noteInterrupt;
  sigemptyset(&catching.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &catching, &old), 0);
  util::Defer restore([&] { ::sigaction(SIGINT, &old, nullptr); });

  testing::ScratchDir scratch;
  const std::string path = scratch.Path("packages.hcl");
  RunnerContextFs host(util::commander::LocalCommander());
  PackageDB db(host, path);
  auto hold = db.Hold(kCtx);
  ASSERT_TRUE(hold) << hold.error().What();
  auto lockIsFree = [&] {
    return util::commander::ExecCmd(kCtx, "flock", {"-n", path + ".lock", "true"}).Run().ok();
  };
  ASSERT_FALSE(lockIsFree());
  ASSERT_EQ(::kill(0, SIGINT), 0);
  // A holder that got the interrupt ends at once and frees the lock.
  bool freed = false;
  for (int i = 0; i < 40 && !freed; ++i) {
    freed = lockIsFree();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(freed) << "the interrupt ended the lock's holder";
  // Still the program's: a change under the hold goes through, and letting
  // go frees the lock.
  EXPECT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
  hold->reset();
  EXPECT_TRUE(lockIsFree());
}

// What is planted at the lock file's name is never used, nor written or
// made through: the change is refused and the database stays as it was.
TEST(PackageDBLockTest, APlantedLockFileIsRefused) {
  const struct {
    std::string name;
    std::function<void(const testing::ScratchDir&, const std::string& lock)> plant;
  } plants[] = {
      {"a link to a missing file",
       [](const testing::ScratchDir& s, const std::string& lock) {
         std::filesystem::create_symlink(s.Path("elsewhere"), lock);
       }},
      {"a link to another file",
       [](const testing::ScratchDir& s, const std::string& lock) {
         std::ofstream(s.Path("elsewhere")) << "theirs";
         std::filesystem::create_symlink(s.Path("elsewhere"), lock);
       }},
      {"a directory", [](const testing::ScratchDir&, const std::string& lock) { std::filesystem::create_directory(lock); }},
      {"a FIFO", [](const testing::ScratchDir&, const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& kind : kFsKinds) {
    for (const auto& p : plants) {
      SCOPED_TRACE(kind.name + ", " + p.name);
      testing::ScratchDir scratch;
      const std::string path = scratch.Path("packages.hcl");
      auto fs = kind.make();
      PackageDB db(*fs, path);
      ASSERT_TRUE(db.SetPackageStatus(kCtx, "a", ""));
      std::filesystem::remove(LockPathOf(path));
      p.plant(scratch, LockPathOf(path));
      auto st = db.SetCurrent(kCtx, "a");
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().What().find("refusing to lock " + LockPathOf(path)), std::string::npos)
          << st.error().What();
      EXPECT_EQ(db.GetPackage(kCtx, "a")->value(), (Package{scratch.Path("a"), false, ""}));
      std::error_code ec;
      auto status = std::filesystem::symlink_status(scratch.Path("elsewhere"), ec);
      if (p.name == "a link to another file") {
        std::ifstream in(scratch.Path("elsewhere"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
      } else {
        EXPECT_FALSE(std::filesystem::exists(status)) << "made through the link";
      }
    }
  }
}

// The operations of another file system, but an interrupt ends the context
// just as the staged copy has been written.
class InterruptedWriteFs final : public ForwardingFs {
 public:
  InterruptedWriteFs(ContextFs& inner, CancelFunc interrupt) : ForwardingFs(inner), interrupt_(std::move(interrupt)) {}
  Status WriteFile(const Context& ctx, const std::string& p, const std::string& d, unsigned m) override {
    (void)inner_.WriteFile(ctx, p, d, m);
    interrupt_();
    return Fail(ErrCanceled);
  }

 private:
  CancelFunc interrupt_;
};

// A change cut short by an interrupt leaves nothing beside the database on
// the host, where the tools that remove files need a live context.
TEST(PackageDBInterruptTest, AnInterruptedWriteLeavesNoStagedCopy) {
  testing::ScratchDir scratch;
  const std::string path = scratch.Path("packages.hcl");
  RunnerContextFs host(util::commander::LocalCommander());
  ASSERT_TRUE(PackageDB(host, path).SetPackageStatus(kCtx, "a", ""));
  auto [run, interrupt] = WithCancel(kCtx);
  InterruptedWriteFs interrupted(host, interrupt);
  auto st = PackageDB(interrupted, path).SetCurrent(run, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().What();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(scratch.Dir())) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"packages.hcl", "packages.hcl.lock"}));
  EXPECT_EQ(PackageDB(host, path).GetPackage(kCtx, "a")->value(), (Package{scratch.Path("a"), false, ""}));
}


// The operations of another file system, but the staged copy is written and
// the write then fails (an interrupt, a full disk), or nothing is written at
// all, and the removal of the staged copy ends as `removal` says.
class StagedCopyFs final : public ForwardingFs {
 public:
  StagedCopyFs(ContextFs& inner, bool stages, std::function<Status()> removal)
      : ForwardingFs(inner), stages_(stages), removal_(std::move(removal)) {}
  Status WriteFile(const Context& ctx, const std::string& p, const std::string& d, unsigned m) override {
    if (stages_) (void)inner_.WriteFile(ctx, p, d, m);
    return Fail(Error("write failed"));
  }
  Status Remove(const Context& ctx, const std::string& p) override {
    if (removal_) return removal_();
    return inner_.Remove(ctx, p);
  }

 private:
  bool stages_;
  std::function<Status()> removal_;
};

// A staged copy that its clean-up could not remove (the removal failed, or
// its time limit or a second interrupt cut it short) stays on the host, and
// the failure names it, so the operator can remove it; where nothing stays,
// nothing is named.
TEST(PackageDBInterruptTest, AStagedCopyThatStaysIsNamed) {
  struct Case {
    const char* name;
    bool stages;
    std::function<Status()> removal;
    bool stays;
  };
  const Case cases[] = {
      {"removal refused", true, [] { return Status(Fail(Error("rm: Permission denied"))); }, true},
      {"removal cut short", true, [] { return Status(Fail(ErrDeadlineExceeded)); }, true},
      {"removed", true, nullptr, false},
      {"nothing staged", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    const std::string path = scratch.Path("packages.hcl");
    RunnerContextFs host(util::commander::LocalCommander());
    ASSERT_TRUE(PackageDB(host, path).SetPackageStatus(kCtx, "a", ""));
    StagedCopyFs broken(host, c.stages, c.removal);
    auto st = PackageDB(broken, path).SetCurrent(kCtx, "a");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("write failed"), std::string::npos) << st.error().What();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(scratch.Dir())) {
      const std::string name = e.path().filename();
      if (name != "packages.hcl" && name != "packages.hcl.lock") left.push_back(e.path());
    }
    if (c.stays) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_NE(st.error().What().find("the staged copy " + left[0] + " was left"), std::string::npos)
          << st.error().What();
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(st.error().What().find("staged copy"), std::string::npos) << st.error().What();
    }
  }
}

}  // namespace
}  // namespace rigkit::system::pkg::tar
