// Validation and deletion of one backup over small fixtures in a file
// repository, s3rver and the Google stand-in. The fixtures' checksum chains
// come from the simulated server's own CRC-32C, never from the code tested.
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/repository/repository.h"
#include "backup/stores/stores.h"
#include "fake_gcs.h"
#include "fakes/dravinctl/crc32c.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "support/cloud_stores.h"
#include "support/scratch_dir.h"

namespace rigkit::backup::repository {
namespace {

using rigkit::testing::S3rver;
using rigkit::testing::ScopedEnv;
namespace fs = std::filesystem;

// Always eight lowercase digits with leading zeros, so a CRC of 0x1f becomes "0000001f". Each link
// therefore adds exactly eight characters to a chain, which the digit counts in the tests rely on.
std::string hex(const std::string& data) { return fmt::format("{:08x}", testing::sim::TableCrc32c(data)); }

// What one fixture backup holds: the columnstore file numbers of each
// partition that has any (gaps allowed, to show where reading stops).
struct Shape {
  // The default of two partitions without columnstore files gives a chain of 24 digits: eight for
  // the reference and eight for each snapshot.
  int64_t partitions = 2;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> columns;
};

// Writes backup `name` of database `db` in the scheme's layout and returns
// its record, with the chain as the server computes it: the reference, each
// snapshot, and one CRC over a partition's columnstore files 0, 1, ... up
// to the first missing number.
Backup writeBackup(const Backend& backend, const std::string& pathPrefix, const std::string& name,
                   const std::string& db, const Shape& shape) {
  const std::string scheme = backend.GetScheme();
  // Keys given to this bucket are relative to the repository, for example "N/BACKUP_COMPLETE".
  // BackupPath below carries the full location instead, which is why pathPrefix is passed
  // separately.
  auto bucket = backend.PrefixedBucket(Context::Background());
  EXPECT_TRUE(bucket) << bucket.error().What();
  auto put = [&](const std::string& key, const std::string& data) {
    EXPECT_TRUE((*bucket)->WriteAll(Context::Background(), key, data, {})) << key;
  };
  // The contents name the backup they belong to, so reading another backup's object would change
  // the checksum.
  const std::string reference = "reference of " + name;
  put(getReferencePartitionKey(scheme, name, db), reference);
  std::string chain = hex(reference);
  for (int64_t p = 0; p < shape.partitions; ++p) {
    const std::string snap = fmt::format("snapshot {} of {}", p, name);
    put(getRowstoreSnapshotKey(scheme, name, db, p), snap);
    chain += hex(snap);
    auto cols = std::find_if(shape.columns.begin(), shape.columns.end(), [p](const auto& e) { return e.first == p; });
    // A partition without columnstore files adds no link at all, not the CRC of empty data.
    if (cols == shape.columns.end()) continue;
    std::string stream;
    std::set<int64_t> present(cols->second.begin(), cols->second.end());
    for (int64_t c : cols->second) {
      // File c is padded with 100 * (c + 1) letters, so the files of a partition differ in length
      // as well as in text. The loop that builds the stream repeats this expression and has to
      // stay identical to it.
      const std::string data = fmt::format("columns {} {} of {} ", p, c, name) + std::string(100 * (c + 1), 'x');
      put(getColumnstoreKey(scheme, name, db, p, c), data);
    }
    // For files 0, 1 and 3 the stream is file 0 followed by file 1 and ends at the missing 2. File
    // 3 was stored above but is not part of the chain. The joined bytes get a single CRC, not one
    // per file.
    for (int64_t c = 0; present.contains(c); ++c) {
      stream += fmt::format("columns {} {} of {} ", p, c, name) + std::string(100 * (c + 1), 'x');
    }
    // A partition whose files do not start at 0 yields an empty stream and likewise adds no link.
    if (!stream.empty()) chain += hex(stream);
  }
  Backup b;
  b.BackupID = "1";
  b.ClusterID = "c1";
  b.DatabaseName = db;
  b.NumPartitions = shape.partitions;
  // The backup's name is not stored in a field of its own here; GetName takes it from this path,
  // as the validation test asserts.
  b.BackupPath = pathPrefix + name + "/";
  b.Checksum = chain;
  b.Status = "Success";
  // The record is returned by value, so a test that later edits its copy leaves this stored
  // document as it was.
  put(getBackupCompleteKey(scheme, name, db), b.ToJSON());
  (void)(*bucket)->Close();
  return b;
}

// Returns null after recording the failure, because a function with a return value cannot use
// ASSERT. Callers check the pointer themselves and stop their test there.
std::shared_ptr<const Backend> backendAt(const std::string& location) {
  CapturedIO cio;
  auto b = NewBackend(Context::Background(), location, cio.io);
  EXPECT_TRUE(b) << (b ? "" : b.error().What());
  if (!b) return nullptr;
  return std::shared_ptr<const Backend>(std::move(*b));
}

// An error while asking also returns false, but it records a failure first, so expecting an object
// to be gone cannot pass because the store was unreachable.
bool exists(const Backend& backend, const std::string& key) {
  auto bucket = backend.PrefixedBucket(Context::Background());
  EXPECT_TRUE(bucket);
  auto e = (*bucket)->Exists(Context::Background(), key);
  EXPECT_TRUE(e) << e.error().What();
  return e && *e;
}

// Passing nullptr as the change deletes the object. It is read first in either case, so altering a
// key that was never written fails the test. A failing ASSERT leaves only this helper, not the
// test that called it.
void alter(const Backend& backend, const std::string& key, std::function<void(std::string&)> change) {
  auto bucket = backend.PrefixedBucket(Context::Background());
  ASSERT_TRUE(bucket);
  auto data = (*bucket)->ReadAll(Context::Background(), key);
  ASSERT_TRUE(data) << data.error().What();
  if (change) {
    change(*data);
    ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), key, *data, {}));
  } else {
    ASSERT_TRUE((*bucket)->Delete(Context::Background(), key));
  }
}

