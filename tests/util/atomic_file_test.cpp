#include "util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::util {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  ASSERT_EQ(own.size(), std::string(".dc1.0123456789abcdef.tmp").size()) << own;
  EXPECT_EQ(own.rfind(".dc1.", 0), 0u) << own;
  EXPECT_NE(BaseName(*TempPathBeside(path)), own) << "two temporary names alike";

  struct Case {
    std::string name;
    bool cleared;
  };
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
  fs::create_symlink(dir_ + "/dc10", dir_ + "/" + linkForm);
  put(strangerForm, "another user's");
  if (geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ + "/" + strangerForm).c_str(), 54321, 54321), 0);
  }

  ASSERT_TRUE(RemoveStaleTemps(os_, path));
  const std::set<std::string> left = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.contains(c.name), !c.cleared);
    if (!c.cleared) {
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
  put("dc10", "other registry");
  const std::string path = dir_ + "/dc1";
  ASSERT_TRUE(AtomicWriteFile(os_, path, "new", 0640));
  EXPECT_EQ(names(), (std::set<std::string>{"dc1", "dc10"}));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(slurp(dir_ + "/dc10"), "other registry");
}

}  // namespace
}  // namespace rigkit::util
