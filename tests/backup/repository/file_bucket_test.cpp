#include "backup/repository/file_bucket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "backup/repository/backend.h"
#include "support/bucket_suite.h"

namespace rigkit::backup::repository {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string and not a literal.
    std::string t = (fs::temp_directory_path() / "rigkit-filebucket-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a filesystem error instead of throwing, and an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Directories are listed too, with a final slash, so an empty result also means that no directory
// was left behind. The sort is needed because the iterator's order is unspecified.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileBucketTest, SharedBodyThroughTheBackend) {
  TempDir repo;
  CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "file://" + repo.path, cio.io);
  ASSERT_TRUE(backend) << backend.error().What();
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_TRUE(b) << b.error().What();
  ExerciseBucket(**b, 2500);
  // Only the objects themselves are on disk.
  auto files = filesUnder(repo.path);
  // Four entries besides the keys make 4 + 2500 = 2504, so a temporary file or an extra directory
  // left behind would break the count.
  EXPECT_EQ(files.size(), 2504u);  // a/, a/empty, many/, the 2,500 keys, top
  EXPECT_EQ(files.front(), "a/");
}

TEST(FileBucketTest, KeysStayInsideTheDirectory) {
  TempDir repo;
  auto b = OpenFileBucket(repo.path);
  ASSERT_TRUE(b);
  auto ctx = Context::Background();
  // A key is refused for its form, not only for where it leads: "a/.." would resolve to the root
  // itself and "a//b" would stay inside it.
  for (std::string key : {"../x", "a/../../x", "/etc/passwd", "a//b", "", "a/..", ".."}) {
    auto w = (*b)->WriteAll(ctx, key, "x", {});
    ASSERT_FALSE(w) << key;
    // A not-found error would make a bad key look like an object that is merely absent.
    EXPECT_FALSE(IsNotFound(w.error())) << key;
    auto d = (*b)->Delete(ctx, key);
    ASSERT_FALSE(d) << key;
    EXPECT_FALSE(IsNotFound(d.error())) << key;
    EXPECT_FALSE((*b)->NewReader(ctx, key, {})) << key;
    // This tests the result, not the answer in it: Exists must fail here, whereas an absent object
    // would give a successful false.
    EXPECT_FALSE((*b)->Exists(ctx, key)) << key;
  }
  EXPECT_TRUE(filesUnder(repo.path).empty());
}

TEST(FileBucketTest, DirectoriesAsKeys) {
  TempDir repo;
  auto b = OpenFileBucket(repo.path);
  ASSERT_TRUE(b);
  auto ctx = Context::Background();
  ASSERT_TRUE((*b)->WriteAll(ctx, ".well-known/marker", "", {}));
  ASSERT_TRUE(fs::is_directory(repo.path + "/.well-known"));
  // A directory is no object, and one that still holds objects stays.
  EXPECT_FALSE(*(*b)->Exists(ctx, ".well-known"));
  auto full = (*b)->Delete(ctx, ".well-known");
  ASSERT_FALSE(full);
  EXPECT_FALSE(IsNotFound(full.error()));
  // Deleting the last object keeps its directory, which is why .well-known/ still shows up in the
  // listing below.
  ASSERT_TRUE((*b)->Delete(ctx, ".well-known/marker"));
  // An empty directory still lists as a common prefix, and is deleted by
  // its key with or without the final slash.
  fs::create_directory(repo.path + "/d");
  EXPECT_EQ(ListAll(**b, {"", "/"}), (std::vector<ListEntry>{{".well-known/", true}, {"d/", true}}));
  EXPECT_TRUE((*b)->Delete(ctx, ".well-known"));
  EXPECT_TRUE((*b)->Delete(ctx, "d/"));
  EXPECT_TRUE(filesUnder(repo.path).empty());
}

// Every entry below `dir` with what it is: a file's contents, a link's
// target, or "dir".
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The link test has to come first: is_directory follows links, so a link to a directory would
    // otherwise be recorded as "dir".
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      std::ifstream f(e.path());
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

// Missing parents are created first because ofstream makes none. The temporary stream closes at
// the end of its statement, so the text is on disk when the function returns.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Looks at the detail attached to the error, not at its text; an error without such a detail
// yields a null pointer and counts as no link refusal.
bool refusedAsLink(const Error& err) {
  const auto* d = err.As<BucketErrorDetail>();
  return d != nullptr && d->kind == BucketErrorKind::SymbolicLink;
}

