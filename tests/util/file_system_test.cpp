/*
 * Holds the operating system's file system and the in-memory one to the same expectations, by
 * running each FileSystemTest case twice with a bool that picks the implementation. The fixture
 * gives every case a fresh root, either a mkdtemp directory or /work, and p() hangs relative names
 * on it, so cases share no files. Operations return a result that has to hold a value before it is
 * dereferenced, which is why an ASSERT_TRUE often comes ahead of a use. Symbolic links, the
 * IsOperatingSystem answer and the TMPDIR lookup have plain tests of their own outside the
 * fixture.
 */
#include "util/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "util/mem_file_system.h"

namespace rigkit::util {
namespace {

// The same behaviour from the real and the in-memory file system.
class FileSystemTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      fs_ = std::make_unique<OsFileSystem>();
      // mkdtemp overwrites the six X characters in place, so the template must be a writable
      // array, and root_ takes it only after the call.
      char tmpl[] = "/tmp/rigkit-fs-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
    } else {
      fs_ = std::make_unique<MemFileSystem>();
      root_ = "/work";
      ASSERT_TRUE(fs_->Mkdir(root_, 0755));
    }
  }
  void TearDown() override {
    if (GetParam()) std::filesystem::remove_all(root_);
  }
  std::string p(const std::string& rel) { return root_ + "/" + rel; }

  std::unique_ptr<FileSystem> fs_;
  std::string root_;
};

