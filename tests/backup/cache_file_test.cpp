/*
 * Runs loading, merging and rewriting of the on-disk backup cache against real files in a
 * temporary directory. Tests seed the cache file through SaveBackupsToDisk or as raw text, call
 * SaveCacheChanges or UpdateCacheFile, then compare either the parsed records or the exact bytes.
 * SaveCacheChanges merges one run's additions and removals into the file and asks a callback about
 * added backups, while UpdateCacheFile replaces one repository's records with a fresh listing.
 * Both take a lock on a neighbouring ".lock" file, so some tests contend for it. Program output
 * and log go to buffers that the tests read.
 */
#include "backup/cache_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/cache_writer.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/child_processes.h"
#include "support/lock_holder.h"
#include "util/file_lock.h"
#include "util/file_system.h"

namespace rigkit::backup {
namespace {

namespace fs = std::filesystem;

Backup stored(const std::string& repo, const std::string& name, uint64_t size = 1) {
  Backup b;
  b.BackupID = name;
  b.DatabaseName = "db";
  b.BackupPath = repo + "/" + name + "/";
  b.SizeInMB = size;
  b.StartTimestamp = *BackupCompleteTime::Parse("2020-03-04 17:05:09");
  b.EndTimestamp = *BackupCompleteTime::Parse("2020-03-04 17:06:00");
  return b;
}

// Each test gets a directory of its own, so neither the cache file nor its lock file exists until
// the test or the code it calls creates them.
class BackupCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/backup_cache_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/backup-cache.hcl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string. Tests that compare the text before and
  // after a call therefore seed the file first.
  std::string read(const std::string& p) const {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Another run's file: the given backups, written as this program writes.
  void writeFile(const BackupMap& backups) { ASSERT_TRUE(SaveBackupsToDisk(osfs_, path_, backups)); }
  // Reads through the loader under test, so records it drops are absent here and its messages end
  // up in log_.
  BackupMap onDisk() { return LoadBackupsFromDisk(osfs_, path_, *io_); }

  util::OsFileSystem osfs_;
  // The two buffers are declared ahead of io_ because members are initialised in declaration order
  // and io_ is built from them. Keeping separate handles lets the tests inspect what was written.
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io_ = io::NewManager(std::make_shared<io::StringReader>(""), out_, log_);
  std::string dir_, path_;
};

// A record's key is made of the repository id, the last element of Backup_Path and the database
// name. Records "2" and "3" both end in "two" and so share one key, and the later one stays.
// Record "1" is dropped because "12MB" is not a plain number, which leaves exactly one entry.
TEST_F(BackupCacheFileTest, LoadingSkipsBadRecordsAndLaterBlocksWin) {
  std::ofstream(path_) << R"(
repository {
  id = "s3://b"
  backup {
    Backup_Id = "1"
    Start_Timestamp = "2020-03-04 17:05:09"
    End_Timestamp = "2020-03-04 17:06:00"
    Database_Name = "db"
    Backup_Path = "s3://b/one/"
    Size = "12MB"
  }
  backup {
    Backup_Id = "2"
    Start_Timestamp = "2020-03-04 17:05:09"
    End_Timestamp = "2020-03-04 17:06:00"
    Database_Name = "db"
    Backup_Path = "s3://b/two/"
    Size = "5"
  }
}
repository {
  id = "s3://b"
  backup {
    Backup_Id = "3"
    Start_Timestamp = "2020-03-04 17:05:09"
    End_Timestamp = "2020-03-04 17:06:00"
    Database_Name = "db"
    Backup_Path = "s3://b/two/"
    Size = "6"
  }
}
)";
  io_->SetVerbosity(1);
  BackupMap got = onDisk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at({"s3://b", "two", "db"}).BackupID, "3");
  EXPECT_NE(log_->Contents().find("failed to parse backup cache record: failed to parse \"12MB\" as SizeInMB"),
            std::string::npos)
      << log_->Contents();

  // With no file at all the loader returns an empty cache and logs the reason, so a first run can
  // go on without one.
  fs::remove(path_);
  EXPECT_TRUE(LoadBackupCacheFromDisk(osfs_, path_, *io_).Backups().empty());
  EXPECT_NE(log_->Contents().find("Could not load backup cache from " + path_ + ": "), std::string::npos);
}