// One server and one bucket serve the whole suite. The tests stay apart by using a different
// prefix each in s3Location.
class BackupObjectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores::InstallStoreClients();
    auto s = S3rver::Start({"bk"});
    ASSERT_TRUE(s) << s.error().What();
    s3_ = std::move(*s);
  }
  static void TearDownTestSuite() { s3_.reset(); }
  // If the server did not start, s3_ is null. A fatal failure here keeps the test body from
  // running and dereferencing it.
  void SetUp() override { ASSERT_NE(s3_, nullptr) << "s3rver did not start"; }

  std::string s3Location(const std::string& prefix) const {
    return "s3://bk/" + prefix + "?region=us-east-1&endpoint_url=" + s3_->Endpoint();
  }

  // Being an ordinary member, this is constructed for each test before SetUp and the body run, so
  // the credentials are in the environment when a backend is created.
  ScopedEnv keys_{{{"AWS_ACCESS_KEY_ID", S3rver::kAccessKey}, {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey}}};
  static inline std::unique_ptr<S3rver> s3_;
};

TEST_F(BackupObjectsTest, ValidationOfEachFixtureInAFileRepositoryAndInS3) {
  rigkit::testing::ScratchDir dir;
  // The pathPrefix is what BackupPath starts with, and unlike location it carries no scheme: a
  // plain directory for files, bucket and prefix for S3.
  struct Repo {
    std::string label, location, pathPrefix;
  } repos[] = {
      {"file", "file://" + dir.Dir(), dir.Dir() + "/"},
      {"s3", s3Location("validate"), "bk/validate/"},
  };
  using Change = std::function<void(const Backend&, Backup&)>;
  // A change may damage the stored objects through the backend or edit the record itself. The
  // marks @S1 and @R stand in the expected texts because the real keys depend on the scheme and on
  // a name that is only chosen in the loop.
  struct Case {
    std::string label;
    Shape shape;
    Change change;
    std::string quick, full;  // expected errors, empty for valid
    // The values follow from eight digits per link: 24 for a reference and two snapshots, 8 for a
    // reference alone, and 32 when one columnstore stream is added.
    size_t chainDigits = 0;   // checked when set
  } cases[] = {
      {"two partitions without columnstore files", {}, nullptr, "", "", 24},
      {"no partitions", {.partitions = 0}, nullptr, "", "", 8},
      {"columnstore files 0 and 1, then 3 after the missing 2",
       {.partitions = 2, .columns = {{1, {0, 1, 3}}}}, nullptr, "", "", 32},
      {"a checksum differing only in letter case", {},
       [](const Backend&, Backup& b) {
         // Decimal digits stay the same and only a to f change. The full check compares the text
         // exactly, so the same number in capitals is a mismatch. The cast is needed because
         // toupper is undefined for negative char values.
         for (char& c : b.Checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "", "checksums don't match"},
      {"a byte altered inside a snapshot", {},
       [](const Backend& be, Backup& b) {
         // Flipping one bit keeps the object's size and existence, so only a check that reads the
         // contents can notice. That is why the quick check is expected to pass.
         alter(be, getRowstoreSnapshotKey(be.GetScheme(), b.GetName(), b.DatabaseName, 1),
               [](std::string& d) { d[3] ^= 1; });
       },
       "", "checksums don't match"},
      {"a byte altered inside the second columnstore file", {.partitions = 1, .columns = {{0, {0, 1}}}},
       [](const Backend& be, Backup& b) {
         // The last byte of file 1 is also the last byte of the partition's stream, so this fails
         // only if the second file is read to its end.
         alter(be, getColumnstoreKey(be.GetScheme(), b.GetName(), b.DatabaseName, 0, 1),
               [](std::string& d) { d.back() ^= 1; });
       },
       "", "checksums don't match"},
      {"snapshots of partitions 1 and 2 missing", {.partitions = 3},
       [](const Backend& be, Backup& b) {
         // With two snapshots missing the error names partition 1 alone: the walk goes upwards and
         // stops at the first one it misses.
         alter(be, getRowstoreSnapshotKey(be.GetScheme(), b.GetName(), b.DatabaseName, 1), nullptr);
         alter(be, getRowstoreSnapshotKey(be.GetScheme(), b.GetName(), b.DatabaseName, 2), nullptr);
       },
       "rowstore snapshot (@S1) doesn't exist", "rowstore snapshot (@S1) doesn't exist"},
      {"the reference missing", {},
       [](const Backend& be, Backup& b) {
         alter(be, getReferencePartitionKey(be.GetScheme(), b.GetName(), b.DatabaseName), nullptr);
       },
       "reference partition (@R) doesn't exist", "reference partition (@R) doesn't exist"},
  };
  for (const auto& r : repos) {
    auto backend = backendAt(r.location);
    ASSERT_NE(backend, nullptr);
    const std::string scheme = backend->GetScheme();
    BackupCache cache;
    Repository repo = NewRepository(backend, cache);
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(r.label + ": " + c.label);
      // Every case writes a backup of its own, so damage done for one cannot reach another.
      const std::string name = fmt::format("b{}", n++);
      Backup b = writeBackup(*backend, r.pathPrefix, name, "db", c.shape);
      // The changes build their keys from GetName. If it differed from the name written, they
      // would alter the wrong objects.
      ASSERT_EQ(b.GetName(), name);
      if (c.chainDigits != 0) {
        // Measured before the change runs, since a change may edit the checksum.
        EXPECT_EQ(b.Checksum.size(), c.chainDigits);
      }
      if (c.change) c.change(*backend, b);
      auto expect = [&](std::string want) {
        for (auto [mark, key] : {std::pair<std::string, std::string>{"@S1", getRowstoreSnapshotKey(scheme, name, "db", 1)},
                                 {"@R", getReferencePartitionKey(scheme, name, "db")}}) {
          // Text without a mark passes through unchanged, and an expected message holds at most
          // one mark.
          if (auto at = want.find(mark); at != std::string::npos) want.replace(at, mark.size(), key);
        }
        return want;
      };
      for (bool full : {false, true}) {
        Status st = repo.Validate(Context::Background(), {.Backup = b, .Full = full});
        const std::string want = expect(full ? c.full : c.quick);
        // Success is turned into an empty string, so one comparison covers valid fixtures and the
        // exact error text of the others.
        EXPECT_EQ(st ? "" : st.error().What(), want) << (full ? "full" : "quick");
      }
    }
  }
}

TEST_F(BackupObjectsTest, DeletionWalksTheColumnstoreFilesToTheFirstMissingOneInS3) {
  auto backend = backendAt(s3Location("delete"));
  ASSERT_NE(backend, nullptr);
  BackupCache cache;
  Repository repo = NewRepository(backend, cache);
  // Partition 0 has no columnstore files, partition 1 has a gap at 2, and partition 2 has a single
  // file. That file must go too, which shows that a gap ends the walk of its own partition only.
  Backup b = writeBackup(*backend, "bk/delete/", "N", "db", {.partitions = 3, .columns = {{1, {0, 1, 3}}, {2, {0}}}});
  cache.Add(repo.ID(), b);
  ASSERT_TRUE(repo.Delete(Context::Background(), b));
  for (const std::string& key : {getBackupCompleteKey("s3", "N", "db"), getReferencePartitionKey("s3", "N", "db"),
                                 getRowstoreSnapshotKey("s3", "N", "db", 2), getColumnstoreKey("s3", "N", "db", 1, 1),
                                 getColumnstoreKey("s3", "N", "db", 2, 0)}) {
    EXPECT_FALSE(exists(*backend, key)) << key;
  }
  // The file after the gap is neither read nor deleted.
  EXPECT_TRUE(exists(*backend, getColumnstoreKey("s3", "N", "db", 1, 3)));
  EXPECT_TRUE(cache.List(repo.ID()).empty());
  // The deletion is also recorded as a pending removal, which a later save of the cache carries
  // over to the file.
  EXPECT_EQ(cache.Removed().size(), 1u);
  // Deleting what is left of it again succeeds: missing objects count as
  // deleted.
  ASSERT_TRUE(repo.Delete(Context::Background(), b));
}

// A record that claims a partition count no database has (a damaged or
// hand-made BACKUP_COMPLETE) is refused by validation and deletion before
// they touch the store: the walk over the partitions it claims would not
// end, and a negative count would pass validation unchecked.
TEST_F(BackupObjectsTest, AnImpossiblePartitionCountIsRefusedBeforeAnythingIsReadOrDeleted) {
  rigkit::testing::ScratchDir dir;
  struct Repo {
    std::string label, location, pathPrefix;
  } repos[] = {
      {"file", "file://" + dir.Dir(), dir.Dir() + "/"},
      {"s3", s3Location("impossible"), "bk/impossible/"},
  };
  // The last value is 1048577, one above the accepted limit. The others are far too large, just
  // below zero and far below zero.
  const int64_t counts[] = {9000000000000000000, -1, -9000000000000000000, (int64_t{1} << 20) + 1};
  for (const auto& r : repos) {
    auto backend = backendAt(r.location);
    ASSERT_NE(backend, nullptr);
    const std::string scheme = backend->GetScheme();
    BackupCache cache;
    Repository repo = NewRepository(backend, cache);
    int n = 0;
    for (int64_t count : counts) {
      SCOPED_TRACE(fmt::format("{}: {}", r.label, count));
      const std::string name = fmt::format("n{}", n++);
      Backup b = writeBackup(*backend, r.pathPrefix, name, "db", {.partitions = 1});
      // Only the record in memory is changed; the stored document still says 1. The refusal
      // therefore rests on the record that was passed in.
      b.NumPartitions = count;
      cache.Add(repo.ID(), b);
      // Both kinds of validation and the deletion must give this same text, so they apply one
      // common rule.
      const std::string want = fmt::format("invalid backup record {}: Num_Partitions {} out of range", name, count);
      for (bool full : {false, true}) {
        Status st = repo.Validate(Context::Background(), {.Backup = b, .Full = full});
        EXPECT_EQ(st ? "" : st.error().What(), want) << (full ? "full" : "quick");
      }
      Status st = repo.Delete(Context::Background(), b);
      EXPECT_EQ(st ? "" : st.error().What(), want);
      // Checked after the deletion attempt: the reference and snapshot must still be there, not
      // only the completion document.
      for (const std::string& key : {getBackupCompleteKey(scheme, name, "db"), getReferencePartitionKey(scheme, name, "db"),
                                     getRowstoreSnapshotKey(scheme, name, "db", 0)}) {
        EXPECT_TRUE(exists(*backend, key)) << key;
      }
      // A record refused for its count also stays in the cache, unlike one refused for its
      // database name, whose entry is dropped.
      EXPECT_TRUE(cache.Removed().empty());
    }
    // The bound itself is a count a record may hold.
    Backup atBound = writeBackup(*backend, r.pathPrefix, "at-bound", "db", {.partitions = 0});
    // 1048576 passes the range check, and the error then comes from the first snapshot looked for.
    // The fixture has no snapshots at all, so the walk ends at partition 0 instead of asking the
    // store about a million keys.
    atBound.NumPartitions = int64_t{1} << 20;
    Status st = repo.Validate(Context::Background(), {.Backup = atBound, .Full = false});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), fmt::format("rowstore snapshot ({}) doesn't exist",
                                             getRowstoreSnapshotKey(scheme, "at-bound", "db", 0)));
  }
}

