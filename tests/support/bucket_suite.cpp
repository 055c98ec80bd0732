/*
 * Opens a repository as a bucket and puts any bucket through one fixed run of writes, reads,
 * listings and deletes. Steps build on each other: the listings expect exactly the keys written
 * before them, and the deletes come after because they change that set. ListAll turns errors into
 * entries, so a failed listing shows up in an ordinary comparison.
 */
#include "support/bucket_suite.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace rigkit::backup::repository {

// Uses EXPECT and then returns, because GoogleTest's ASSERT macros work only in functions that
// return void.
std::unique_ptr<Bucket> OpenRepository(const std::string& location) {
  CapturedIO cio;
  auto b = NewBackend(Context::Background(), location, cio.io);
  EXPECT_TRUE(b) << b.error().What();
  if (!b) return nullptr;
  auto bucket = (*b)->PrefixedBucket(Context::Background());
  EXPECT_TRUE(bucket) << bucket.error().What();
  return bucket ? std::move(*bucket) : nullptr;
}

std::vector<ListEntry> ListAll(Bucket& b, const ListOptions& opts) {
  auto ctx = Context::Background();
  auto it = b.List(ctx, opts);
  if (!it) return {ListEntry{"ERROR: " + it.error().What(), false}};
  std::vector<ListEntry> out;
  for (;;) {
    // Next has three outcomes: an error, an empty value at the end, or an entry. Entries read
    // before an error stay in the result, ahead of the error entry.
    auto e = (*it)->Next();
    if (!e) {
      out.push_back(ListEntry{"ERROR: " + e.error().What(), false});
      return out;
    }
    if (!*e) return out;
    out.push_back(std::move(**e));
  }
}

// Needs `many` to be at least 1, since the top-level listing expects "many/".
void ExerciseBucket(Bucket& b, int many) {
  auto ctx = Context::Background();
  const std::string content = "hello, backups\n";
  ASSERT_TRUE(b.WriteAll(ctx, "a/one", content, {}));
  ASSERT_TRUE(b.WriteAll(ctx, "a/empty", "", {}));
  ASSERT_TRUE(b.WriteAll(ctx, "top", "t", {}));

  auto yes = b.Exists(ctx, "a/one");
  ASSERT_TRUE(yes) << yes.error().What();
  EXPECT_TRUE(*yes);
  auto no = b.Exists(ctx, "a/missing");
  ASSERT_TRUE(no) << no.error().What();
  EXPECT_FALSE(*no);

  auto r = b.NewReader(ctx, "a/one", {});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ((*r)->Size(), static_cast<std::int64_t>(content.size()));
  std::string got;
  char buf[4];  // small reads: the body arrives in several pieces
  for (;;) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n) << n.error().What();
    // A read of 0 bytes means the end. The 15 bytes of content take at least four reads of 4.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  EXPECT_TRUE((*r)->Close());
  auto all = b.ReadAll(ctx, "a/empty");
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(*all, "");

  auto missing = b.NewReader(ctx, "a/missing", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().What();

  std::vector<ListEntry> want;
  for (int i = 0; i < many; ++i) {
    // Zero-padding to five digits makes text order equal number order, so `want` is already in the
    // order the listing must have.
    std::string key = fmt::format("many/k{:05d}", i);
    ASSERT_TRUE(b.WriteAll(ctx, key, "x", {})) << key;
    want.push_back(ListEntry{key, false});
  }
  EXPECT_EQ(ListAll(b, {"many/", ""}), want);
  EXPECT_EQ(ListAll(b, {"", "/"}),
            (std::vector<ListEntry>{{"a/", true}, {"many/", true}, {"top", false}}));
  EXPECT_EQ(ListAll(b, {"a/", "/"}), (std::vector<ListEntry>{{"a/empty", false}, {"a/one", false}}));
  // The prefix "a" stops before the slash, so both keys fold into the single directory "a/".
  EXPECT_EQ(ListAll(b, {"a", "/"}), (std::vector<ListEntry>{{"a/", true}}));
  EXPECT_EQ(ListAll(b, {"nothing/", "/"}), std::vector<ListEntry>{});

  ASSERT_TRUE(b.Delete(ctx, "a/one"));
  auto gone = b.Exists(ctx, "a/one");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Deleting a key that is gone must report not found, not succeed silently.
  auto again = b.Delete(ctx, "a/one");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotFound(again.error())) << again.error().What();
  EXPECT_TRUE(b.Close());
}

}  // namespace rigkit::backup::repository
