// The repository over small trees in a file repository and in s3rver:
// reading completion documents, listing, the cache and its file.
#include "backup/repository/repository.h"

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "backup/cache_file.h"
#include "backup/repository/file_bucket.h"
#include "backup/stores/stores.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "support/cloud_stores.h"
#include "support/scratch_dir.h"
#include "util/file_system.h"

namespace rigkit::backup::repository {
namespace {

using rigkit::testing::S3rver;
using rigkit::testing::ScopedEnv;

std::string completeDoc(const std::string& path, const std::string& db) {
  Backup b;
  b.BackupID = "7";
  b.DatabaseName = db;
  b.BackupPath = path;
  b.NumPartitions = 2;
  b.StartTimestamp = *BackupCompleteTime::Parse("2024-01-02 03:04:05");
  b.EndTimestamp = *BackupCompleteTime::Parse("2024-01-02 03:05:05");
  return b.ToJSON();
}

std::shared_ptr<const Backend> backendAt(const std::string& location, io::Manager& io) {
  auto b = NewBackend(Context::Background(), location, io);
  EXPECT_TRUE(b) << (b ? "" : b.error().What());
  if (!b) return nullptr;
  return std::shared_ptr<const Backend>(std::move(*b));
}

void put(const Backend& backend, const std::string& key, const std::string& data) {
  auto bucket = backend.PrefixedBucket(Context::Background());
  ASSERT_TRUE(bucket) << bucket.error().What();
  ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), key, data, {}));
}

std::vector<std::string> namesOf(const std::vector<Backup>& backups) {
  std::vector<std::string> out;
  for (const auto& b : backups) out.push_back(b.GetName() + "/" + b.DatabaseName);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RepositoryKeysTest, LayoutAndIdentity) {
  EXPECT_EQ(getBackupCompleteKey("file", "N", "d"), "N/BACKUP_COMPLETE");
  EXPECT_EQ(getBackupCompleteKey("s3", "N", "d"), "N/d.backup/BACKUP_COMPLETE");
  EXPECT_EQ(getReferencePartitionKey("file", "N", "d"), "N/d.backup");
  EXPECT_EQ(getReferencePartitionKey("azure", "N", "d"), "N/d.backup/d");
  EXPECT_EQ(getRowstoreSnapshotKey("file", "N", "d", 12), "N/d_12.backup");
  EXPECT_EQ(getRowstoreSnapshotKey("gs", "N", "d", 0), "N/d.backup/d_0");
  EXPECT_EQ(getColumnstoreKey("file", "N", "d", 1, 3), "N/d_1.backup_columns3.tar");
  EXPECT_EQ(getColumnstoreKey("s3", "N", "d", 1, 3), "N/d.backup/d_1_columns3.tar");

  CapturedIO cio;
  ScopedEnv keys({{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", "s"}});
  EXPECT_EQ(RepositoryIDOf(*backendAt("s3://bk/a/?region=us-east-1", cio.io)), "s3://bk/a");
  EXPECT_EQ(RepositoryIDOf(*backendAt("file://var/b", cio.io)), "file:///var/b");
}

class FileRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = backendAt("file://" + dir_.Dir(), cio_.io);
    ASSERT_NE(backend_, nullptr);
  }
  Repository repo() { return NewRepository(backend_, cache_); }

  rigkit::testing::ScratchDir dir_;
  CapturedIO cio_;
  BackupCache cache_;
  std::shared_ptr<const Backend> backend_;
};

TEST_F(FileRepositoryTest, ListingReadsOneDocumentPerDirectory) {
  put(*backend_, "n1/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/n1/", "sales"));
  // Only n/BACKUP_COMPLETE counts in a file repository.
  put(*backend_, "n2/sales.backup/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/n2/", "sales"));
  put(*backend_, "n3/BACKUP_COMPLETE", "");
  put(*backend_, "loose-object", "x");
  cio_.io.SetVerbosity(1);
  auto listed = repo().ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"n1/sales"});
  EXPECT_NE(cio_.log->Contents().find("file n3/BACKUP_COMPLETE is empty"), std::string::npos) << cio_.log->Contents();

  // One byte over the limit is refused unread; the limit itself is read
  // (and here fails to decode). Either leaves out that backup alone.
  put(*backend_, "n4/BACKUP_COMPLETE", std::string(kMaxBackupCompleteSize + 1, ' '));
  listed = repo().ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"n1/sales"});
  EXPECT_NE(cio_.log->Contents().find("file n4/BACKUP_COMPLETE is skipped: BACKUP_COMPLETE file at "
                                      "\"n4/BACKUP_COMPLETE\" is way too large (1048577 bytes)"),
            std::string::npos)
      << cio_.log->Contents();
  put(*backend_, "n4/BACKUP_COMPLETE", std::string(kMaxBackupCompleteSize, ' '));
  listed = repo().ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"n1/sales"});
  EXPECT_NE(cio_.log->Contents().find("file n4/BACKUP_COMPLETE is skipped: failed to unmarshal BACKUP_COMPLETE"),
            std::string::npos)
      << cio_.log->Contents();
}

