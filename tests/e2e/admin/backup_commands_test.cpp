// list-backups, validate-backup and delete-backup as a new user runs them,
// on repositories that create-backup filled through the simulated server.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/cache_file.h"
#include "backup/repository/repository.h"
#include "e2e/admin/backup_lab.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/cloud_env.h"
#include "support/text_match.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::e2e::admin {
namespace {

using namespace std::chrono_literals;
using testing::Has;
namespace fs = std::filesystem;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

constexpr const char* kNotice = "no selection options are specified, selecting the all latest backups\n";

// The backups a cache file holds for one repository, sorted by name.
std::vector<backup::Backup> cachedIn(const std::string& path, const std::string& repo) {
  util::OsFileSystem fsys;
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  std::vector<backup::Backup> out;
  for (const auto& [k, b] : backup::LoadBackupsFromDisk(fsys, path, *io)) {
    if (k.RepositoryID == repo) out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.GetName() < b.GetName(); });
  return out;
}

std::vector<std::string> namesOf(const std::vector<backup::Backup>& backups) {
  std::vector<std::string> out;
  for (const auto& b : backups) out.push_back(b.GetName());
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Kind {
  std::string label, location, id;
};

class BackupCommands : public BackupSuite {
 protected:
  std::vector<Kind> Kinds(const std::string& prefix) {
    const std::string file = FileRepo(prefix);
    return {
        {"file", "file://" + file, "file://" + file},
        {"s3", S3Location(prefix), "s3://bk/" + prefix},
        {"azure", AzureLocation(prefix), "azure://ctr/" + prefix},
        {"gs", GSLocation(prefix), "gs://gbk/" + prefix},
    };
  }
  // Backs up the databases into the repository; every backup cached.
  void Fill(const std::string& location, const std::vector<std::string>& dbs) {
    std::vector<std::string> args{"create-backup", "--yes", "-r", location};
    args.insert(args.end(), dbs.begin(), dbs.end());
    auto r = Admin(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    if (location.starts_with("s3://")) {
      ASSERT_NO_FATAL_FAILURE(MarkForS3rver(location));
    }
  }
  // s3rver finds a common prefix only through an object directly below it,
  // and the layout puts every object one level deeper ("N/D.backup/..."):
  // an object beside each database's directory lets its listing see N.
  void MarkForS3rver(const std::string& location) {
    testing::ScopedEnv keys({{"AWS_ACCESS_KEY_ID", testing::S3rver::kAccessKey},
                             {"AWS_SECRET_ACCESS_KEY", testing::S3rver::kSecretKey}});
    auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                             std::make_shared<io::BufferWriter>());
    auto backend = backup::repository::NewBackend(Context::Background(), location, *io);
    ASSERT_TRUE(backend) << backend.error().What();
    auto bucket = (*backend)->PrefixedBucket(Context::Background());
    ASSERT_TRUE(bucket) << bucket.error().What();
    for (const auto& b : cachedIn(BackupCacheFile(), backup::repository::RepositoryIDOf(**backend))) {
      ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), b.GetName() + "/s3rver-listing", "", {}));
    }
  }
};

