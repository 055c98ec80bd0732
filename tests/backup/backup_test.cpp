/*
 * Covers the backup record and the cache that tracks records by repository, name and database. The
 * record tests go from JSON to fields and back; the cache tests follow one set of entries through
 * additions and removals, checking the listings together with the Added and Removed sets.
 */
#include "backup/backup.h"

#include <gtest/gtest.h>

#include "backup/cache.h"

namespace rigkit::backup {
namespace {

// Numbers are quoted strings in this format, and the unknown key at the end must not stop the
// parse.
constexpr const char* kComplete = R"({
  "backup_id": "7", "Cluster_Name": "c1", "Cluster_Id": "cid", "Database_Name": "sales",
  "Start_Timestamp": "2020-03-01 07:05:09", "End_Timestamp": "2020-03-01 07:06:00",
  "Num_Partitions": "8", "Backup_Path": "s3://b/p/bk1/", "Checksum": "abc", "Status": "Success",
  "Size": "1024", "Unknown": 1})";

TEST(BackupTest, ParseAndWriteBack) {
  auto b = ParseBackupComplete(kComplete);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(b->BackupID, "7");
  EXPECT_EQ(b->NumPartitions, 8);
  EXPECT_EQ(b->SizeInMB, 1024u);
  EXPECT_EQ(b->StartTimestamp.String(), "2020-03-01 07:05:09");
  EXPECT_EQ(b->GetName(), "bk1");
  auto again = ParseBackupComplete(b->ToJSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *b);
  // The count has to be written quoted, since the parser rejects a bare number.
  EXPECT_NE(b->ToJSON().find("\"Num_Partitions\": \"8\""), std::string::npos);
}

// A stored time past what nanoseconds of the system clock can hold (2262)
// writes back as it was read.
TEST(BackupTest, FarTimesWriteBack) {
  // The year 1 case lies outside that range at the other end, as 64-bit nanoseconds around 1970
  // reach back only to 1677.
  for (const char* when : {"4048-01-02 03:05:05", "9999-12-31 23:59:59", "0001-01-01 00:00:00"}) {
    SCOPED_TRACE(when);
    auto t = BackupCompleteTime::Parse(when);
    ASSERT_TRUE(t) << t.error().What();
    EXPECT_EQ(t->String(), when);
  }
}

TEST(BackupTest, DecodingErrors) {
  // In order: an unquoted number, a "T" between date and time, fractional seconds, a null time,
  // and text that is not JSON.
  const char* cases[] = {
      R"({"Num_Partitions": 8})",
      R"({"Start_Timestamp": "2020-03-01T07:05:09"})",
      R"({"Start_Timestamp": "2020-03-01 07:05:09.5"})",
      R"({"Start_Timestamp": null})",
      R"(not json)",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto b = ParseBackupComplete(c);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "failed to unmarshal BACKUP_COMPLETE");
  }
}

TEST(BackupTest, Names) {
  struct {
    const char* path;
    // The name is the element before the last slash: "a/b/c" and "a/b/" both give "b", while a
    // path without a slash gives an empty name.
    const char* name;
  } cases[] = {{"a/b/c", "b"}, {"a/b/", "b"}, {"abc", ""}, {"", ""}};
  for (const auto& c : cases) {
    Backup b;
    b.BackupPath = c.path;
    EXPECT_EQ(b.GetName(), c.name) << c.path;
  }
}

Backup named(const std::string& name, const std::string& db = "db") {
  Backup b;
  b.BackupPath = "s3://b/" + name + "/";
  b.DatabaseName = db;
  return b;
}

TEST(BackupCacheTest, AddRemoveAndSharing) {
  BackupCache cache;
  // Taken before anything is added, so the two entries seen through it below can only come from
  // shared state.
  BackupCache copy = cache;  // copies share the maps
  cache.Add("s3://b", {named("x"), named("y")});
  EXPECT_EQ(copy.List("s3://b").size(), 2u);
  EXPECT_TRUE(copy.List("s3://other").empty());

  // Removed and Added exclude each other: removing x moves its key into Removed, and adding it
  // again moves it back.
  ASSERT_TRUE(cache.Remove("s3://b", named("x")));
  EXPECT_TRUE(cache.Removed().contains({"s3://b", "x", "db"}));
  EXPECT_FALSE(cache.Added().contains({"s3://b", "x", "db"}));
  cache.Add("s3://b", named("x"));
  EXPECT_FALSE(cache.Removed().contains({"s3://b", "x", "db"}));
  EXPECT_TRUE(cache.Added().contains({"s3://b", "x", "db"}));

  // A failed removal must leave no trace; the count of Removed at the end would be 3 if z had been
  // recorded.
  auto missing = cache.Remove("s3://b", named("z"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "backup s3://b/z/ doesn't exist in s3://b");
  auto got = cache.Get("s3://b", "z", "db");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "backup \"z\" does not exist in cache for repository \"s3://b\"");

  cache.Add("s3://c", named("k"));
  cache.RemoveAll("s3://b");
  EXPECT_TRUE(cache.List("s3://b").empty());
  EXPECT_EQ(cache.List("s3://c").size(), 1u);
  // RemoveAll records x and y as removed, which makes 2, and leaves k of the other repository as
  // the only added key.
  EXPECT_EQ(cache.Removed().size(), 2u);
  EXPECT_EQ(cache.Added().size(), 1u);
}

// The database is part of the key, so equal names do not replace each other, and removing "orders"
// leaves "sales" in place.
TEST(BackupCacheTest, OneNameHoldingTwoDatabasesKeepsBoth) {
  BackupCache cache;
  cache.Add("s3://b", {named("n", "sales"), named("n", "orders")});
  EXPECT_EQ(cache.List("s3://b").size(), 2u);
  auto sales = cache.Get("s3://b", "n", "sales");
  ASSERT_TRUE(sales);
  EXPECT_EQ(sales->DatabaseName, "sales");
  EXPECT_FALSE(cache.Get("s3://b", "n", "other"));
  ASSERT_TRUE(cache.Remove("s3://b", named("n", "orders")));
  EXPECT_EQ(cache.List("s3://b").size(), 1u);
}

}  // namespace
}  // namespace rigkit::backup