// Completion documents that whoever may write the repository can plant,
// which must not deny the listing of every other backup.
struct UnusableDocument {
  const char* name;
  std::string body;
  std::string cause;  // the start of the reason the log line gives
  // What a file repository holds at the key in its place: a regular file
  // with the body, or a directory, a FIFO or a socket.
  mode_t type = S_IFREG;
};

// Plants `c` at `path` of a file repository, in place of whatever was there.
void plantAt(const std::string& path, const UnusableDocument& c) {
  std::filesystem::remove_all(path);
  switch (c.type) {
    case S_IFDIR:
      ASSERT_TRUE(std::filesystem::create_directory(path));
      ASSERT_TRUE(std::ofstream(path + "/inside") << c.body);
      break;
    case S_IFIFO:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case S_IFSOCK: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      path.copy(addr.sun_path, path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // The socket file stays behind once the socket is closed.
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      ASSERT_EQ(bound, 0);
      break;
    }
    default:
      ASSERT_TRUE(std::ofstream(path, std::ios::binary | std::ios::trunc) << c.body);
  }
}

std::vector<UnusableDocument> unusableDocuments(const std::string& key) {
  return {
      {"text that is no JSON", "not a record", "failed to unmarshal BACKUP_COMPLETE: "},
      {"a JSON array", "[1, 2]", "failed to unmarshal BACKUP_COMPLETE: BACKUP_COMPLETE is not a JSON object"},
      {"a count as a JSON number", R"({"Database_Name": "sales", "Num_Partitions": 8})",
       "failed to unmarshal BACKUP_COMPLETE: json: invalid use of ,string struct tag"},
      {"a time of another form", R"({"Start_Timestamp": "2024-01-02T03:04:05"})",
       "failed to unmarshal BACKUP_COMPLETE: "},
      {"one byte over the limit", std::string(kMaxBackupCompleteSize + 1, '{'),
       "BACKUP_COMPLETE file at \"" + key + "\" is way too large (1048577 bytes)"},
  };
}

// Leaves the calling thread's file access to an unprivileged user, as an
// ordinary operator's run has it, and gives it back whatever the outcome.
class AccessAsNobody {
 public:
  AccessAsNobody() : before_(::setfsuid(65534)) {}
  ~AccessAsNobody() { ::setfsuid(before_); }
  // Whether access is now checked as that user.
  static bool Active() { return ::setfsuid(static_cast<uid_t>(-1)) == 65534; }

 private:
  int before_;
};

