/*
 * Checks that a directory tree can be snapshotted, altered and put back. Before each test the
 * fixture builds the same small tree in a scratch directory; the test takes a snapshot, changes
 * the tree, calls Restore and then reads the disk directly. One test compares contents, kinds,
 * modes and ownership, the other compares identity, through a descriptor and an inode number kept
 * across Restore.
 */
#include "support/dir_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace rigkit::testing {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Uses lstat, so a symlink is not followed, and masks off the file type: 040700 for a directory
// becomes 0700.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DirSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.Dir() + "/lab";
    fs::create_directories(root_ + "/home/config");
    fs::create_directories(root_ + "/view/opt");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test takes its snapshot.
    std::ofstream(root_ + "/home/config/hosts.hcl") << "hosts = []\n";
    std::ofstream(root_ + "/sshd.log") << "started\n";
    ::chmod((root_ + "/home").c_str(), 0700);
    fs::create_symlink("config/hosts.hcl", root_ + "/home/current");
  }
  ScratchDir scratch_;
  std::string root_;
};

// What a test leaves behind of each kind is gone after Restore, and what it
// took away or changed is back.
TEST_F(DirSnapshotTest, PutsTheTreeBackAsItWas) {
  auto snap = DirSnapshot::Take(root_);
  ASSERT_TRUE(snap) << snap.error().What();

  std::ofstream(root_ + "/home/config/hosts.hcl", std::ios::trunc) << "hosts = [\"a\"]\n";
  std::ofstream(root_ + "/home/config/extra.hcl") << "x\n";
  fs::create_directories(root_ + "/view/opt/dravin/bin");
  std::ofstream(root_ + "/view/opt/dravin/bin/tool") << "#!/bin/sh\n";
  fs::remove(root_ + "/home/current");
  fs::create_symlink("elsewhere", root_ + "/home/current");
  ::chmod((root_ + "/home").c_str(), 0755);
  // Removes the directory from SetUp together with the files added above, so Restore has to create
  // it again, empty.
  fs::remove_all(root_ + "/view/opt");
  fs::create_directories(root_ + "/cache");
  ::chown((root_ + "/sshd.log").c_str(), 1, 1);

  auto restored = snap->Restore();
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_EQ(Read(root_ + "/home/config/hosts.hcl"), "hosts = []\n");
  EXPECT_FALSE(fs::exists(root_ + "/home/config/extra.hcl"));
  EXPECT_TRUE(fs::is_directory(root_ + "/view/opt"));
  EXPECT_TRUE(fs::is_empty(root_ + "/view/opt"));
  EXPECT_FALSE(fs::exists(root_ + "/cache"));
  // Compares the link's stored text, so the relative target must come back unchanged.
  EXPECT_EQ(fs::read_symlink(root_ + "/home/current"), "config/hosts.hcl");
  EXPECT_EQ(ModeOf(root_ + "/home"), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/sshd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
}

// A file a process keeps open for appending (an sshd's log) and a directory
// bound elsewhere stay the same file and directory: what is written after
// Restore lands in the restored tree.
TEST_F(DirSnapshotTest, KeepsWhatWasThereInPlace) {
  auto snap = DirSnapshot::Take(root_);
  ASSERT_TRUE(snap) << snap.error().What();
  // With O_APPEND each write goes to the file's current end. After Restore cuts the log from 17
  // bytes back to 8, the next write starts at 8 and leaves no gap.
  int log = ::open((root_ + "/sshd.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  struct stat before {};
  ASSERT_EQ(::stat((root_ + "/view/opt").c_str(), &before), 0);
  ASSERT_EQ(::write(log, "test one\n", 9), 9);

  auto restored = snap->Restore();
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_EQ(Read(root_ + "/sshd.log"), "started\n");
  ASSERT_EQ(::write(log, "test two\n", 9), 9);
  ::close(log);
  EXPECT_EQ(Read(root_ + "/sshd.log"), "started\ntest two\n");
  struct stat after {};
  ASSERT_EQ(::stat((root_ + "/view/opt").c_str(), &after), 0);
  // An equal inode number shows the directory was kept, not removed and made again.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace rigkit::testing
