/*
 * Checks two kinds of lock on a file, mostly through the eyes of a second process. FileLock is
 * taken for reading or writing and shows up as an fcntl record lock, so a forked child asks the
 * kernel what stands in its way. LockExclusive gives a holder whose lock also shuts out others in
 * the same process, and is probed with flock. Both give up waiting when their context ends, and
 * the fixture gives each test a directory of its own.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/lock_holder.h"

namespace rigkit::util {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/rigkit-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = LockPathFor(dir_ + "/backup-cache.hcl");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What another process sees: the type of a conflicting lock on `at` (the
  // lock file when empty), or F_UNLCK.
  short conflictSeenByChild(short wanted, std::string at = {}) {
    if (at.empty()) at = path_;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Record locks belong to a process, so asking from the holder itself would show no conflict.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(at.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = wanted;
      fl.l_whence = SEEK_SET;
      // -1 means that the child could not open or query the file, and the parent's -2 that no
      // answer came. Neither is a lock type, so a failed probe cannot match an expected result.
      short seen = -1;
      // F_GETLK takes no lock: it replaces l_type with the type of the lock in the way, or with
      // F_UNLCK if there is none.
      if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0) seen = fl.l_type;
      (void)!write(fds[1], &seen, sizeof seen);
      // _exit leaves out the exit handlers and buffered output that the child copied from the test
      // process.
      _exit(0);
    }
    // With its own write end closed, the parent's read ends even if the child dies without
    // answering.
    close(fds[1]);
    short seen = -2;
    EXPECT_EQ(read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return seen;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(FileLockTest, FileBesideTheGuardedFileOwnerOnlyAndKept) {
  EXPECT_EQ(path_, dir_ + "/backup-cache.hcl.lock");
  FileLock lock(path_);
  ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  EXPECT_TRUE(lock.Held());
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock.Release();
  EXPECT_FALSE(lock.Held());
  lock.Release();  // not held: nothing
  // The file outlives the lock. If it were removed, a waiter could lock the deleted file while a
  // newcomer locks a new one at the same path.
  EXPECT_EQ(stat(path_.c_str(), &st), 0);
}

TEST_F(FileLockTest, ExclusiveLockExcludesOtherProcessesUntilReleased) {
  FileLock lock(path_);
  ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  // The child asks for a shared lock and is told of the exclusive one that blocks it.
  EXPECT_EQ(conflictSeenByChild(F_RDLCK), F_WRLCK);
  lock.Release();
  EXPECT_EQ(conflictSeenByChild(F_WRLCK), F_UNLCK);
}

TEST_F(FileLockTest, SharedLocksProceedTogether) {
  FileLock lock(path_);
  ASSERT_TRUE(lock.AcquireRead(Context::Background()));
  EXPECT_EQ(conflictSeenByChild(F_RDLCK), F_UNLCK);
  // A second reader finds nothing in its way, while a writer is stopped by the shared lock.
  EXPECT_EQ(conflictSeenByChild(F_WRLCK), F_RDLCK);
}

TEST_F(FileLockTest, WaitingProcessGetsTheLockAfterRelease) {
  FileLock lock(path_);
  ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The lock is already held at the fork, and a child does not inherit record locks, so it has to
  // obtain its own.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);  // wait until the parent is about to release
    FileLock other(path_);
    _exit(other.AcquireWrite(Context::Background()) ? 0 : 1);
  }
  close(fds[0]);
  (void)!write(fds[1], "x", 1);
  close(fds[1]);
  // The child may ask before or after this release; either way it must end up with the lock.
  lock.Release();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileLockTest, DestructorReleasesOnEveryWayOut) {
  {
    FileLock lock(path_);
    ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  }
  // No Release was called, so only the destructor can have freed the lock.
  EXPECT_EQ(conflictSeenByChild(F_WRLCK), F_UNLCK);
}

TEST_F(FileLockTest, FailureLeavesTheLockNotHeld) {
  // The missing directories are not created, so opening the lock file fails.
  FileLock lock(dir_ + "/missing/dir/x.lock");
  auto s = lock.AcquireWrite(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_FALSE(lock.Held());
  EXPECT_NE(s.error().What().find("no such file or directory"), std::string::npos);
}

// A link or a special file planted at the lock path (a shared directory)
// is refused: neither what a link points to is opened, locked or made, nor
// does opening a FIFO wait for a writer.
TEST_F(FileLockTest, ALinkOrASpecialFileAtTheLockPathIsRefused) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "someone's file\n";
  // Sets the mode whatever the umask, so that the check at the end can tell whether the lock code
  // changed it.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::filesystem::create_directory(dir_ + "/a-dir");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* want;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { std::filesystem::create_symlink(victim, p); },
       "it is a symbolic link"},
      {"link to a missing file", [&](const std::string& p) { std::filesystem::create_symlink(dir_ + "/made", p); },
       "it is a symbolic link"},
      {"link to a directory", [&](const std::string& p) { std::filesystem::create_symlink(dir_ + "/a-dir", p); },
       "it is a symbolic link"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the row's index, which gives each row its own
    // path: the third uses cache-2.lock.
    const std::string at = dir_ + "/cache-" + std::to_string(&c - cases) + ".lock";
    c.plant(at);
    FileLock lock(at);
    // This context never ends, so an open that waited for a FIFO's writer would hang the test
    // instead of failing it.
    auto st = lock.AcquireWrite(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(at + ": " + c.want), std::string::npos) << st.error().What();
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(conflictSeenByChild(F_WRLCK, victim), F_UNLCK) << "the link's target was locked";
  }
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "someone's file\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The second row's link points here; creating the lock file through that link would have made
  // this file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/made")) << "a lock file was made through a link";
}

// Another process holds the lock; a wait for it ends when the waiter's
// context ends, with the context's error, and leaves the lock not held.
TEST_F(FileLockTest, AWaitForALockAnotherProcessHoldsEndsWithItsContext) {
  testing::LockHolder other(path_);
  ASSERT_TRUE(other.Holding());

  struct Case {
    const char* name;
    bool exclusive;
    bool cancel;
  };
  const Case cases[] = {
      {"exclusive, deadline", true, false},
      {"exclusive, cancelled", true, true},
      {"shared, deadline", false, false},
      {"shared, cancelled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a cancel row the context has no deadline, so only the thread below can end the wait.
    auto [ctx, cancel] = c.cancel ? WithCancel(Context::Background())
                                  : WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
    }
    FileLock lock(path_);
    auto st = c.exclusive ? lock.AcquireWrite(ctx) : lock.AcquireRead(ctx);
    // Joined before the first ASSERT, which may leave the test: destroying a joinable thread ends
    // the process.
    if (canceller.joinable()) canceller.join();
    // st is already set, so this cannot change the outcome; it ends the context in the deadline
    // rows as well.
    cancel();
    ASSERT_FALSE(st) << "took a lock another process holds";
    EXPECT_TRUE(st.error().Is(c.cancel ? ErrCanceled : ErrDeadlineExceeded)) << st.error().What();
    // rfind with position 0 can match only at the start, so this checks for a prefix.
    EXPECT_EQ(st.error().What().rfind("waiting for the lock " + path_ + ": ", 0), 0u) << st.error().What();
    EXPECT_FALSE(lock.Held());
  }
}

// The exclusive lock of a lock file excludes another holder in the same
// process as well as in others; a wait for it ends with its context, and
// the lock is free once the holder drops it.
TEST_F(FileLockTest, ExclusiveHoldExcludesEveryOtherHolderUntilDropped) {
  auto first = LockExclusive(Context::Background(), path_, 0600);
  ASSERT_TRUE(first) << first.error().What();
  struct stat st {};
  // lstat looks at the path itself, without following a link.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    auto [shortly, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    // A flock belongs to the opened file and not to the process, which is why a second open in the
    // same process has to wait.
    auto second = LockExclusive(shortly, path_, 0600);
    ASSERT_FALSE(second) << "two holders at once in one process";
    EXPECT_TRUE(second.error().Is(ErrDeadlineExceeded)) << second.error().What();
    cancel();
  }
  // Another process, as the `flock` tool would try it.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path_.c_str(), O_RDONLY);
    // LOCK_NB makes the attempt fail at once instead of waiting. The child exits with 0 only if it
    // was refused because the lock is held, not for another error such as a failed open.
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";
  // Destroys the holder inside the result, and that alone must free the lock for the next call,
  // which would otherwise wait without end.
  first->reset();
  auto again = LockExclusive(Context::Background(), path_, 0600);
  EXPECT_TRUE(again) << again.error().What();
}

}  // namespace
}  // namespace rigkit::util
