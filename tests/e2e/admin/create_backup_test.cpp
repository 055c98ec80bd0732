// create-backup as a new user runs it: into each kind of repository, its
// refusals and per-database failures, secrets, interrupts and JSON mode.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/admin/backup_lab.h"
#include "support/lock_holder.h"
#include "support/secret_scan.h"
#include "support/text_match.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_lock.h"
#include "util/defer.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Runs create-backup against file, S3, Azure and Google stores and compares its exit code and
// output with three records: the BACKUP statements the simulator received, the backup cache file,
// and the objects or processes left behind. A run plans names, asks for confirmation, checks the
// repository and cluster, sends one statement per database and then caches the backups that
// succeeded. The cases cut this path at different points, so most checks ask how far a run got.
// The cache outlives a single run, which is why tests use repository names of their own.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

class CreateBackup : public BackupSuite {};

TEST_F(CreateBackup, IntoEachKindOfRepository) {
  const std::string file = FileRepo("kinds");
  struct Kind {
    // The location is what the user types and may carry store parameters; the id is the bare form
    // without them, under which the cache files the backups.
    std::string label, location, id, scheme;
  } kinds[] = {
      {"file", "file://" + file, "file://" + file, "file"},
      {"s3", S3Location("kinds"), "s3://bk/kinds", "s3"},
      {"azure", AzureLocation("kinds"), "azure://ctr/kinds", "azure"},
      {"gs", GSLocation("kinds"), "gs://gbk/kinds", "gs"},
  };
  // Twelve digits follow the T, then come the cluster ID and name and the database. The same
  // pattern is applied to the planned names and to the cached ones.
  const std::regex name(R"(\d{4}-\d{2}-\d{2}T\d{6}\d{6}-1234567890-dravin-sim-(sales|orders))");
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.label);
    // Cuts the scheme and "://" off the id: for s3 that is 2 + 3 = 5 characters, which leaves
    // "bk/kinds". A file path keeps its leading slash.
    const std::string path = k.id.substr(k.scheme.size() + 3);
    // Declined: exit 2, nothing sent, the cache file as it was.
    const auto before = Cached();
    auto r = Admin({"create-backup", "-r", k.location, "sales", "orders"}, {}, "n\n");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_HAS(r.out, "Rigkit will perform the following actions:\n");
    for (const char* db : {"sales", "orders"}) {
      const std::regex line("  · backup \"" + std::string(db) + "\" to " + k.scheme + "://" + path + "/(\\S+)\n");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
      EXPECT_TRUE(std::regex_match(m[1].str(), name)) << m[1];
    }
    EXPECT_TRUE(Statements("BACKUP").empty());
    // Compares the number of repositories in the cache, so a declined run must not add an entry
    // for this one.
    EXPECT_EQ(Cached().size(), before.size());

    r = Admin({"create-backup", "-r", k.location, "sales", "orders", "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "✓ successfully backed up \"sales\" to " + k.scheme + "://" + path + "/");
    EXPECT_HAS(r.out, "✓ successfully backed up \"orders\" to " + k.scheme + "://" + path + "/");
    EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;
    auto cached = Cached()[k.id];
    ASSERT_EQ(cached.size(), 2u);
    for (const auto& b : cached) {
      EXPECT_TRUE(std::regex_match(b.GetName(), name)) << b.GetName();
      EXPECT_EQ(b.ClusterID, "1234567890");
      EXPECT_EQ(b.NumPartitions, b.DatabaseName == "sales" ? 4 : 3);
      // The reference, each snapshot, and one CRC per partition with
      // columnstore files (the simulator gives partition p p%3 of them).
      size_t crcs = 1 + static_cast<size_t>(b.NumPartitions);
      // For sales with 4 partitions, p = 1 and p = 2 add one each, giving 1 + 4 + 2 = 7. For
      // orders with 3 it is 1 + 3 + 2 = 6.
      for (int64_t p = 0; p < b.NumPartitions; ++p) crcs += p % 3 != 0;
      // A CRC takes 8 characters of the joined string, so sales must have 56 and orders 48.
      EXPECT_EQ(b.Checksum.size(), 8 * crcs) << b.Checksum;
    }
    // Only the file repository can be inspected directly on disk. Partition 1 has one columnstore
    // file, numbered 0, and partition 2 has two, so its columns1 file is the last one. Either
    // database may come first in the cache, since the file names are built from the entry itself
    // and both have a partition 2.
    if (k.label == "file") {
      const auto& b = cached[0];
      const std::string dir = file + "/" + b.GetName();
      for (const std::string& f : std::vector<std::string>{"BACKUP_COMPLETE", b.DatabaseName + ".backup", b.DatabaseName + "_0.backup",
                                  b.DatabaseName + "_1.backup_columns0.tar", b.DatabaseName + "_2.backup_columns1.tar"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
      }
      // The accessibility marker is gone again.
      EXPECT_TRUE(std::filesystem::is_empty(file + "/.well-known"));
    }
    // The next kind again expects that no BACKUP statement was sent before its confirmation, so
    // the world starts afresh.
    ASSERT_TRUE(Lab().Reset(StandardCluster()));
  }
}