// The repository is a subdirectory of the scratch directory. That leaves room beside it for files
// that a deletion must not reach.
class FileDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repoDir_ = scratch_.Path("repo");
    fs::create_directories(repoDir_);
    backend_ = backendAt("file://" + repoDir_);
    ASSERT_NE(backend_, nullptr);
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Subdirectories are not entered.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  rigkit::testing::ScratchDir scratch_;
  std::string repoDir_;
  std::shared_ptr<const Backend> backend_;
  BackupCache cache_;
};

// Deleting N removes its directory, since no other entry starts with "N". Deleting M leaves an
// empty directory, because "M2" starts with "M". When M2 goes later, the remaining "M" does not
// start with "M2", so that directory is removed.
TEST_F(FileDeletionTest, TheBackupsDirectoryGoesUnlessAnotherEntryBeginsWithItsName) {
  Repository repo = NewRepository(backend_, cache_);
  const Shape shape{.partitions = 2, .columns = {{0, {0, 1}}}};
  Backup gone = writeBackup(*backend_, repoDir_ + "/", "N", "db", shape);
  Backup kept = writeBackup(*backend_, repoDir_ + "/", "M", "db", shape);
  Backup neighbour = writeBackup(*backend_, repoDir_ + "/", "M2", "db", shape);
  ASSERT_TRUE(repo.Delete(Context::Background(), gone));
  ASSERT_TRUE(repo.Delete(Context::Background(), kept));
  EXPECT_EQ(entries(repoDir_), (std::vector<std::string>{"M", "M2"}));
  EXPECT_TRUE(entries(repoDir_ + "/M").empty());
  // The reference, two snapshots, two columnstore files and the completion document make six, so
  // deleting M took nothing from its neighbour.
  EXPECT_EQ(entries(repoDir_ + "/M2").size(), 6u);

  // Already without its completion document: the rest goes, and success.
  alter(*backend_, getBackupCompleteKey("file", "M2", "db"), nullptr);
  ASSERT_TRUE(repo.Delete(Context::Background(), neighbour));
  EXPECT_EQ(entries(repoDir_), (std::vector<std::string>{"M"}));
}