TEST_F(FileRepositoryTest, AnUnusableDocumentLeavesOutOnlyItsOwnBackup) {
  cio_.io.SetVerbosity(1);
  auto cases = unusableDocuments("bad/BACKUP_COMPLETE");
  cases.push_back({"a file the operator may not read", completeDoc(dir_.Dir() + "/bad/", "sales"),
                   "open bad/BACKUP_COMPLETE: Permission denied"});
  // Nothing but a regular file is read; a FIFO must not hold the listing
  // waiting for a writer.
  const std::string notRegular = "open bad/BACKUP_COMPLETE: not a regular file";
  const std::string doc = completeDoc(dir_.Dir() + "/bad/", "sales");
  cases.push_back({"a directory", doc, notRegular, S_IFDIR});
  cases.push_back({"a FIFO", doc, notRegular, S_IFIFO});
  cases.push_back({"a socket", doc, notRegular, S_IFSOCK});
  ASSERT_EQ(::chmod(dir_.Dir().c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cio_.log->Clear();
    put(*backend_, "good/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/good/", "sales"));
    std::filesystem::create_directories(dir_.Dir() + "/bad");
    plantAt(dir_.Dir() + "/bad/BACKUP_COMPLETE", c);
    const bool refused = c.cause.find("Permission denied") != std::string::npos;
    if (c.type == S_IFREG) {
      ASSERT_EQ(::chmod((dir_.Dir() + "/bad/BACKUP_COMPLETE").c_str(), refused ? 0 : 0644), 0);
    }
    Result<std::vector<Backup>> listed = Fail(Error("not listed"));
    {
      AccessAsNobody nobody;
      ASSERT_TRUE(AccessAsNobody::Active());
      listed = repo().ListFromBackend(Context::Background(), cio_.io);
    }
    ASSERT_TRUE(listed) << listed.error().What();
    EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"good/sales"});
    EXPECT_NE(cio_.log->Contents().find("file bad/BACKUP_COMPLETE is skipped: " + c.cause), std::string::npos)
        << cio_.log->Contents();
  }
}

// Whoever may write the repository can also make one backup's directory
// one the operator may not enter or read: only that backup is left out.
TEST_F(FileRepositoryTest, ABackupDirectoryTheOperatorMayNotOpenLeavesOutOnlyItsOwnBackup) {
  cio_.io.SetVerbosity(1);
  const struct {
    const char* name;
    mode_t mode;
    bool listable;  // whether a walk can read its entries
  } cases[] = {
      {"no access at all", 0, false},
      {"search only", 0111, false},
      {"write and search, no read", 0300, false},
      {"read, no search", 0644, true},
  };
  const std::string bad = dir_.Dir() + "/bad";
  // The scratch directory is removed by this user whatever the outcome.
  struct Reopen {
    std::string dir;
    ~Reopen() { (void)::chmod(dir.c_str(), 0755); }
  } reopen{bad};
  ASSERT_EQ(::chmod(dir_.Dir().c_str(), 0755), 0);
  put(*backend_, "good/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/good/", "sales"));
  put(*backend_, "bad/BACKUP_COMPLETE", completeDoc(bad + "/", "sales"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cio_.log->Clear();
    ASSERT_EQ(::chmod(bad.c_str(), c.mode), 0);
    Result<std::vector<Backup>> listed = Fail(Error("not listed"));
    // A walk over every object (a deletion's) must not take the directory
    // it could not read for an empty one.
    std::optional<bool> walked;
    {
      AccessAsNobody nobody;
      ASSERT_TRUE(AccessAsNobody::Active());
      listed = repo().ListFromBackend(Context::Background(), cio_.io);
      auto bucket = backend_->PrefixedBucket(Context::Background());
      ASSERT_TRUE(bucket) << bucket.error().What();
      walked = static_cast<bool>((*bucket)->List(Context::Background(), {.Prefix = "", .Delimiter = ""}));
    }
    ASSERT_TRUE(listed) << listed.error().What();
    EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"good/sales"});
    EXPECT_NE(cio_.log->Contents().find("file bad/BACKUP_COMPLETE is skipped: "), std::string::npos)
        << cio_.log->Contents();
    EXPECT_NE(cio_.log->Contents().find("Permission denied"), std::string::npos) << cio_.log->Contents();
    EXPECT_EQ(walked, c.listable);
  }
}