TEST_F(CreateBackup, RefusalsAndPerDatabaseFailures) {
  const std::string repo = "file://" + FileRepo("failures");
  // One row of the table. The setup runs after the common reset and so can override it; err is
  // compared as a whole, while out lists only parts that must occur.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::function<void()> setup;
    int code;
    std::string err;
    std::vector<std::string> out;  // lines the output holds
    bool statements = false;       // some BACKUP statement is sent
    std::string cachedIn;          // the repository that ends with sales alone cached
  };
  std::vector<Case> cases = {
      {"no repository", {"create-backup", "sales"}, nullptr, 1, "flag \"--repository\" should be set\n", {}},
      {"a slash in a name", {"create-backup", "-r", repo, "sales", "a/b"}, nullptr, 1,
       "cannot back up the database \"a/b\": a database whose name holds \"/\" cannot be named in a backup\n", {}},
      {"nothing named", {"create-backup", "-r", repo}, nullptr, 1, "at least one database name should be indicated\n",
       {}},
      {"include matching nothing", {"create-backup", "-r", repo, "--include", "foo*", "--yes"}, nullptr, 1,
       "no existing databases match foo\\*\n", {}},
      {"include beside a name", {"create-backup", "-r", repo, "--include", "foo*", "sales", "--yes"}, nullptr, 0, "",
       {"✓ successfully backed up \"sales\""}, true},
      {"include matching", {"create-backup", "-r", repo, "--include", "*s", "--yes"}, nullptr, 0, "",
       {"✓ successfully backed up \"sales\"", "✓ successfully backed up \"orders\""}, true},
      {"include matching a name with a slash",
       {"create-backup", "-r", repo, "--include", "*", "--yes"},
       [&] { SetDatabases({{"sales", 4}, {"orders", 3}, {"a/b", 2}}); },
       1, "failed to create 1 backup(s) out of 3\n",
       {"✘ cannot back up database \"a/b\": its name is not a valid path component\n",
        "✓ successfully backed up \"sales\"", "✓ successfully backed up \"orders\""},
       true},
      {"a failing statement",
       {"create-backup", "-r", repo, "sales", "orders", "--yes"},
       [&] {
         // The simulator answers the statement for orders with an error, while the one for sales
         // runs normally. The run has to carry on past the failure and count it.
         ASSERT_TRUE(Lab().World().AddSqlAnswer({.pattern = "BACKUP DATABASE `orders` .*", .error = "ERROR 1 (HY000): disk full"}));
       },
       1, "failed to create 1 backup(s) out of 2\n",
       {"✘ failed to backup \"orders\" to file://", "ERROR 1 (HY000): disk full\n\n", "✓ successfully backed up \"sales\""},
       true},
      {"a stopped node",
       {"create-backup", "-r", repo, "sales", "--yes"},
       [&] { ASSERT_TRUE(Lab().Reset([] { auto c = StandardCluster(); c[3].processState = "Stopped"; return c; }())); },
       1, "All nodes must be running, but " + Lab().Hostname(1) + ":3307 is in Stopped state\n", {}},
      {"a node no host lists",
       {"create-backup", "-r", repo, "sales", "--yes"},
       [&] {
         // Adds a member to the cluster's own list without adding a node to any host, so the
         // cluster knows a leaf that list-nodes cannot show.
         ASSERT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
           testing::sim::Member ghost;
           ghost.role = "Leaf";
           ghost.host = "127.0.0.250";
           ghost.port = 3306;
           ghost.simHost = "nowhere";
           ghost.dravinId = "GHOST";
           ghost.availabilityGroup = 1;
           ghost.nodeId = 999999;  // far above the IDs the world hands out
           w.cluster.members.push_back(ghost);
           return Ok();
         }));
       },
       1, "", {}},
      {"a repository a host does not see", {"create-backup", "-r", "file://" + BlindDir(), "sales", "--yes"}, nullptr, 1,
       "The directory " + BlindDir() + " is not accessible from the following hosts:\n  · " + Lab().Hostname(2) +
           "\nIf you are unable to use network attached storage, we also support AWS S3, Azure Storage, and Google "
           "Cloud Storage.\n",
       {}},
  };
  // One database not online, in each kind of repository: the other one is
  // backed up and cached all the same.
  const std::string offlineDir = FileRepo("offline");
  const std::pair<std::string, std::string> offline[] = {{"file://" + offlineDir, "file://" + offlineDir},
                                                         {S3Location("offline"), "s3://bk/offline"},
                                                         {AzureLocation("offline"), "azure://ctr/offline"},
                                                         {GSLocation("offline"), "gs://gbk/offline"}};
  // A case is added for each kind because the surviving backup must be cached under that
  // repository's own id. The location is used by one case only, so exactly one entry can be
  // expected.
  for (const auto& [location, id] : offline) {
    cases.push_back({"one database not online in " + id,
                     {"create-backup", "-r", location, "sales", "orders", "--yes"},
                     [&] {
                       // Index 1 is orders: the loop below sets the databases to sales and orders,
                       // in that order, before it calls the setup.
                       ASSERT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
                         w.cluster.databases[1].state = "recovering";
                         return Ok();
                       }));
                     },
                     1,
                     "failed to create 1 backup(s) out of 2\n",
                     {"✘ Database \"orders\" has not finished recovering. Inspect SHOW DATABASES EXTENDED to see the "
                      "recovery progress\n",
                      "✓ successfully backed up \"sales\""},
                     true,
                     id});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The order matters: reset the cluster, set its databases, clear leftover SQL answers, and
    // only then apply the case's own change. Otherwise the disk-full answer of one case could
    // reach the next, or the common steps could undo the setup.
    ASSERT_TRUE(Lab().Reset(StandardCluster()));
    SetDatabases({{"sales", 4}, {"orders", 3}});
    ASSERT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
      w.sql.clear();
      w.cluster.catalogueOnLeaves = true;
      return Ok();
    }));
    if (c.setup) c.setup();
    auto r = Admin(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // This message is long and is checked in parts, so the empty err of that row is not compared.
    if (c.label == "a node no host lists") {
      EXPECT_HAS(r.err, "Discovered 1 Dravin nodes in the cluster which do not appear in 'dravin-admin list-nodes'.");
      EXPECT_HAS(r.err, "127.0.0.250:3306 [Leaf]");
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    for (const auto& line : c.out) EXPECT_HAS(r.out, line);
    // Works in both directions: a refusal must send nothing, and a partial failure must have sent
    // at least one statement.
    EXPECT_EQ(!Statements("BACKUP").empty(), c.statements);
    if (!c.cachedIn.empty()) {
      auto cached = Cached()[c.cachedIn];
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[0].DatabaseName, "sales");
    }
  }
  // The blind host's check left no marker behind.
  EXPECT_TRUE(!std::filesystem::exists(BlindDir() + "/.well-known") || std::filesystem::is_empty(BlindDir() + "/.well-known"));
}