// A database name that climbs out of the backup is refused before any key
// is built from it: nothing inside or outside the repository is deleted.
TEST_F(FileDeletionTest, ANameLeavingTheRepositoryIsRefusedAndTouchesNothingOutside) {
  Repository repo = NewRepository(backend_, cache_);
  // Objects outside the repository that the planted name points at.
  const std::string outside = scratch_.Dir();
  // From the backup's directory repo/N the name "../../x" leads up to the scratch directory. These
  // two files are the reference and the snapshot of partition 0 that keys built from that name
  // would point at.
  std::ofstream(outside + "/x.backup") << "not the repository's";
  std::ofstream(outside + "/x_0.backup") << "not the repository's";
  // Written under the valid name first, so the backup has real objects whose survival can be
  // checked.
  Backup b = writeBackup(*backend_, repoDir_ + "/", "N", "db", {.partitions = 1});
  b.DatabaseName = "../../x";
  {
    auto bucket = backend_->PrefixedBucket(Context::Background());
    // Replaces the completion document as well, so the stored record and the one passed to Delete
    // carry the same bad name.
    ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), "N/BACKUP_COMPLETE", b.ToJSON(), {}));
  }
  cache_.Add(repo.ID(), b);
  Status st = repo.Delete(Context::Background(), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "invalid backup record \"" + repoDir_ +
                                   "/N/\": database name \"../../x\" cannot be one element of a key");
  EXPECT_TRUE(fs::exists(outside + "/x.backup"));
  EXPECT_TRUE(fs::exists(outside + "/x_0.backup"));
  EXPECT_TRUE(fs::exists(repoDir_ + "/N/BACKUP_COMPLETE"));
  EXPECT_TRUE(fs::exists(repoDir_ + "/N/db_0.backup"));
  // Such a record is no backup: its cache entry goes all the same.
  EXPECT_TRUE(cache_.List(repo.ID()).empty());
}