// A cached record is never read from the store again before a deletion or
// a restore builds keys from its names: one whose names are no plain key
// element is dropped as it is loaded, naming it; the others load.
TEST_F(BackupCacheFileTest, ARecordWhoseNamesLeaveTheBackupIsDroppedOnLoading) {
  // These strings are pasted into the file as they are. The backslash case is therefore escaped
  // twice: the C++ literal puts two backslashes in the file, and the quoted string in the file
  // stands for one. The path "n7" has neither the repository prefix nor a slash, so no backup name
  // can be taken from it.
  struct Case {
    std::string label, db, backupPath;
  } cases[] = {
      {"a database name climbing out", "../../victim/important", "s3://b/n1/"},
      {"a database name \"..\"", "..", "s3://b/n2/"},
      {"an empty database name", "", "s3://b/n3/"},
      {"a database name with a backslash", "a\\\\b", "s3://b/n4/"},
      {"a backup name \"..\"", "db", "s3://b/../"},
      {"a backup name \".\"", "db", "s3://b/./"},
      {"no backup name", "db", "n7"},
  };
  std::string text = "repository {\n  id = \"s3://b\"\n";
  // Nothing is escaped here; callers pass text already in the form the file needs.
  auto block = [](const std::string& id, const std::string& db, const std::string& path) {
    return "  backup {\n    Backup_Id = \"" + id + "\"\n    Database_Name = \"" + db +
           "\"\n    Start_Timestamp = \"2020-03-04 17:05:09\"\n    End_Timestamp = \"2020-03-04 17:06:00\"\n"
           "    Backup_Path = \"" + path + "\"\n    Size = \"5\"\n  }\n";
  };
  int n = 0;
  // Every case has a different Backup_Path, so no record replaces another under the later-wins
  // rule and each logged message can be matched to its case.
  for (const auto& c : cases) text += block(std::to_string(++n), c.db, c.backupPath);
  // The good record comes last, which shows that loading continues after all the rejected ones.
  text += block("good", "db", "s3://b/good/") + "}\n";
  std::ofstream(path_) << text;
  io_->SetVerbosity(1);
  BackupMap got = onDisk();
  ASSERT_EQ(got.size(), 1u) << log_->Contents();
  EXPECT_EQ(got.begin()->second.BackupID, "good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(log_->Contents().find("failed to parse backup cache record: invalid backup record \"" + c.backupPath + "\""),
              std::string::npos)
        << log_->Contents();
  }
}

// The file starts with old and other. The run adds new and gone-from-store and removes old. After
// the merge the file must hold other, which this run never knew, and new; gone-from-store is left
// out because the callback denies it.
TEST_F(BackupCacheFileTest, SavingChangesMergesWithWhatOtherRunsWrote) {
  // This run started with "old" known; since then another run wrote "other".
  writeFile({{{"s3://b", "old", "db"}, stored("s3://b", "old")}, {{"s3://b", "other", "db"}, stored("s3://b", "other")}});
  // Records handed to the constructor are the known starting state and do not count as changes.
  // Only Add and Remove produce something to save.
  BackupCache cache(BackupMap{{{"s3://b", "old", "db"}, stored("s3://b", "old")}});
  cache.Add("s3://b", {stored("s3://b", "new"), stored("s3://b", "gone-from-store")});
  ASSERT_TRUE(cache.Remove("s3://b", stored("s3://b", "old")));

  std::vector<std::string> asked;
  ASSERT_TRUE(SaveCacheChanges(Context::Background(), osfs_, path_, cache,
      [&](const BackupKey& k, const Backup&) -> Result<bool> {
        asked.push_back(k.BackupName);
        return k.BackupName != "gone-from-store";
      },
      *io_));
  // Two questions for the two added records. Asking about "other" as well would make it three.
  EXPECT_EQ(asked.size(), 2u);
  BackupMap got = onDisk();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains({"s3://b", "new", "db"}));
  EXPECT_TRUE(got.contains({"s3://b", "other", "db"}));
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The same idiom is used on the error texts below.
  EXPECT_EQ(read(path_).rfind("version = 1\n\n", 0), 0u);
  // The lock file stays after the save. Deleting it could let a process that already has it open
  // and one that creates it anew both believe they hold the lock.
  EXPECT_TRUE(fs::exists(path_ + ".lock"));
}

TEST_F(BackupCacheFileTest, SavingWithoutChangesOrAfterAStoreErrorWritesNothing) {
  BackupCache unchanged(BackupMap{{{"s3://b", "old", "db"}, stored("s3://b", "old")}});
  // ADD_FAILURE records the failure and carries on, so it can be used in a lambda that returns a
  // value; the ASSERT macros return void and would not compile here.
  auto never = [](const BackupKey&, const Backup&) -> Result<bool> {
    ADD_FAILURE() << "the store was asked";
    return true;
  };
  ASSERT_TRUE(SaveCacheChanges(Context::Background(), osfs_, path_, unchanged, never, *io_));
  EXPECT_FALSE(fs::exists(path_));
  // Not even the lock file appears, so a cache without changes is recognised before the lock is
  // taken.
  EXPECT_FALSE(fs::exists(path_ + ".lock"));

  writeFile({{{"s3://b", "old", "db"}, stored("s3://b", "old")}});
  const std::string before = read(path_);
  BackupCache cache;
  cache.Add("s3://b", stored("s3://b", "new"));
  // An error from the store says neither that the backup exists nor that it is gone. The save
  // gives up with that error unchanged instead of guessing, and the file keeps its old bytes.
  auto st = SaveCacheChanges(Context::Background(), osfs_, path_, cache, [](const BackupKey&, const Backup&) -> Result<bool> { return Fail(Error("403 Forbidden")); },
      *io_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "403 Forbidden");
  EXPECT_EQ(read(path_), before);
}