// Whoever may write a shared repository can plant a link at one backup's
// completion document: that backup is left out, with a log line naming the
// key and the refusal, and the others are still listed.
TEST_F(FileRepositoryTest, APlantedLinkLeavesOutOnlyItsOwnBackup) {
  put(*backend_, "good/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/good/", "sales"));
  put(*backend_, "target/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/linked/", "sales"));
  std::filesystem::create_directory(dir_.Dir() + "/linked");
  std::filesystem::create_symlink(dir_.Dir() + "/target/BACKUP_COMPLETE", dir_.Dir() + "/linked/BACKUP_COMPLETE");
  // The target's own directory names another backup: it is left out too.
  cio_.io.SetVerbosity(1);
  auto listed = repo().ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"good/sales"});
  EXPECT_NE(cio_.log->Contents().find(
                "file linked/BACKUP_COMPLETE is skipped: refusing to follow a symbolic link in linked/BACKUP_COMPLETE"),
            std::string::npos)
      << cio_.log->Contents();
}

// A FIFO planted in a shared repository is no object: it is not listed,
// and opening it neither waits for a writer nor reads it.
TEST_F(FileRepositoryTest, AFIFOIsNoObjectAndNothingWaitsForItsWriter) {
  std::filesystem::create_directory(dir_.Dir() + "/piped");
  ASSERT_EQ(::mkfifo((dir_.Dir() + "/piped/BACKUP_COMPLETE").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir_.Dir() + "/piped/sales.backup").c_str(), 0644), 0);
  auto bucket = backend_->PrefixedBucket(Context::Background());
  ASSERT_TRUE(bucket);
  auto it = (*bucket)->List(Context::Background(), {.Prefix = "piped/", .Delimiter = "/"});
  ASSERT_TRUE(it);
  auto first = (*it)->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value()) << "a FIFO listed as an object: " << (*first)->Key;
  for (const char* key : {"piped/BACKUP_COMPLETE", "piped/sales.backup"}) {
    auto reader = (*bucket)->NewReader(Context::Background(), key, {});
    ASSERT_FALSE(reader) << key;
    EXPECT_EQ(reader.error().What(), std::string("open ") + key + ": not a regular file");
    auto exists = (*bucket)->Exists(Context::Background(), key);
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists) << key;
  }
  // Validation asks for the reference partition, here the FIFO: missing.
  Backup b = *ParseBackupComplete(completeDoc(dir_.Dir() + "/piped/", "sales"));
  Status st = repo().Validate(Context::Background(), {.Backup = b, .Full = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "reference partition (piped/sales.backup) doesn't exist");
}

TEST_F(FileRepositoryTest, GetMatchesTheDatabaseAndCachesWhatItReads) {
  put(*backend_, "n1/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/n1/", "sales"));
  Repository r = repo();
  auto got = r.Get(Context::Background(), "n1", "sales");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->DatabaseName, "sales");
  EXPECT_EQ(cache_.Added().size(), 1u);  // the repository shares the cache's maps

  // The cached record is returned even when the store lost it.
  std::filesystem::remove_all(dir_.Dir() + "/n1");
  EXPECT_TRUE(r.Get(Context::Background(), "n1", "sales"));
  // Another database of that name is not the cached one.
  auto other = r.Get(Context::Background(), "n1", "orders");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "unable to get \"n1\": BACKUP_COMPLETE file does not exist");
}

TEST_F(FileRepositoryTest, CacheFileAndLockFileModes) {
  const std::string path = dir_.Dir() + "/cache/backup-cache.hcl";
  std::filesystem::create_directories(dir_.Dir() + "/cache");
  put(*backend_, "n1/BACKUP_COMPLETE", completeDoc(dir_.Dir() + "/n1/", "sales"));
  Repository r = repo();
  ASSERT_TRUE(r.Get(Context::Background(), "n1", "sales"));
  util::OsFileSystem fs;
  ASSERT_TRUE(r.SaveCache(Context::Background(), fs, path, cio_.io));
  for (const std::string& p : {path, path + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << p;
  }
  EXPECT_EQ(LoadBackupsFromDisk(fs, path, cio_.io).size(), 1u);

  // A file of a newer version is read, but never written over.
  std::ofstream(path) << "version = 7\n";
  const std::string before = "version = 7\n";
  auto saved = r.SaveCache(Context::Background(), fs, path, cio_.io);
  ASSERT_FALSE(saved);
  auto text = fs.ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, before);
  ASSERT_TRUE(r.UpdateCache(Context::Background(), fs, path, cio_.io));
  EXPECT_NE(cio_.out->Contents().find("failed to update backup cache file: "), std::string::npos)
      << cio_.out->Contents();
  EXPECT_EQ(*fs.ReadFile(path), before);
}

