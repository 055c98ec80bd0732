/*
 * Checks atomic file writing on a real directory: which leftover names are cleared, what a write
 * leaves behind, and which file gets the mode and owner when the temporary name is redirected in
 * mid-write. The fixture gives each test a fresh directory, and results are read back with plain
 * streams and stat, apart from the file system object handed to the writer. The last test wraps
 * that object to swap directory entries at a fixed moment. Checks that involve another user's
 * files need root.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/file_system.h"
#include "util/path.h"
#include "util/user_info.h"

namespace rigkit::util {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as empty, so comparing with non-empty text also proves that
  // the file is there.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    // The iterator leaves out "." and ".." but lists other hidden names, so a forgotten temporary
    // file shows up.
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }

  std::string dir_;
  OsFileSystem os_;
};

// The temporary names are hidden names of one exact form; only files of
// that form, of this user, are cleared as leftovers.
TEST_F(AtomicFileTest, OnlyLeftoversOfTheTemporaryFormAreCleared) {
  const std::string path = dir_ + "/dc1";
  auto made = TempPathBeside(path);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(DirName(*made), dir_);
  const std::string own = BaseName(*made);
  // The form is ".dc1." (5), 16 hex digits and ".tmp" (4), 25 characters in all.
  ASSERT_EQ(own.size(), std::string(".dc1.0123456789abcdef.tmp").size()) << own;
  EXPECT_EQ(own.rfind(".dc1.", 0), 0u) << own;
  EXPECT_NE(BaseName(*TempPathBeside(path)), own) << "two temporary names alike";

  struct Case {
    std::string name;
    bool cleared;
  };
  // The refused names close to the form each miss it by a detail: capital digits, 15 or 17 digits,
  // a "g", a longer ending, another base name, or no leading dot.
  const Case cases[] = {
      {own, true},
      {".dc1.0123456789abcdef.tmp", true},
      {"dc1", false},
      {"dc10", false},
      {"dc1123456789", false},
      {"dc1000000001", false},
      {"dc1.bak", false},
      {"dc1.lock", false},
      {".dc1.tmp", false},
      {".dc1.0123456789ABCDEF.tmp", false},
      {".dc1.0123456789abcde.tmp", false},
      {".dc1.0123456789abcdef0.tmp", false},
      {".dc1.0123456789abcdeg.tmp", false},
      {".dc1.0123456789abcdef.tmp2", false},
      {".dc10.0123456789abcdef.tmp", false},
      {"dc1.0123456789abcdef.tmp", false},
      {"x.dc1.0123456789abcdef.tmp", false},
  };
  for (const Case& c : cases) put(c.name, "bytes of " + c.name);
  // Of the right form but no regular file, or another user's: kept.
  const std::string dirForm = ".dc1.00000000000000aa.tmp";
  const std::string linkForm = ".dc1.00000000000000bb.tmp";
  const std::string strangerForm = ".dc1.00000000000000cc.tmp";
  ASSERT_TRUE(fs::create_directory(dir_ + "/" + dirForm));
  // The link points at dc10, whose bytes are compared after the clearing to show that the link was
  // not followed.
  fs::create_symlink(dir_ + "/dc10", dir_ + "/" + linkForm);
  put(strangerForm, "another user's");
  // Only root can give a file away. For other users this file stays their own and has the right
  // form, so its survival is checked under the same condition below.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ + "/" + strangerForm).c_str(), 54321, 54321), 0);
  }

  ASSERT_TRUE(RemoveStaleTemps(os_, path));
  const std::set<std::string> left = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.contains(c.name), !c.cleared);
    if (!c.cleared) {
      // Each file holds its own name, so a kept entry with another file's contents would be
      // noticed.
      EXPECT_EQ(slurp(dir_ + "/" + c.name), "bytes of " + c.name);
    }
  }
  EXPECT_TRUE(left.contains(dirForm));
  EXPECT_TRUE(left.contains(linkForm));
  EXPECT_EQ(slurp(dir_ + "/dc10"), "bytes of dc10");
  if (geteuid() == 0) {
    EXPECT_TRUE(left.contains(strangerForm));
  }
}

// What a write leaves in its directory: the file, nothing beside it.
TEST_F(AtomicFileTest, AWriteLeavesOnlyItsFile) {
  // "dc10" begins with "dc1", so a clean-up that matched by prefix alone would take this file too.
  put("dc10", "other registry");
  const std::string path = dir_ + "/dc1";
  ASSERT_TRUE(AtomicWriteFile(os_, path, "new", 0640));
  // Comparing the whole set catches a leftover under whatever name it has.
  EXPECT_EQ(names(), (std::set<std::string>{"dc1", "dc10"}));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(slurp(dir_ + "/dc10"), "other registry");
}

// The operating system's files, where another user swaps a link in at the
// name of the first file made exclusively, right after it is made: what a
// user who may rename entries of a shared directory can do between the
// writer's steps. The file the writer opened stays at "<name>.moved".
class SwappingFs final : public FileSystem {
 public:
  explicit SwappingFs(std::string target) : target_(std::move(target)) {}
  std::string moved;

  bool IsOperatingSystem() const override { return true; }
  Result<FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return os_.Lstat(p); }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    auto f = os_.OpenFile(p, flags, perm);
    // Only a successful exclusive creation triggers the swap, and a filled `moved` keeps it from
    // happening twice.
    if (f && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 && moved.empty()) {
      moved = p + ".moved";
      // The open descriptor follows the renamed file, while the old name now leads to the target.
      // From here on, a change made by descriptor and one made by path reach different files.
      if (::rename(p.c_str(), moved.c_str()) != 0 || ::symlink(target_.c_str(), p.c_str()) != 0) {
        ADD_FAILURE() << "could not swap a link in at " << p;
      }
    }
    return f;
  }
  Status Mkdir(const std::string& p, mode_t m) override { return os_.Mkdir(p, m); }
  Status MkdirAll(const std::string& p, mode_t m) override { return os_.MkdirAll(p, m); }
  Status Remove(const std::string& p) override { return os_.Remove(p); }
  Status RemoveAll(const std::string& p) override { return os_.RemoveAll(p); }
  Status Rename(const std::string& a, const std::string& b) override { return os_.Rename(a, b); }
  Status Chmod(const std::string& p, mode_t m) override { return os_.Chmod(p, m); }
  Status Chown(const std::string& p, uint32_t u, uint32_t g) override { return os_.Chown(p, u, g); }
  Result<std::vector<FileInfo>> ReadDir(const std::string& p) override { return os_.ReadDir(p); }

 private:
  std::string target_;
  OsFileSystem os_;
};

// Mode and owner go to the file the writer made, never to what a link
// swapped in at its name points to.
TEST_F(AtomicFileTest, ALinkSwappedInAtTheTemporaryNameChangesNothingElse) {
  const UserInfo self = GetCurrentUserInfo();
  const UserInfo stranger{54321, 54322};
  struct Case {
    const char* name;
    mode_t mode;
    const UserInfo* owner;
  };
  const Case cases[] = {
      {"mode only", 0640, nullptr},
      {"another mode, own user", 0644, &self},
      {"mode and another owner", 0640, &stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner == &stranger && geteuid() != 0) {
      ADD_FAILURE() << "handing a file to another user needs root; run the tests as root";
      continue;
    }
    // `c` refers into the array, so the subtraction gives its index: the first case uses victim-0
    // and state-0, and no case meets files of an earlier one.
    const std::string victim = dir_ + "/victim-" + std::to_string(&c - cases);
    put(BaseName(victim), "root's own file\n");
    // 0400 differs from both modes the cases ask for, so a mode applied through the link would
    // show.
    ASSERT_EQ(::chmod(victim.c_str(), 0400), 0);
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    SwappingFs fs(victim);
    const std::string path = dir_ + "/state-" + std::to_string(&c - cases);
    ASSERT_TRUE(AtomicWriteFile(fs, path, "new contents", c.mode, c.owner));
    // With no swap made, the checks on the victim would pass without proving anything.
    ASSERT_FALSE(fs.moved.empty());

    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(after.st_mode & 07777, 0400u) << "the link's target was given the mode";
    EXPECT_EQ(after.st_uid, before.st_uid) << "the link's target was handed over";
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(slurp(victim), "root's own file\n");

    struct stat made {};
    // The file the writer opened must have the exact mode, which creation alone does not ensure: a
    // umask of 077 would turn 0640 into 0600.
    ASSERT_EQ(::stat(fs.moved.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, c.mode);
    // Without a requested owner the file stays with the effective user who created it.
    EXPECT_EQ(made.st_uid, c.owner != nullptr ? c.owner->UID : geteuid());
    EXPECT_EQ(slurp(fs.moved), "new contents");
  }
}

}  // namespace
}  // namespace rigkit::util