TEST_F(CreateBackup, NoSecretInAnyForm) {
  // Credentials that need escaping in JSON and in SQL, and a Google key
  // over several lines; the statements go to a store that keeps nothing.
  const std::string secret = R"(se'cr\et"key)";
  auto r = Admin({"create-backup", "-vvv", "-r", "s3://void/x?region=us-east-1&endpoint_url=http://127.0.0.1:9", "sales", "--yes"},
                 {{"AWS_ACCESS_KEY_ID", "AKIA'QUOTE\\ID"}, {"AWS_SECRET_ACCESS_KEY", secret}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The statement was really sent, with the credentials in it, so the search below covers a run
  // that had something to hide.
  ASSERT_EQ(Statements("BACKUP").size(), 1u);
  // The secret in the shapes it takes on its way: plain, escaped for JSON, escaped for SQL, and
  // JSON placed inside SQL. In the last one the JSON text \" becomes \\" and the quote after "se"
  // is doubled. The key ID follows, plain and in its SQL form.
  std::vector<std::string> forms = {secret, R"(se'cr\\et\"key)", R"(se''cr\\et"key)", R"(se''cr\\\\et\\"key)",
                                    "AKIA'QUOTE\\ID", "AKIA''QUOTE\\\\ID"};
  // And as command lines quote them for the shell, once and twice.
  auto shellQuoted = [](const std::string& s) {
    std::string out;
    // Ends the quoted string, adds an escaped quote and opens it again, so se'cr becomes se'\''cr.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  };
  // The count is taken before the loop because the body appends to the same vector; comparing with
  // the growing size would never end. Six forms become 18.
  for (size_t i = 0, n = forms.size(); i < n; ++i) {
    forms.push_back(shellQuoted(forms[i]));
    forms.push_back(shellQuoted(shellQuoted(forms[i])));
  }
  EXPECT_EQ(testing::FindSecretsInClear(forms, r, {}, std::filesystem::file_time_type::clock::now()),
            std::vector<std::string>{});
  // The mask must appear. Without this, a run that printed no statement at all would pass the
  // search as well.
  EXPECT_HAS(r.err + r.out, "*****");

  // The Google document's key, over several lines, travels in CREDENTIALS.
  ASSERT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
    // Registers a Google store that discards what is written, so the statement is sent and the run
    // then fails, as with the S3 store above.
    w.backupStores["gvoid"] = {.kind = "gs", .env = {}, .discard = true};
    return Ok();
  }));
  r = Admin({"create-backup", "-vvv", "-r", "gs://gvoid/x?storage_class=cold", "sales", "--yes"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  ASSERT_EQ(Statements("BACKUP").size(), 2u);
  EXPECT_HAS(Statements("BACKUP")[1], "CREDENTIALS '{");
  const std::string key = gcsKey_.PrivatePEM;
  // Besides the whole key, its first body line of 64 characters is searched for, which finds the
  // key even where its line breaks were changed.
  std::vector<std::string> keyForms = {key, key.substr(key.find('\n') + 1, 64)};
  std::string jsonKey;
  // The key as it looks inside a JSON string, where each line break is written as a backslash and
  // an n.
  for (char c : key) jsonKey += c == '\n' ? std::string("\\n") : std::string(1, c);
  keyForms.push_back(jsonKey);
  EXPECT_EQ(testing::FindSecretsInClear(keyForms, r, {}, std::filesystem::file_time_type::clock::now()),
            std::vector<std::string>{});
}

TEST_F(CreateBackup, HiddenButRunWhenNamed) {
  auto r = Admin({"--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The general help must not list the backup commands, but naming one still works and shows its
  // own help.
  EXPECT_FALSE(Has(r.out, "-backup")) << r.out;
  r = Admin({"create-backup", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Back up one or more databases to a repository");
  EXPECT_HAS(r.out, "https://docs.dravin.example/rigkit-redir/dravin-backup-repository for examples");
}

TEST_F(CreateBackup, JsonModeWritesOnlyTheRecord) {
  const std::string repo = "file://" + FileRepo("json");
  auto r = Admin({"create-backup", "--json", "--yes", "-r", repo, "sales"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{}\n");
  // Without --yes, and with nothing on standard input to confirm, the run ends with 2 just like a
  // declined one.
  r = Admin({"create-backup", "--json", "-r", repo, "sales"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "✓")) << r.out;
}

TEST_F(CreateBackup, TwoRunsAtOnceKeepBothBackups) {
  const std::string repo = "file://" + FileRepo("twice");
  testing::ProcessResult a, b;
  std::thread ta([&] { a = Admin({"create-backup", "--yes", "-r", repo, "sales"}); });
  std::thread tb([&] { b = Admin({"create-backup", "--yes", "-r", repo, "orders"}); });
  // Both threads are joined before the first ASSERT, which may leave the function; destroying a
  // thread that is still joinable would terminate the test program.
  ta.join();
  tb.join();
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  ASSERT_EQ(b.code, 0) << b.out << b.err;
  // Both runs add to the same entry of the cache file. If one wrote back a copy read before the
  // other saved, only one backup would remain.
  EXPECT_EQ(Cached()["file://" + repo.substr(7)].size(), 2u);
}

TEST_F(CreateBackup, AnInterruptKeepsWhatWasBackedUp) {
  SetDatabases({{"items", 2}, {"orders", 2}, {"sales", 2}});
  const std::string repo = "file://" + FileRepo("interrupt");
  // Holds the statement for orders for 30 seconds, so the interrupt after the second statement
  // arrives while it is still in progress. By then items is done and sales has not been sent,
  // which gives 2 failures out of 3.
  ASSERT_TRUE(Lab().World().AddFault({.subcommand = "query", .match = "BACKUP DATABASE `orders`", .delayMs = 30000}));
  auto r = InterruptAfter({"create-backup", "--yes", "-r", repo, "items", "orders", "sales"}, "BACKUP", 2);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "failed to create 2 backup(s) out of 3\n") << r.out;
  auto cached = Cached()["file://" + repo.substr(7)];
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].DatabaseName, "items");
  EXPECT_EQ(Statements("BACKUP").size(), 2u);  // sales was never sent
  // The interrupt must also end the helper processes that the run started; none may still mention
  // the lab's run directory.
  EXPECT_EQ(ProcessesMentioning(Lab().Home() + "/run"), std::vector<std::string>{});
  ASSERT_TRUE(Lab().World().ClearFaults());
}

// Whether process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  // With an error code, a process that has already ended gives an empty listing and the answer
  // false, not an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may close between the listing and this read. The link then comes back empty,
    // matches nothing, and the search goes on.
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) return true;
  }
  return false;
}

// After an interrupt the run still saves what it backed up into the cache,
// which waits for the cache's lock while another run holds it. A second
// Ctrl-C, sent to the program's group as a terminal sends it, ends that
// wait: the program ends at once by its own hand, saying the cache was not
// saved, instead of waiting on while the operator asks it to stop.
TEST_F(CreateBackup, ASecondInterruptEndsTheWaitForTheCacheLock) {
  SetDatabases({{"items", 2}, {"orders", 2}, {"sales", 2}});
  const std::string repo = "file://" + FileRepo("second-interrupt");
  ASSERT_TRUE(Lab().World().AddFault({.subcommand = "query", .match = "BACKUP DATABASE `orders`", .delayMs = 30000}));
  // Clears the delay on each way out, including an ASSERT that fails halfway.
  util::Defer unfault([&] { (void)Lab().World().ClearFaults(); });

  // Started through the commander and not through Admin, because the test must send signals and
  // look at the process while it runs.
  auto cmd = util::commander::LocalCommander()(Context::Background(), AdminPath(),
                                               {"create-backup", "--yes", "-r", repo, "items", "orders", "sales"});
  for (const auto& [k, v] : AdminEnv()) cmd->SetEnv(k, v);
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  // The program gets a group of its own, so signalling -pid reaches it and its children but not
  // the test itself.
  cmd->SetProcessGroup();
  auto started = cmd->Start();
  ASSERT_TRUE(started) << started.error().What();
  const pid_t pid = static_cast<pid_t>(*started);
  std::atomic<bool> ended{false};
  util::commander::ExitResult result;
  // The result is written before the flag is set, so once ended reads true the result can be read
  // from the main thread.
  std::thread waiter([&] {
    result = cmd->Wait();
    ended = true;
  });
  // On an early exit the group is killed first, since joining would otherwise wait for a program
  // that may not end. The join must happen in any case before the thread object is destroyed.
  util::Defer reap([&] {
    if (!ended) ::kill(-pid, SIGKILL);
    waiter.join();
  });

  bool sent = false;
  // Polls for up to 600 × 50 ms = 30 seconds and stops early when the second statement has arrived
  // or the program has ended.
  for (int i = 0; i < 600 && !(sent = Statements("BACKUP").size() == 2) && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent) << out->Contents() << err->Contents();
  // Another run holds the cache from here on.
  testing::LockHolder other(util::LockPathFor(BackupCacheFile()));
  // The lock must be held before the first interrupt; otherwise the run could save its cache at
  // once and there would be no wait to break off.
  ASSERT_TRUE(other.Holding());
  ::kill(-pid, SIGINT);
  bool waiting = false;
  // The lock belongs to the test here, so once the program has the lock file open it cannot get
  // any further. This replaces a fixed sleep and makes sure the second signal does not come too
  // early.
  for (int i = 0; i < 600 && !(waiting = HasOpen(pid, util::LockPathFor(BackupCacheFile()))) && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << "the run never waited for the cache's lock\n" << out->Contents() << err->Contents();
  ::kill(-pid, SIGINT);
  // Well short of the save's own limit of a minute.
  for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ended) << "the run still waits after the second interrupt\n" << out->Contents() << err->Contents();

  // A signal of 0 means the program exited by itself and was not killed.
  EXPECT_EQ(result.signal, 0) << "killed where it stood\n" << out->Contents() << err->Contents();
  EXPECT_EQ(result.code, 1) << out->Contents() << err->Contents();
  const std::string said = out->Contents() + err->Contents();
  EXPECT_HAS(said, "failed to save backup cache: ");
  EXPECT_HAS(said, "context canceled");
  // items still counts as backed up, although the cache could not be saved: the total stays at 2
  // failures out of 3.
  EXPECT_HAS(err->Contents(), "failed to create 2 backup(s) out of 3\n");
  EXPECT_EQ(ProcessesMentioning(Lab().Home() + "/run"), std::vector<std::string>{});
}

}  // namespace
}  // namespace rigkit::e2e::admin