// The fake server is shared by the suite, while the scratch directory with the credentials file
// belongs to each test.
class GCSDeletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores::InstallStoreClients();
    // The key pair has to exist before the server is built: the server gets the public half, and
    // the service account file written later holds the private half that signs token requests.
    key_ = rigkit::fakes::GenerateRSAKeyPair();
    server_ = std::make_unique<rigkit::fakes::FakeGCS>(rigkit::fakes::FakeGCS::Options{key_.PublicPEM, "", "", ""});
    server_->CreateBucket("gbk");
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The token address points at the fake server, so the client obtains its access token there and
  // nothing leaves the machine.
  std::string serviceAccount() const {
    nlohmann::ordered_json doc = {{"type", "service_account"},
                                  {"project_id", "p"},
                                  {"private_key_id", "kid1"},
                                  {"private_key", key_.PrivatePEM},
                                  {"client_email", "robot@p.iam.gserviceaccount.com"},
                                  {"token_uri", server_->TokenURL()}};
    const std::string path = scratch_.Path("sa.json");
    std::ofstream(path) << doc.dump(2);
    return path;
  }

  rigkit::testing::ScratchDir scratch_;
  static inline rigkit::fakes::RSAKeyPair key_;
  static inline std::unique_ptr<rigkit::fakes::FakeGCS> server_;
};