TEST(FileBucketTest, NoLinkBelowTheRootIsFollowed) {
  TempDir scratch;
  const std::string repo = scratch.path + "/repo", outside = scratch.path + "/outside";
  put(outside + "/BACKUP_COMPLETE", "outside complete");
  put(outside + "/victim.backup", "outside victim");
  put(outside + "/d/victim_0.backup", "outside column");
  put(repo + "/real/kept.backup", "kept");
  put(repo + "/inner/obj", "inner object");
  // A relative target is resolved from the directory holding the link: one ".." leads from repo to
  // scratch, while a link in repo/real needs two.
  fs::create_directory_symlink("../outside", repo + "/evil");
  fs::create_directory_symlink("../../outside", repo + "/real/mid");
  fs::create_symlink("../../outside/victim.backup", repo + "/real/file");
  // This link stays inside the repository, so its refusal shows that the rule is about links and
  // not about where they lead.
  fs::create_directory_symlink("inner", repo + "/alias");
  // Both snapshots must be taken after the last fixture and before the first call, since the end
  // of the test compares against them.
  const auto outsideBefore = treeOf(outside);
  const auto repoBefore = treeOf(repo);

  auto b = OpenFileBucket(repo);
  ASSERT_TRUE(b) << b.error().What();
  auto ctx = Context::Background();
  struct Case {
    std::string label, key;
  } cases[] = {
      {"a link as the backup directory", "evil/BACKUP_COMPLETE"},
      {"a link as the backup directory itself", "evil"},
      {"a link in the middle of a key", "real/mid/d/victim_0.backup"},
      {"a link as the last component", "real/file"},
      {"a link to a directory inside the repository", "alias/obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The message names the whole key, not the component that is the link: for
    // real/mid/d/victim_0.backup the link is real/mid.
    const std::string text = "refusing to follow a symbolic link in " + c.key;
    auto d = (*b)->Delete(ctx, c.key);
    ASSERT_FALSE(d);
    EXPECT_FALSE(IsNotFound(d.error()));
    EXPECT_TRUE(refusedAsLink(d.error()));
    EXPECT_EQ(d.error().What(), text);
    auto e = (*b)->Exists(ctx, c.key);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().What(), text);
    auto r = (*b)->NewReader(ctx, c.key, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsNotFound(r.error()));
    EXPECT_EQ(r.error().What(), text);
    auto w = (*b)->WriteAll(ctx, c.key, "written", {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().What(), text);
    auto w2 = (*b)->WriteAll(ctx, c.key + "/new", "written", {});
    ASSERT_FALSE(w2);
    EXPECT_FALSE(IsNotFound(w2.error()));
  }
  // A linked entry is no object and no common prefix.
  EXPECT_EQ(ListAll(**b, {"", ""}), (std::vector<ListEntry>{{"inner/obj", false}, {"real/kept.backup", false}}));
  EXPECT_EQ(ListAll(**b, {"", "/"}), (std::vector<ListEntry>{{"inner/", true}, {"real/", true}}));
  EXPECT_EQ(ListAll(**b, {"real/", "/"}), (std::vector<ListEntry>{{"real/kept.backup", false}}));
  // "evil" matches only as the start of a name, and the link is left out, so the listing is empty;
  // "evil/" below would have to enter the link and is an error.
  EXPECT_EQ(ListAll(**b, {"evil", ""}), std::vector<ListEntry>{});
  auto through = (*b)->List(ctx, {"evil/", ""});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().What(), "refusing to follow a symbolic link in evil/");

  EXPECT_EQ(treeOf(outside), outsideBefore);
  EXPECT_EQ(treeOf(repo), repoBefore);
}

TEST(FileBucketTest, TheRootMayBeALink) {
  TempDir scratch;
  put(scratch.path + "/real/a/obj", "object");
  fs::create_directory_symlink("real", scratch.path + "/repo");
  auto b = OpenFileBucket(scratch.path + "/repo");
  ASSERT_TRUE(b) << b.error().What();
  auto ctx = Context::Background();
  EXPECT_EQ(ListAll(**b, {"", ""}), (std::vector<ListEntry>{{"a/obj", false}}));
  EXPECT_EQ(*(*b)->ReadAll(ctx, "a/obj"), "object");
  ASSERT_TRUE((*b)->WriteAll(ctx, "a/obj", "again", {}));
  EXPECT_EQ(*(*b)->ReadAll(ctx, "a/obj"), "again");
  // A leftover under an old temporary name is no reason to write through it.
  fs::create_symlink(scratch.path + "/victim", scratch.path + "/real/a/obj2.tmp-write");
  ASSERT_TRUE((*b)->WriteAll(ctx, "a/obj2", "new", {}));
  // The link dangles, so a write that went through it would have created victim.
  EXPECT_FALSE(fs::exists(scratch.path + "/victim"));
  ASSERT_TRUE((*b)->Delete(ctx, "a/obj"));
  EXPECT_FALSE(fs::exists(scratch.path + "/real/a/obj"));
}

TEST(FileBucketTest, OpeningNeedsADirectory) {
  TempDir repo;
  CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "file://" + repo.path + "/missing", cio.io);
  // Creating the backend does not look at the directory; the missing path is only noticed when the
  // bucket is opened.
  ASSERT_TRUE(backend);
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "failed to open a bucket by the path \"" + repo.path +
                                  "/missing\": stat " + repo.path + "/missing: No such file or directory");
}

}  // namespace
}  // namespace rigkit::backup::repository