class S3RepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores::InstallStoreClients();
    auto s = S3rver::Start({"bk"});
    ASSERT_TRUE(s) << s.error().What();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "s3rver did not start"; }

  ScopedEnv keys_{{{"AWS_ACCESS_KEY_ID", S3rver::kAccessKey}, {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey}}};
  static inline std::unique_ptr<S3rver> server_;
};

TEST_F(S3RepositoryTest, OneNameWithTwoDatabasesIsTwoBackupsInListingAndCache) {
  CapturedIO cio;
  auto backend = backendAt("s3://bk/two/?region=us-east-1&endpoint_url=" + server_->Endpoint(), cio.io);
  ASSERT_NE(backend, nullptr);
  put(*backend, "N/sales.backup/BACKUP_COMPLETE", completeDoc("bk/two/N/", "sales"));
  put(*backend, "N/orders.backup/BACKUP_COMPLETE", completeDoc("bk/two/N/", "orders"));
  put(*backend, "N/BACKUP_COMPLETE", completeDoc("bk/two/N/", "ignored"));
  put(*backend, "N/notes/BACKUP_COMPLETE", completeDoc("bk/two/N/", "notes"));
  put(*backend, "top-level", "x");

  rigkit::testing::ScratchDir scratch;
  const std::string path = scratch.Path("backup-cache.hcl");
  util::OsFileSystem fs;
  BackupCache cache;
  Repository r = NewRepository(backend, cache);
  auto listed = r.ListFromBackend(Context::Background(), cio.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(namesOf(*listed), (std::vector<std::string>{"N/orders", "N/sales"}));

  ASSERT_TRUE(r.UpdateCache(Context::Background(), fs, path, cio.io));
  EXPECT_EQ(namesOf(r.Cache().List(r.ID())), (std::vector<std::string>{"N/orders", "N/sales"}));
  EXPECT_EQ(LoadBackupsFromDisk(fs, path, cio.io).size(), 2u);
  auto sales = r.Get(Context::Background(), "N", "sales");
  ASSERT_TRUE(sales);
  EXPECT_EQ(sales->DatabaseName, "sales");
}

TEST_F(S3RepositoryTest, AnUnusableDocumentLeavesOutOnlyItsOwnBackup) {
  for (const auto& c : unusableDocuments("N/bad.backup/BACKUP_COMPLETE")) {
    SCOPED_TRACE(c.name);
    CapturedIO cio;
    cio.io.SetVerbosity(1);
    auto backend = backendAt("s3://bk/unusable/?region=us-east-1&endpoint_url=" + server_->Endpoint(), cio.io);
    ASSERT_NE(backend, nullptr);
    put(*backend, "N/sales.backup/BACKUP_COMPLETE", completeDoc("bk/unusable/N/", "sales"));
    put(*backend, "N/bad.backup/BACKUP_COMPLETE", c.body);
    // s3rver reports N as a directory only with an object directly in it.
    put(*backend, "N/notes", "x");
    BackupCache cache;
    auto listed = NewRepository(backend, cache).ListFromBackend(Context::Background(), cio.io);
    ASSERT_TRUE(listed) << listed.error().What();
    EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"N/sales"});
    EXPECT_NE(cio.log->Contents().find("file N/bad.backup/BACKUP_COMPLETE is skipped: " + c.cause), std::string::npos)
        << cio.log->Contents();
  }
}

}  // namespace
}  // namespace rigkit::backup::repository
