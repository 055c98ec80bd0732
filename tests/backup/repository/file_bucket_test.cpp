#include "backup/repository/file_bucket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backup/repository/backend.h"
#include "support/bucket_suite.h"

namespace rigkit::backup::repository {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "rigkit-filebucket-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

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
  EXPECT_EQ(files.size(), 2504u);  // a/, a/empty, many/, the 2,500 keys, top
  EXPECT_EQ(files.front(), "a/");
}

TEST(FileBucketTest, KeysStayInsideTheDirectory) {
  TempDir repo;
  auto b = OpenFileBucket(repo.path);
  ASSERT_TRUE(b);
  auto ctx = Context::Background();
  for (std::string key : {"../x", "a/../../x", "/etc/passwd", "a//b", "", "a/..", ".."}) {
    auto w = (*b)->WriteAll(ctx, key, "x", {});
    ASSERT_FALSE(w) << key;
    EXPECT_FALSE(IsNotFound(w.error())) << key;
    auto d = (*b)->Delete(ctx, key);
    ASSERT_FALSE(d) << key;
    EXPECT_FALSE(IsNotFound(d.error())) << key;
    EXPECT_FALSE((*b)->NewReader(ctx, key, {})) << key;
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
  ASSERT_TRUE((*b)->Delete(ctx, ".well-known/marker"));
  // An empty directory still lists as a common prefix, and is deleted by
  // its key with or without the final slash.
  fs::create_directory(repo.path + "/d");
  EXPECT_EQ(ListAll(**b, {"", "/"}), (std::vector<ListEntry>{{".well-known/", true}, {"d/", true}}));
  EXPECT_TRUE((*b)->Delete(ctx, ".well-known"));
  EXPECT_TRUE((*b)->Delete(ctx, "d/"));
  EXPECT_TRUE(filesUnder(repo.path).empty());
}

TEST(FileBucketTest, OpeningNeedsADirectory) {
  TempDir repo;
  CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "file://" + repo.path + "/missing", cio.io);
  ASSERT_TRUE(backend);
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "failed to open a bucket by the path \"" + repo.path +
                                  "/missing\": stat " + repo.path + "/missing: No such file or directory");
}

}  // namespace
}  // namespace rigkit::backup::repository