// Two runs that each add a backup to the same repository and save at once.
TEST_F(BackupCacheFileTest, ConcurrentSavesKeepEveryBackup) {
  constexpr int kRuns = 4;
  testing::RunInChildren(kRuns, [&](int r) {
    // One cache serves all five saves of a child, so from the second save on the file already
    // holds records this same run wrote.
    BackupCache cache;
    for (int i = 0; i < 5; ++i) {
      cache.Add("s3://b", stored("s3://b", "r" + std::to_string(r) + "-" + std::to_string(i)));
      auto st = SaveCacheChanges(Context::Background(), osfs_, path_, cache, [](const BackupKey&, const Backup&) -> Result<bool> { return true; }, *io_);
      // A gtest failure recorded in a child process would not reach the parent, so failure is told
      // through the return value.
      if (!st) return 3;
    }
    return 0;
  });
  // Names such as "r2-4" differ by run and index, so 4 runs with 5 backups give 20 records. If two
  // runs read the same file and one overwrote the other's result, fewer would remain.
  EXPECT_EQ(onDisk().size(), static_cast<size_t>(kRuns * 5));
}

// The listing has the last word for its own repository: b-old goes although nobody removed it
// explicitly, b1 and b2 come in, and a1 of the other repository stays, which makes three.
TEST_F(BackupCacheFileTest, UpdatingOneRepositoryKeepsTheOthers) {
  writeFile({{{"s3://a", "a1", "db"}, stored("s3://a", "a1")}, {{"s3://b", "b-old", "db"}, stored("s3://b", "b-old")}});
  auto fresh = UpdateCacheFile(Context::Background(), osfs_, path_, "s3://b",
      []() -> Result<std::vector<Backup>> { return std::vector<Backup>{stored("s3://b", "b1"), stored("s3://b", "b2")}; },
      *io_);
  ASSERT_TRUE(fresh) << fresh.error().What();
  EXPECT_EQ(fresh->List("s3://b").size(), 2u);
  // What the returned cache holds is already on disk, so it starts with no pending changes and a
  // later save of it would have nothing to write.
  EXPECT_TRUE(fresh->Added().empty());
  EXPECT_TRUE(fresh->Removed().empty());
  BackupMap got = onDisk();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.contains({"s3://a", "a1", "db"}));
  EXPECT_FALSE(got.contains({"s3://b", "b-old", "db"}));

  // A listing that fails writes nothing.
  const std::string before = read(path_);
  auto failed = UpdateCacheFile(Context::Background(), osfs_, path_, "s3://b", []() -> Result<std::vector<Backup>> { return Fail(Error("no such bucket")); }, *io_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "no such bucket");
  EXPECT_EQ(read(path_), before);
}

// Caches kept side by side under names of the operator's choosing: a write
// of one leaves every other file of the directory as it was, byte for byte.
TEST_F(BackupCacheFileTest, AWriteLeavesEveryOtherFileOfItsDirectoryAlone) {
  // The sibling names extend the cache's name or resemble a temporary file of it; "site1000000001"
  // is "site1" followed by nine digits. A write that cleared leftovers by a loose name pattern
  // would hit them.
  struct Case {
    const char* cache;
    std::vector<std::string> siblings;
  } cases[] = {
      {"site1", {"site10", "site1000000001", "site1.bak", "site12x", ".site1.tmp", ".site1.0123456789abcdef.tmp2"}},
      {"backup-cache.hcl", {"backup-cache.hcl2", "backup-cache.hcl123456789", "backup-cache.hcl.old"}},
  };
  auto save = [&](const std::string& path) {
    BackupCache cache;
    cache.Add("s3://b", stored("s3://b", "new"));
    return SaveCacheChanges(Context::Background(), osfs_, path, cache, [](const BackupKey&, const Backup&) -> Result<bool> { return true; },
                            *io_);
  };
  auto update = [&](const std::string& path) -> Status {
    auto fresh = UpdateCacheFile(Context::Background(), osfs_, path, "s3://b",
        []() -> Result<std::vector<Backup>> { return std::vector<Backup>{stored("s3://b", "b1")}; }, *io_);
    if (!fresh) return Fail(fresh.error());
    return Ok();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    const std::string dir = dir_ + "/" + c.cache + ".d";
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string path = dir + "/" + c.cache;
    std::map<std::string, std::string> before;
    for (const auto& name : c.siblings) {
      // Each sibling is a well-formed cache file with an id of its own, so exchanged or rewritten
      // contents show up as a difference.
      before[name] = "version = 1\n\nrepository {\n  id = \"s3://" + name + "\"\n}\n";
      std::ofstream(dir + "/" + name, std::ios::binary) << before[name];
    }
    // Collects every entry except the cache and its lock. Comparing the whole map with the earlier
    // one catches changed and missing siblings, and also a temporary file left behind.
    auto others = [&] {
      std::map<std::string, std::string> now;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name != c.cache && name != std::string(c.cache) + ".lock") now[name] = read(e.path());
      }
      return now;
    };
    ASSERT_TRUE(save(path));
    EXPECT_EQ(others(), before) << "after saving a run's changes";
    ASSERT_TRUE(update(path));
    EXPECT_EQ(others(), before) << "after refreshing a repository";
    // Shows that the refresh really wrote the cache; otherwise untouched siblings would prove
    // nothing.
    EXPECT_TRUE(LoadBackupsFromDisk(osfs_, path, *io_).contains({"s3://b", "b1", "db"}));
  }
}