TEST_F(GCSDeletionTest, ARefusedSnapshotIsOneItemAndTheLaterObjectsStillGo) {
  // Has to be set before the backend is created below, and stays in scope until the test ends so
  // that later requests find it too.
  ScopedEnv env({{"GOOGLE_APPLICATION_CREDENTIALS", serviceAccount()}, {"DRAVIN_GCS_ENDPOINT", server_->Endpoint()}});
  auto backend = backendAt("gs://gbk/del");
  ASSERT_NE(backend, nullptr);
  BackupCache cache;
  Repository repo = NewRepository(backend, cache);
  Backup b = writeBackup(*backend, "gbk/del/", "N", "db", {.partitions = 3, .columns = {{1, {0}}, {2, {0, 1}}}});
  cache.Add(repo.ID(), b);
  const std::string refused = getRowstoreSnapshotKey("gs", "N", "db", 1);
  // The server knows objects by their full name, including the repository's prefix "del/". The
  // keys and the error text leave that prefix out.
  server_->RefuseObject("del/" + refused);
  Status st = repo.Delete(Context::Background(), b);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  const std::string head = "Failed to delete the following blobs:\n  · " + refused + " (error: ";
  EXPECT_TRUE(text.starts_with(head)) << text;
  // Each failed object takes a line of its own, so no line break after the first item means that
  // nothing else was reported.
  EXPECT_EQ(text.find('\n', head.size()), std::string::npos) << "one item only:\n" << text;
  // The deletion went on past the refusal: with the columnstore file of the same partition, with
  // the next partition, and with the completion document.
  for (const std::string& key : {getColumnstoreKey("gs", "N", "db", 1, 0), getRowstoreSnapshotKey("gs", "N", "db", 2),
                                 getColumnstoreKey("gs", "N", "db", 2, 1), getBackupCompleteKey("gs", "N", "db")}) {
    EXPECT_FALSE(exists(*backend, key)) << key;
  }
  // The cache entry goes although Delete returned an error. With its completion document gone,
  // what remains no longer counts as a backup.
  EXPECT_TRUE(cache.List(repo.ID()).empty());
}

}  // namespace
}  // namespace rigkit::backup::repository