TEST_F(BackupCommands, ListBackupsAsANewUser) {
  for (const auto& k : Kinds("list")) {
    SCOPED_TRACE(k.label);
    ASSERT_NO_FATAL_FAILURE(Fill(k.location, {"sales", "orders"}));
    // A cache file that never saw this repository lists nothing.
    const std::string fresh = Lab().Home() + "/fresh-" + k.label + ".hcl";
    std::ofstream{fresh};
    auto r = Admin({"list-backups", "-r", k.location, "--backup-cache", fresh});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, kNotice);
    EXPECT_TRUE(r.out.ends_with("No backups found\n")) << r.out;

    // --no-cache lists the store, and the cache file learns it.
    r = Admin({"list-backups", "-r", k.location, "--backup-cache", fresh, "--no-cache"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ successfully listed backups\n");
    auto cached = cachedIn(fresh, k.id);
    ASSERT_EQ(cached.size(), 2u) << r.out << slurp(fresh);
    const size_t header = r.out.find("ClusterName");
    ASSERT_NE(header, std::string::npos) << r.out;
    for (const char* column : {"DatabaseName", "StartTimestamp", "EndTimestamp", "BackupPath", "Status", "Size in MB"}) {
      EXPECT_HAS(r.out.substr(header), column);
    }
    // Sorted by cluster ID, then database: orders before sales.
    const size_t orders = r.out.find(" orders ", header), sales = r.out.find(" sales ", header);
    ASSERT_NE(orders, std::string::npos) << r.out;
    ASSERT_NE(sales, std::string::npos) << r.out;
    EXPECT_LT(orders, sales);
    for (const auto& b : cached) EXPECT_HAS(r.out, b.BackupPath);

    // Names only: sorted, one per line, nothing else.
    r = Admin({"list-backups", "-r", k.location, "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, cached[0].GetName() + "\n" + cached[1].GetName() + "\n");
  }

  const std::string repo = "file://" + FileRepo("list-select");
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales", "orders"}));
  std::this_thread::sleep_for(1100ms);  // a later end time for the newer pair
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales"}));
  auto all = cachedIn(BackupCacheFile(), "file://" + repo.substr(7));
  ASSERT_EQ(all.size(), 3u);

  auto r = Admin({"list-backups", "-r", repo, "--json", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["backups"].size(), 3u);

  struct Case {
    std::vector<std::string> args;
    size_t rows;  // backup paths shown
    bool notice;
  } cases[] = {
      {{}, 2, true},  // the newest of each database
      {{"--all"}, 3, false},
      {{"--database", "sales"}, 2, false},
      {{"--database", "orders", "--database", "sales"}, 3, false},
      {{"--before", "2000-01-01T00:00:00Z"}, 0, false},
      {{"--latest"}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list-backups", "-r", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    r = Admin(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    size_t rows = 0;
    for (const auto& b : all) rows += Has(r.out, b.BackupPath);
    EXPECT_EQ(rows, c.rows) << r.out;
    EXPECT_EQ(Has(r.out, kNotice), c.notice) << r.out;
    if (c.rows == 0) {
      EXPECT_TRUE(r.out.ends_with("No backups found\n")) << r.out;
    }
  }

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"list-backups", "-r", repo, "-q", "--json"}, "the --quiet (-q) flag may not be used with --json (-j)\n"},
      {{"list-backups"}, "the --repository flag is required\n"},
      {{"list-backups", "-r", repo, "--all", "--database", "sales"}, "--all flag is not compatible with other conditions\n"},
      {{"validate-backup"}, "the --repository flag is required\n"},
      {{"delete-backup"}, "flag \"--repository\" should be set\n"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    r = Admin(f.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, f.err);
  }

  // Hidden from the help, run when named.
  r = Admin({"--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "-backup")) << r.out;
  for (const char* cmd : {"list-backups", "validate-backup", "delete-backup"}) {
    r = Admin({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.out, "https://docs.dravin.example/rigkit-redir/dravin-backup-repository for examples");
  }
}

TEST_F(BackupCommands, ValidateBackupAsANewUser) {
  // Every store: the chain the simulated server recorded is found again.
  for (const auto& k : Kinds("valid")) {
    SCOPED_TRACE(k.label);
    ASSERT_NO_FATAL_FAILURE(Fill(k.location, {"sales"}));
    auto r = Admin({"validate-backup", "-r", k.location, "--all", "--full-checksum"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ successfully listed backups (got 1 backup(s))\n");
    auto cached = cachedIn(BackupCacheFile(), k.id);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_HAS(r.out, "✓ " + cached[0].GetName() + " is valid\n");
    EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;
  }

  SetDatabases({{"d1", 3}, {"d2", 3}, {"d3", 3}, {"d4", 3}, {"d5", 3}});
  const std::string dir = FileRepo("five");
  const std::string repo = "file://" + dir;
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"d1", "d2", "d3", "d4", "d5"}));
  auto five = cachedIn(BackupCacheFile(), repo);
  ASSERT_EQ(five.size(), 5u);
  auto object = [&](int i, const std::string& rel) { return dir + "/" + five[i].GetName() + "/" + rel; };
  auto validate = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"validate-backup", "-r", repo, "--all"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Admin(args);
  };

  fs::remove(object(0, five[0].DatabaseName + "_1.backup"));
  auto r = validate({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "1 backup (out of 5) is not valid\n");
  EXPECT_HAS(r.out, "✓ successfully listed backups (got 5 backup(s))\n");
  EXPECT_HAS(r.out, "✘ " + five[0].GetName() + " is not valid:\nrowstore snapshot (" + five[0].GetName() + "/" +
                        five[0].DatabaseName + "_1.backup) doesn't exist\n");

  fs::remove(object(1, five[1].DatabaseName + ".backup"));
  r = validate({});
  EXPECT_EQ(r.err, "2 backups (out of 5) are not valid\n");
  EXPECT_HAS(r.out, "✘ " + five[1].GetName() + " is not valid:\nreference partition (");

  // One byte altered inside a snapshot: present, so only the full check
  // sees it.
  {
    std::fstream f(object(2, five[2].DatabaseName + "_2.backup"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5);
    f.put('#');
  }
  r = validate({});
  EXPECT_EQ(r.err, "2 backups (out of 5) are not valid\n");
  r = validate({"--full-checksum"});
  EXPECT_EQ(r.err, "3 backups (out of 5) are not valid\n");
  EXPECT_HAS(r.out, "✘ " + five[2].GetName() + " is not valid:\nchecksums don't match\n");

  r = Admin({"validate-backup", "-r", repo, "--database", "nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no backups satisfy the criteria (use the flag \"--all\" if you want to check all the backups)\n");

  // JSON mode: the record or the error, no line and no spinner.
  r = Admin({"validate-backup", "--json", "-r", repo, "--database", five[3].DatabaseName});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  r = validate({"--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  r = Admin({"list-backups", "--json", "-r", repo, "--no-cache"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
  EXPECT_FALSE(Has(r.out, "✓")) << r.out;
}

TEST_F(BackupCommands, DeleteBackupAsANewUser) {
  const std::string dir = FileRepo("delete");
  const std::string repo = "file://" + dir;
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales", "orders"}));
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales", "orders"}));
  auto four = cachedIn(BackupCacheFile(), repo);
  ASSERT_EQ(four.size(), 4u);
  // The newest of each database: the second pair (names begin with the time).
  const std::vector<std::string> newest{four[2].GetName(), four[3].GetName()};
  const std::string cacheBefore = slurp(BackupCacheFile());
  const auto cacheTime = fs::last_write_time(BackupCacheFile());

  struct Refused {
    std::string label;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } refused[] = {
      {"declined", {"delete-backup", "-r", repo}, "n\n", 2, ""},
      {"json without --yes", {"delete-backup", "--json", "-r", repo}, "", 2, ""},
      {"nothing selected", {"delete-backup", "-r", repo, "--database", "nothing", "--yes"}, "", 1,
       "no backups satisfy the criteria (use the flag \"--all\" if you want to delete all the backups)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = Admin(c.args, {}, c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.label == "declined") {
      EXPECT_HAS(r.out, kNotice);
      // The sorting of the listing decides the order; both are there.
      EXPECT_HAS(r.out, "The following backups are about to be deleted:\n  · ");
      for (const auto& n : newest) EXPECT_HAS(r.out, "  · " + n + "\n");
      EXPECT_FALSE(Has(r.out, four[0].GetName())) << r.out;
    }
    for (const auto& b : four) EXPECT_TRUE(fs::exists(dir + "/" + b.GetName())) << b.GetName();
    EXPECT_EQ(slurp(BackupCacheFile()), cacheBefore);
    EXPECT_EQ(fs::last_write_time(BackupCacheFile()), cacheTime);
  }

  auto r = Admin({"delete-backup", "-r", repo, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& n : newest) {
    EXPECT_HAS(r.out, "✓ successfully deleted \"" + n + "\"\n");
    EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  }
  EXPECT_EQ(namesOf(cachedIn(BackupCacheFile(), repo)), (std::vector<std::string>{four[0].GetName(), four[1].GetName()}));
  // JSON mode: only the record.
  r = Admin({"delete-backup", "--json", "--yes", "-r", repo, "--all"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_TRUE(cachedIn(BackupCacheFile(), repo).empty());
  for (const auto& b : four) EXPECT_FALSE(fs::exists(dir + "/" + b.GetName())) << b.GetName();

  // One of two deletions refused by the store: the other goes, the cache
  // file is saved, and the count error.
  const auto gs = Kinds("gdel")[3];
  ASSERT_NO_FATAL_FAILURE(Fill(gs.location, {"sales", "orders"}));
  auto two = cachedIn(BackupCacheFile(), gs.id);
  ASSERT_EQ(two.size(), 2u);
  const auto& sales = two[0].DatabaseName == "sales" ? two[0] : two[1];
  const auto& orders = two[0].DatabaseName == "sales" ? two[1] : two[0];
  const std::string refusedKey = backup::repository::getRowstoreSnapshotKey("gs", sales.GetName(), "sales", 1);
  gcs_->RefuseObject("gdel/" + refusedKey);
  r = Admin({"delete-backup", "-r", gs.location, "--all", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.err, "failed to delete 1 out of 2 backups\n");
  EXPECT_HAS(r.out, "✘ failed to delete \"" + sales.GetName() + "\":\nFailed to delete the following blobs:\n  · " +
                        refusedKey + " (error: ");
  EXPECT_HAS(r.out, "✓ successfully deleted \"" + orders.GetName() + "\"\n");
  EXPECT_TRUE(cachedIn(BackupCacheFile(), gs.id).empty());
  r = Admin({"list-backups", "-r", gs.location, "--no-cache", "--all", "-q"});
  EXPECT_EQ(r.out, "");  // both completion documents went first
}

// Every file below `dir` with its contents (a link with its target).
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : e.is_directory() ? "dir" : slurp(e.path());
  }
  return out;
}

// A backup directory replaced by a link to a copy outside the repository
// (anyone who can write into a shared repository can do this): it is not
// listed, and deleting it from the cache deletes nothing outside and fails.
TEST_F(BackupCommands, ALinkedBackupIsNeitherListedNorDeletedThrough) {
  const std::string dir = FileRepo("linked");
  const std::string repo = "file://" + dir;
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales"}));
  auto one = cachedIn(BackupCacheFile(), repo);
  ASSERT_EQ(one.size(), 1u);
  const std::string name = one[0].GetName();
  const std::string outside = dir + "-outside";
  fs::rename(dir + "/" + name, outside);
  fs::create_directory_symlink(outside, dir + "/" + name);
  const auto before = treeOf(outside);
  ASSERT_TRUE(before.contains("BACKUP_COMPLETE")) << outside;

  // Listed from the store into a cache file of its own, so that the cached
  // record the deletion below starts from stays.
  std::ofstream(dir + "-cache.hcl") << "";
  auto r = Admin({"list-backups", "-r", repo, "--no-cache", "--all", "-q", "--backup-cache", dir + "-cache.hcl"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  r = Admin({"delete-backup", "-r", repo, "--name", name, "--yes"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.err, "failed to delete 1 out of 1 backups\n");
  for (const std::string& key : {backup::repository::getBackupCompleteKey("file", name, "sales"),
                                 backup::repository::getReferencePartitionKey("file", name, "sales"), name}) {
    EXPECT_HAS(r.out, "  · " + key + " (error: refusing to follow a symbolic link in " + key + ")\n");
  }
  EXPECT_HAS(r.out, "✘ failed to delete \"" + name + "\":\nFailed to delete the following blobs:\n");
  EXPECT_EQ(treeOf(outside), before);
  EXPECT_TRUE(fs::is_symlink(dir + "/" + name));
}

// Anyone who may write a shared file repository can plant a FIFO or a
// link at a backup's completion document: the listing neither waits on
// the FIFO nor fails for the link, and lists every other backup.
TEST_F(BackupCommands, APlantedFIFOOrLinkDeniesNoOneTheListing) {
  const std::string dir = FileRepo("planted");
  const std::string repo = "file://" + dir;
  ASSERT_NO_FATAL_FAILURE(Fill(repo, {"sales"}));
  auto one = cachedIn(BackupCacheFile(), repo);
  ASSERT_EQ(one.size(), 1u);
  const std::string name = one[0].GetName();
  fs::create_directory(dir + "/piped");
  ASSERT_EQ(::mkfifo((dir + "/piped/BACKUP_COMPLETE").c_str(), 0644), 0);
  fs::create_directory(dir + "/linked");
  fs::create_symlink(dir + "/" + name + "/BACKUP_COMPLETE", dir + "/linked/BACKUP_COMPLETE");

  std::ofstream(dir + "-cache.hcl") << "";
  auto r = Admin({"list-backups", "-r", repo, "--no-cache", "--all", "-q", "-v", "--backup-cache", dir + "-cache.hcl"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, name + "\n");
  EXPECT_HAS(r.err, "file linked/BACKUP_COMPLETE is skipped: refusing to follow a symbolic link in linked/BACKUP_COMPLETE");
  EXPECT_HAS(r.err, "file piped/BACKUP_COMPLETE is skipped: open piped/BACKUP_COMPLETE: not a regular file");
}

// Anyone who may write a shared repository can plant a completion document
// that is no record, or one too large to read: that backup alone is left
// out, with a log line naming its key and why, in every kind of store.
TEST_F(BackupCommands, AnUnusableDocumentDeniesNoOneTheListing) {
  for (const auto& k : Kinds("unusable")) {
    SCOPED_TRACE(k.label);
    ASSERT_NO_FATAL_FAILURE(Fill(k.location, {"sales"}));
    auto one = cachedIn(BackupCacheFile(), k.id);
    ASSERT_EQ(one.size(), 1u);
    const bool file = k.label == "file";
    struct Planted {
      std::string name, body, cause;
    } planted[] = {
        {"garbage", "{\"Database_Name\": \"junk\", \"Num_Partitions\": 8}",
         "failed to unmarshal BACKUP_COMPLETE: "},
        {"huge", std::string(backup::repository::kMaxBackupCompleteSize + 1, ' '), "way too large (1048577 bytes)"},
    };
    auto bucket = OpenRepository(k.location);
    ASSERT_TRUE(bucket);
    for (const auto& p : planted) {
      const std::string key = backup::repository::getBackupCompleteKey(k.label, p.name, "junk");
      ASSERT_TRUE(bucket->WriteAll(Context::Background(), key, p.body, {})) << key;
      // s3rver lists the backup's directory only through an object in it.
      if (!file) {
        ASSERT_TRUE(bucket->WriteAll(Context::Background(), p.name + "/notes", "x", {}));
      }
    }
    (void)bucket->Close();

    const std::string cache = Lab().Home() + "/unusable-" + k.label + ".hcl";
    std::ofstream(cache) << "";
    auto r = Admin({"list-backups", "-r", k.location, "--no-cache", "--all", "-q", "-v", "--backup-cache", cache});
    std::filesystem::remove(cache);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, one[0].GetName() + "\n");
    for (const auto& p : planted) {
      const std::string key = backup::repository::getBackupCompleteKey(k.label, p.name, "junk");
      EXPECT_HAS(r.err, "file " + key + " is skipped: ");
      EXPECT_HAS(r.err, p.cause);
    }
  }
}

// The first control byte of `text` other than a line feed, or none.
std::optional<unsigned char> rawControl(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return c;
  }
  return std::nullopt;
}

// Anyone who may write a shared repository names its backups: a name with
// a line break, a carriage return or an escape sequence must neither add
// lines of its own to a plan or a listing nor act on the terminal; each
// command shows it escaped.
TEST_F(BackupCommands, ControlCharactersInABackupNameShowEscaped) {
  const std::string dir = FileRepo("controls");
  const std::string repo = "file://" + dir;
  const std::string name = "N1\n  \xc2\xb7 restore \"x\" from file:\r\x1b[31m";
  const std::string db = "sales\x1b[2J";
  backup::Backup b;
  b.BackupID = "1";
  b.ClusterID = "1234567890";
  b.ClusterName = "c\rforged";
  b.DatabaseName = db;
  b.NumPartitions = 1;
  b.BackupPath = dir + "/" + name + "/";
  fs::create_directories(dir + "/" + name);
  std::ofstream(dir + "/" + name + "/BACKUP_COMPLETE") << b.ToJSON();
  std::ofstream(dir + "/" + name + "/" + db + ".backup") << "reference";
  std::ofstream(dir + "/" + name + "/" + db + "_0.backup") << "snapshot";
  const std::string cache = dir + "-cache.hcl";
  struct Remove {
    std::string path;
    ~Remove() { fs::remove(path); }
  } removeCache{cache};
  std::ofstream(cache) << "";

  const std::string shown = R"(N1\n  · restore "x" from file:\r\x1b[31m)";
  const std::string quoted = R"("N1\n  · restore \"x\" from file:\r\x1b[31m")";
  const std::string path = dir + "/" + shown + "/";
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::vector<std::string> out;
  } cases[] = {
      {"list-backups",
       {"list-backups", "--no-cache", "--all"},
       "",
       0,
       {path, R"(sales\x1b[2J)", R"(c\rforged)"}},
      {"list-backups -q", {"list-backups", "--all", "-q"}, "", 0, {shown + "\n"}},
      {"validate-backup", {"validate-backup", "--all"}, "", 0, {"✓ " + shown + " is valid\n"}},
      {"restore-backup declined",
       {"restore-backup", "--all"},
       "n\n",
       2,
       {"  · restore " + std::string(R"("sales\x1b[2J")") + " from file://" + path + "\n"}},
      {"delete-backup declined", {"delete-backup", "--all"}, "n\n", 2, {"  · " + shown + "\n"}},
      {"delete-backup", {"delete-backup", "--all", "--yes"}, "", 0, {"✓ successfully deleted " + quoted + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    for (const std::string& a : {std::string("-r"), repo, std::string("--backup-cache"), cache}) args.push_back(a);
    auto r = Admin(args, {}, c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& line : c.out) EXPECT_HAS(r.out, line);
    EXPECT_FALSE(Has(r.out, "\n  · restore \"x\"")) << r.out;
    EXPECT_EQ(rawControl(r.out), std::nullopt) << r.out;
    EXPECT_EQ(rawControl(r.err), std::nullopt) << r.err;
  }
  EXPECT_TRUE(Statements("RESTORE").empty());
  EXPECT_FALSE(fs::exists(dir + "/" + name + "/BACKUP_COMPLETE"));
}

TEST_F(BackupCommands, AnInterruptedDeleteKeepsTheCacheFileTrue) {
  // Three backups planted by hand; the second holds many partitions, so
  // that deleting it runs until the interrupt (a deletion walks only the
  // partitions that are there).
  const std::string dir = FileRepo("interrupt");
  const std::string repo = "file://" + dir;
  constexpr int64_t kMany = 60000;
  for (const auto& [name, parts] : std::vector<std::pair<std::string, int64_t>>{{"a1", 1}, {"b2", kMany}, {"c3", 1}}) {
    backup::Backup b;
    b.BackupID = name;
    b.ClusterID = "1234567890";
    b.DatabaseName = "db";
    b.NumPartitions = parts;
    b.BackupPath = dir + "/" + name + "/";
    fs::create_directories(dir + "/" + name);
    std::ofstream(dir + "/" + name + "/BACKUP_COMPLETE") << b.ToJSON();
    std::ofstream(dir + "/" + name + "/db.backup") << "reference";
    for (int64_t p = 1; p < parts; ++p) std::ofstream(dir + "/" + name + "/db_" + std::to_string(p) + ".backup");
  }
  auto env = AdminEnv();
  auto cmd = util::commander::LocalCommander()(Context::Background(), AdminPath(),
                                               {"delete-backup", "--yes", "--no-cache", "--all", "-r", repo});
  for (const auto& [k, v] : env) cmd->SetEnv(k, v);
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  ASSERT_TRUE(pid) << pid.error().What();
  bool first = false;
  for (int i = 0; i < 600 && !first; ++i) {
    first = Has(out->Contents(), "successfully deleted \"a1\"");
    if (!first) std::this_thread::sleep_for(50ms);
  }
  if (!first) {
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    (void)cmd->Wait();
    FAIL() << "the first deletion never ended\n" << out->Contents() << err->Contents();
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  auto result = cmd->Wait();
  EXPECT_EQ(result.code, 1) << out->Contents() << err->Contents();
  EXPECT_EQ(err->Contents(), "failed to delete 2 out of 3 backups\n") << out->Contents();
  EXPECT_HAS(out->Contents(), "✘ failed to delete \"b2\":\nFailed to delete the following blobs:\n  · b2/db_");
  // a1 is gone from the store and the cache; b2 left the cache when its
  // deletion began; c3 was never touched.
  EXPECT_FALSE(fs::exists(dir + "/a1"));
  EXPECT_FALSE(fs::exists(dir + "/b2/BACKUP_COMPLETE"));
  EXPECT_TRUE(fs::exists(dir + "/c3/db.backup"));
  EXPECT_EQ(namesOf(cachedIn(BackupCacheFile(), repo)), std::vector<std::string>{"c3"});
}

}  // namespace
}  // namespace rigkit::e2e::admin