TEST_P(FileSystemTest, WriteReadStat) {
  ASSERT_TRUE(fs_->WriteFile(p("f"), "hello", 0600));
  EXPECT_EQ(*fs_->ReadFile(p("f")), "hello");
  // The second content is shorter, so a write that did not truncate would read back as "xello" and
  // stat as 5 bytes.
  ASSERT_TRUE(fs_->WriteFile(p("f"), "x", 0644));
  EXPECT_EQ(*fs_->ReadFile(p("f")), "x");
  auto st = fs_->Stat(p("f"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Perm(), 0600u);  // mode is used only on creation
  EXPECT_EQ(st->size, 1);
  EXPECT_EQ(st->name, "f");
  // A path that does not exist is an answer, not a failure: Exists yields a result holding false,
  // so both calls can be dereferenced.
  EXPECT_TRUE(*fs_->Exists(p("f")));
  EXPECT_FALSE(*fs_->Exists(p("missing")));
}

TEST_P(FileSystemTest, ReadsFilesOfEverySizeWhole) {
  // Sizes around the read chunks, which start at the reported size (or
  // 4 KiB) and double.
  for (std::size_t n : {0u, 4095u, 4096u, 4097u, 12288u, 300001u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // 4096 leaves 14 when divided by 26, so a 4 KiB piece that was repeated or misplaced would
    // shift the letters and spoil the comparison.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(fs_->WriteFile(p("sized"), data, 0600));
    auto back = fs_->ReadFile(p("sized"));
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, data);
    ASSERT_TRUE(fs_->Remove(p("sized")));
  }
  if (fs_->IsOperatingSystem()) {
    // Files of /proc report a size of 0 and still have content.
    auto status = fs_->ReadFile("/proc/self/status");
    ASSERT_TRUE(status) << status.error().What();
    // The newline ties the match to a line start, so the PPid: and TracerPid: lines cannot satisfy
    // it.
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
    EXPECT_GT(status->size(), 500u);
  }
}

TEST_P(FileSystemTest, ErrorsNameOpPathAndReason) {
  auto st = fs_->Stat(p("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
  EXPECT_EQ(st.error().What(), "stat " + p("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(fs_->ReadFile(p("missing")).error(), ErrNotExist));
  ASSERT_TRUE(fs_->Mkdir(p("d"), 0700));
  EXPECT_TRUE(Is(fs_->Mkdir(p("d"), 0700).error(), ErrExist));
  EXPECT_TRUE(Is(fs_->OpenFile(p("d"), O_CREAT | O_EXCL | O_WRONLY, 0600).error(), ErrExist));
  // WriteFile does not create parents; only the failure is pinned here, not its reason.
  EXPECT_FALSE(fs_->WriteFile(p("nodir/f"), "x", 0600));
}

TEST_P(FileSystemTest, DirectoriesAndRemoval) {
  ASSERT_TRUE(fs_->MkdirAll(p("a/b/c"), 0750));
  ASSERT_TRUE(fs_->MkdirAll(p("a/b"), 0750));  // existing is fine
  EXPECT_TRUE(fs_->Stat(p("a/b/c"))->IsDir());
  ASSERT_TRUE(fs_->WriteFile(p("a/b/f"), "1", 0600));
  // a-b shares the prefix "a" with the tree removed below. Removal has to match whole components,
  // or this sibling would vanish with it.
  ASSERT_TRUE(fs_->WriteFile(p("a-b"), "1", 0600));
  auto entries = fs_->ReadDir(p("a/b"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "c");
  EXPECT_EQ((*entries)[1].name, "f");
  EXPECT_FALSE(fs_->Remove(p("a")));  // not empty
  EXPECT_FALSE(fs_->MkdirAll(p("a/b/f/g"), 0700));  // a file in the way
  ASSERT_TRUE(fs_->RemoveAll(p("a")));
  EXPECT_FALSE(*fs_->Exists(p("a/b/f")));
  EXPECT_TRUE(*fs_->Exists(p("a-b")));
  EXPECT_TRUE(fs_->RemoveAll(p("never")));
  ASSERT_TRUE(fs_->Remove(p("a-b")));
}

TEST_P(FileSystemTest, RenameReplacesAndMovesTrees) {
  ASSERT_TRUE(fs_->WriteFile(p("new"), "new", 0600));
  ASSERT_TRUE(fs_->WriteFile(p("old"), "old", 0600));
  ASSERT_TRUE(fs_->Rename(p("new"), p("old")));
  EXPECT_EQ(*fs_->ReadFile(p("old")), "new");
  EXPECT_FALSE(*fs_->Exists(p("new")));
  ASSERT_TRUE(fs_->MkdirAll(p("t/u"), 0700));
  ASSERT_TRUE(fs_->WriteFile(p("t/u/f"), "f", 0600));
  ASSERT_TRUE(fs_->Rename(p("t"), p("t2")));
  EXPECT_EQ(*fs_->ReadFile(p("t2/u/f")), "f");
}

TEST_P(FileSystemTest, TempFilesAndChmod) {
  auto f = fs_->CreateTemp(root_, "x.cnf");
  ASSERT_TRUE(f);
  std::string name = (*f)->Name();
  EXPECT_TRUE(name.starts_with(p("x.cnf")));
  ASSERT_TRUE((*f)->Write("abc"));
  ASSERT_TRUE((*f)->Sync());
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(fs_->Stat(name)->Perm(), 0600u);
  ASSERT_TRUE(fs_->Chmod(name, 0640));
  EXPECT_EQ(fs_->Stat(name)->Perm(), 0640u);
  auto d = fs_->MkdirTemp(root_, "dravin-rigkit");
  ASSERT_TRUE(d);
  EXPECT_TRUE(fs_->Stat(*d)->IsDir());
  EXPECT_EQ(fs_->Stat(*d)->Perm(), 0700u);
}

TEST_P(FileSystemTest, SeekAndReadAt) {
  ASSERT_TRUE(fs_->WriteFile(p("f"), "0123456789", 0600));
  auto f = fs_->OpenFile(p("f"), O_RDONLY, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->Seek(0, SEEK_END), 10);
  // Seek returns the resulting absolute offset: 10 - 3 = 7, which leaves "789" for the next read
  // even though it asks for 8 bytes.
  EXPECT_EQ(*(*f)->Seek(-3, SEEK_CUR), 7);
  char buf[8] = {};
  EXPECT_EQ(*(*f)->Read(std::span<char>(buf, 8)), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  // ReadAt leaves the offset where it was.
  EXPECT_EQ(*(*f)->ReadAt(std::span<char>(buf, 4), 2), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  // Two bytes remain from offset 8, so the read is short; from 20, beyond the end, it yields 0 and
  // no error.
  EXPECT_EQ(*(*f)->ReadAt(std::span<char>(buf, 8), 8), 2u);
  EXPECT_EQ(*(*f)->ReadAt(std::span<char>(buf, 8), 20), 0u);
  // The offset is still 10 after the first Read, 7 + 3, so this one meets the end of the file and
  // returns 0.
  EXPECT_EQ(*(*f)->Read(std::span<char>(buf, 8)), 0u);
  EXPECT_EQ(*(*f)->Seek(1, SEEK_SET), 1);
  EXPECT_EQ(*(*f)->Read(std::span<char>(buf, 2)), 2u);
  EXPECT_EQ(std::string(buf, 2), "12");
  EXPECT_FALSE((*f)->Seek(-1, SEEK_SET));
}

TEST_P(FileSystemTest, WalkVisitsInLexicalOrderAndSkips) {
  // Mkdir makes one level, so parents are listed before their children.
  for (const char* d : {"t", "t/b", "t/b/deep", "t/c"}) ASSERT_TRUE(fs_->Mkdir(p(d), 0755));
  for (const char* f : {"t/a", "t/b/x", "t/b/deep/y", "t/c/z", "t/b-side"}) ASSERT_TRUE(fs_->WriteFile(p(f), "", 0644));
  auto walk = [&](const std::string& skip) {
    std::vector<std::string> seen;
    auto s = fs_->Walk(p("t"), [&](const std::string& path, const FileInfo* info, const Error* err) -> Status {
      EXPECT_EQ(err, nullptr);
      EXPECT_NE(info, nullptr);
      // Drops the root and its slash: with /work, "/work/t/b" loses 6 characters and becomes
      // "t/b".
      std::string rel = path.substr(root_.size() + 1);
      // Recorded before the skip is decided, so a skipped directory still shows up in the list
      // itself.
      seen.push_back(rel);
      if (rel == skip) return Fail(ErrSkipDir);
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().What();
    return seen;
  };
  // Siblings are ordered by name, and each directory is finished before its next sibling. Sorting
  // whole paths would differ: '-' comes before '/', which would put t/b-side ahead of t/b/deep.
  // The empty skip equals no visited path, so nothing is passed over.
  EXPECT_EQ(walk(""), (std::vector<std::string>{"t", "t/a", "t/b", "t/b/deep", "t/b/deep/y", "t/b/x", "t/b-side",
                                                "t/c", "t/c/z"}));
  EXPECT_EQ(walk("t/b"), (std::vector<std::string>{"t", "t/a", "t/b", "t/b-side", "t/c", "t/c/z"}));
  // A file returning ErrSkipDir passes over the rest of its directory.
  EXPECT_EQ(walk("t/b/deep/y"), (std::vector<std::string>{"t", "t/a", "t/b", "t/b/deep", "t/b/deep/y", "t/b/x",
                                                          "t/b-side", "t/c", "t/c/z"}));

  // A missing root reaches the function with its failure; the function's
  // error ends the walk.
  int calls = 0;
  auto s = fs_->Walk(p("missing"), [&](const std::string&, const FileInfo* info, const Error* err) -> Status {
    ++calls;
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err != nullptr && Is(*err, ErrNotExist));
    return Fail(*err);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(!s && Is(s.error(), ErrNotExist));
}

TEST_P(FileSystemTest, GlobMatchesComponents) {
  for (const char* d : {"g", "g/n1", "g/n2", "g/other"}) ASSERT_TRUE(fs_->Mkdir(p(d), 0755));
  for (const char* f : {"g/n1/trace.log", "g/n2/trace.log", "g/n2/trace.log.1", "g/other/trace.log", "g/n1.txt"}) {
    ASSERT_TRUE(fs_->WriteFile(p(f), "", 0644));
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"g/n*/trace.log", {"g/n1/trace.log", "g/n2/trace.log"}},
      {"g/n?", {"g/n1", "g/n2"}},
      {"g/*/trace.log*", {"g/n1/trace.log", "g/n2/trace.log", "g/n2/trace.log.1", "g/other/trace.log"}},
      {"g/n1.txt", {"g/n1.txt"}},
      {"g/none/*", {}},
      {"g/missing.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = fs_->Glob(p(c.pattern));
    // No match is a success with an empty list; a malformed pattern, such as the unclosed bracket
    // below, is an error.
    ASSERT_TRUE(got) << got.error().What();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(p(w));
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(fs_->Glob(p("g/[")));
}

INSTANTIATE_TEST_SUITE_P(Both, FileSystemTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Os" : "Mem"; });

TEST(LstatTest, DoesNotFollowSymbolicLinks) {
  char tmpl[] = "/tmp/rigkit-lstat-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  OsFileSystem fs;
  ASSERT_TRUE(fs.Mkdir(root + "/dir", 0755));
  std::filesystem::create_directory_symlink(root + "/dir", root + "/link");
  EXPECT_TRUE(fs.Stat(root + "/link")->IsDir());
  EXPECT_TRUE(S_ISLNK(fs.Lstat(root + "/link")->mode));
  // A link to a directory is reported, never entered.
  ASSERT_TRUE(fs.WriteFile(root + "/dir/f", "", 0644));
  std::vector<std::string> seen;
  ASSERT_TRUE(fs.Walk(root + "/link", [&](const std::string& path, const FileInfo*, const Error*) -> Status {
    seen.push_back(path);
    return Ok();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{root + "/link"});
  std::filesystem::remove_all(root);
}

TEST(FileSystemKindTest, OnlyTheOsOneSaysSo) {
  EXPECT_TRUE(OsFileSystem().IsOperatingSystem());
  EXPECT_FALSE(MemFileSystem().IsOperatingSystem());
}

TEST(TempDirTest, HonoursTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because later setenv calls may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TempDir(), "/var/tmp");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  // The environment belongs to the whole process, so the earlier state is put back, keeping an
  // unset variable apart from an empty one.
  if (saved) {
    setenv("TMPDIR", keep.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace rigkit::util