// Another run holds the cache's lock. A save after an interrupt runs under
// a context of its own that time ends, and a refresh ends with its run's
// context: neither waits beyond its context, and the file stays as it was.
TEST_F(BackupCacheFileTest, AWriteWaitsForTheLockOnlyAsLongAsItsContext) {
  writeFile({{{"s3://b", "old", "db"}, stored("s3://b", "old")}});
  const std::string before = read(path_);
  testing::LockHolder other(util::LockPathFor(path_));
  // Without this check a lock that was never taken would let both calls below succeed for the
  // wrong reason.
  ASSERT_TRUE(other.Holding());

  auto [run, interrupt] = WithCancel(Context::Background());
  interrupt();
  {
    SCOPED_TRACE("save after an interrupt");
    // The run's context is already cancelled, so the save needs one detached from it. The 200 ms
    // limit is then the only thing that ends the wait, and the error is a passed deadline and not
    // a cancellation.
    auto [ctx, cancel] = WithTimeout(WithoutCancel(run), std::chrono::milliseconds(200));
    BackupCache cache;
    cache.Add("s3://b", stored("s3://b", "new"));
    auto st = SaveCacheChanges(
        ctx, osfs_, path_, cache, [](const BackupKey&, const Backup&) -> Result<bool> { return true; }, *io_);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().What();
    EXPECT_EQ(st.error().What().rfind("waiting for the lock " + path_ + ".lock: ", 0), 0u) << st.error().What();
  }
  {
    SCOPED_TRACE("refresh, interrupted while waiting");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The thread owns a copy of the cancel function. The delay gives the refresh time to reach its
    // wait for the lock.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto fresh = UpdateCacheFile(
        ctx, osfs_, path_, "s3://b",
        []() -> Result<std::vector<Backup>> { return std::vector<Backup>{stored("s3://b", "b1")}; }, *io_);
    // Joined before the first assertion, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().Is(ErrCanceled)) << fresh.error().What();
    EXPECT_EQ(fresh.error().What().rfind("failed to create a lock for backup cache file: waiting for the lock ", 0), 0u)
        << fresh.error().What();
  }
  EXPECT_EQ(read(path_), before);
}

TEST_F(BackupCacheFileTest, AFailedWriteOfAnUpdateIsShownInHumanFormatOnly) {
  // A directory where the file should be: it can be neither read nor replaced.
  fs::create_directory(path_);
  auto list = []() -> Result<std::vector<Backup>> { return std::vector<Backup>{stored("s3://b", "b1")}; };
  // JSON goes first because out_ keeps everything written to it; after the human run it could no
  // longer be empty. A stray sentence would also spoil output meant for a parser.
  io_->SetFormat(io::output::Format::JSON);
  ASSERT_TRUE(UpdateCacheFile(Context::Background(), osfs_, path_, "s3://b", list, *io_));
  EXPECT_EQ(out_->Contents(), "");
  io_->SetFormat(io::output::Format::Human);
  auto fresh = UpdateCacheFile(Context::Background(), osfs_, path_, "s3://b", list, *io_);
  // A failed write does not fail the refresh. The caller still gets the fresh listing and is only
  // told that it was not stored.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->List("s3://b").size(), 1u);
  EXPECT_EQ(out_->Contents().rfind("failed to update backup cache file: ", 0), 0u) << out_->Contents();
}

}  // namespace
}  // namespace rigkit::backup
