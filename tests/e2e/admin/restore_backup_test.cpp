// restore-backup as a new user runs it, on repositories that create-backup
// filled: from each kind of store, under changed names, its refusals and
// per-backup failures, interrupts and JSON mode.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "e2e/admin/backup_lab.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Both arguments are evaluated again when the check fails, to build the message, so pass
// expressions without side effects. Being a macro, it reports the failure at the caller's line.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// The tests share one path: BackUp fills a repository and empties the simulated world,
// restore-backup runs against that repository, and the result is read back from the program's
// output, the databases now in the world and the RESTORE statements sent. SnapshotKey and Of serve
// the tests that damage one backup or need its generated name.
class RestoreBackup : public BackupSuite {
 protected:
  // Backs the databases up into `location` and leaves the world without
  // them, so each can be restored under its own name.
  std::vector<backup::Backup> BackUp(const std::string& location, const std::string& id,
                                     const std::vector<std::string>& dbs) {
    std::vector<std::string> args = {"create-backup", "--yes", "-r", location};
    args.insert(args.end(), dbs.begin(), dbs.end());
    auto r = Admin(args);
    // A function that returns a value cannot use ASSERT_EQ, so a failed backup is recorded and the
    // code goes on. Callers that index into the result check its size first.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    SetDatabases({});
    return Cached()[id];
  }
  std::set<std::string> Databases() {
    auto w = Lab().World().Read();
    // An unreadable world also yields an empty set, so this check is what keeps a test that
    // expects no databases from passing by mistake.
    EXPECT_TRUE(w);
    std::set<std::string> out;
    if (w) {
      for (const auto& d : w->cluster.databases) out.insert(d.name);
    }
    return out;
  }
  // The key of partition p's snapshot of backup `b`, below the repository.
  static std::string SnapshotKey(const std::string& scheme, const backup::Backup& b, int p) {
    const std::string& d = b.DatabaseName;
    // For partition 2 of "sales", a file repository holds <name>/sales_2.backup, while the other
    // stores hold <name>/sales.backup/sales_2.
    return scheme == "file" ? fmt::format("{}/{}_{}.backup", b.GetName(), d, p)
                            : fmt::format("{}/{}.backup/{}_{}", b.GetName(), d, d, p);
  }
  // The result refers into `bs`, so the vector has to outlive it; don't pass a temporary.
  static const backup::Backup& Of(const std::vector<backup::Backup>& bs, const std::string& db) {
    for (const auto& b : bs) {
      if (b.DatabaseName == db) return b;
    }
    // Static, so the reference stays valid after the return. The failure is not fatal, and the
    // test carries on with an empty backup.
    static const backup::Backup none;
    ADD_FAILURE() << "no backup of " << db;
    return none;
  }
};

TEST_F(RestoreBackup, FromEachKindOfRepository) {
  const std::string file = FileRepo("kinds");
  struct Kind {
    std::string location, id, scheme;
  } kinds[] = {
      {"file://" + file, "file://" + file, "file"},
      {S3Location("kinds"), "s3://bk/kinds", "s3"},
      {AzureLocation("kinds"), "azure://ctr/kinds", "azure"},
      {GSLocation("kinds"), "gs://gbk/kinds", "gs"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.id);
    SetDatabases({{"sales", 4}, {"orders", 3}});
    auto backups = BackUp(k.location, k.id, {"sales", "orders"});
    ASSERT_EQ(backups.size(), 2u);
    // The restores run one at a time: each is slow enough to overlap the
    // next if they did not.
    ASSERT_TRUE(Lab().World().AddFault({.subcommand = "query", .match = "RESTORE DATABASE", .delayMs = 300}));
    // Drops the peaks recorded while the backups were made, so that the check below measures the
    // restores alone.
    ASSERT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
      w.maxQueriesInFlight.clear();
      return Ok();
    }));
    auto r = Admin({"restore-backup", "-r", k.location, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The delay has done its work; the renamed restore below runs alone and has nothing to
    // overlap.
    ASSERT_TRUE(Lab().World().ClearFaults());
    EXPECT_HAS(r.out, "no selection options are specified, selecting the all latest backups\n");
    EXPECT_HAS(r.out, "✓ successfully listed backups\n");
    EXPECT_HAS(r.out, "Rigkit will perform the following actions:\n");
    for (const auto& b : backups) {
      EXPECT_HAS(r.out, "✓ " + b.GetName() + " is valid\n");
      EXPECT_HAS(r.out, "  · restore \"" + b.DatabaseName + "\" from " + k.scheme + "://" + b.BackupPath + "\n");
      EXPECT_HAS(r.out, "✓ successfully restored \"" + b.DatabaseName + "\" from " + k.scheme + "://" + b.BackupPath + "\n");
    }
    EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;
    EXPECT_EQ(Statements("RESTORE").size(), 2u);
    EXPECT_EQ(Databases(), (std::set<std::string>{"orders", "sales"}));
    auto w = Lab().World().Read();
    ASSERT_TRUE(w);
    for (const auto& m : w->cluster.members) {
      if (m.role == "Master") {
        // A peak of 1 shows that queries reached the Master and that no two ran at once; restores
        // sent in parallel would give 2.
        EXPECT_EQ(w->maxQueriesInFlight[m.dravinId], 1);
      }
    }

    // Under a changed name, from the database's backup inside the backup.
    const auto& sales = Of(backups, "sales");
    // "sales" was restored just above and still exists, so this works only because the name
    // changes: "old_" + "sales" + "_2" gives old_sales_2.
    r = Admin({"restore-backup", "-r", k.location, "--yes", "--database", "sales", "--database-prefix", "old_",
               "--database-suffix", "_2"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(Statements("RESTORE").size(), 3u);
    // The first two entries are the restores of the run before, so index 2 is the renamed one.
    const std::string sql = Statements("RESTORE")[2];
    EXPECT_TRUE(sql.starts_with("RESTORE DATABASE `old_sales_2` FROM ")) << sql;
    const std::string path = k.id.substr(k.scheme.size() + 3);
    EXPECT_HAS(sql, "\"" + path + "/" + sales.GetName() + "/sales.backup\"");
    EXPECT_TRUE(Databases().contains("old_sales_2"));
    // The statement counts above are absolute, so the next kind has to start with no RESTORE on
    // record.
    ASSERT_TRUE(Lab().Reset(StandardCluster()));
  }
}

// The cases share one repository, and the later ones damage it for good: "items" loses a snapshot,
// then one of "sales" is altered, then the record of "sales" is rewritten. Their order matters,
// since the case that expects "sales" to restore has to come before the one that alters it.
TEST_F(RestoreBackup, RefusalsAndPerBackupFailures) {
  const std::string dir = FileRepo("failures");
  const std::string repo = "file://" + dir;
  SetDatabases({{"items", 2}, {"orders", 3}, {"sales", 4}});
  auto backups = BackUp(repo, repo, {"items", "orders", "sales"});
  ASSERT_EQ(backups.size(), 3u);
  const std::string nothing = "no backups satisfy the criteria (use the flag \"--all\" if you want to restore all the backups)\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::function<void()> setup;
    int code;
    // Compared with the whole of standard error; an empty string leaves it unchecked rather than
    // requiring silence.
    std::string err;
    std::vector<std::string> out;  // lines the output holds
    size_t restores = 0;           // RESTORE statements sent
    std::set<std::string> after;   // the world's databases afterwards
  } cases[] = {
      {"no repository", {"restore-backup", "--all"}, nullptr, 1, "flag --repository should be set\n", {}},
      {"a selector refused", {"restore-backup", "-r", repo, "--all", "--database", "sales"}, nullptr, 1,
       "--all flag is not compatible with other conditions\n", {}},
      {"positional arguments", {"restore-backup", "-r", repo, "sales"}, nullptr, 1, "", {}},
      {"a selector matching nothing", {"restore-backup", "-r", repo, "--before=-1h", "--yes"}, nullptr, 1, nothing,
       {"✓ successfully listed backups\n"}},
      {"declined", {"restore-backup", "-r", repo, "--database", "sales"}, nullptr, 2, "",
       {"  · restore \"sales\" from file://" + Of(backups, "sales").BackupPath + "\n"}},
      {"a store that cannot be listed",
       {"restore-backup", "-r", "s3://bk/x?region=us-east-1&endpoint_url=http://127.0.0.1:9", "--no-cache", "--yes"},
       nullptr, 1, "", {}},
      {"one not valid and one refused",
       {"restore-backup", "-r", repo, "--yes"},
       [&] {
         // The two failures differ in kind. "items" fails validation and sends no statement, while
         // "orders" sends its RESTORE and is refused because the database exists. With "sales"
         // that makes 2 statements, and 2 failures out of 3.
         RemoveObject(repo, SnapshotKey("file", Of(backups, "items"), 1));
         SetDatabases({{"orders", 3}});
       },
       1, "failed to restore 2 backups out of 3\n",
       {"✘ " + Of(backups, "items").GetName() + " is not valid:\n",
        "✘ failed to restore \"orders\" from file://" + Of(backups, "orders").BackupPath + ":\n",
        "database exists", "✓ successfully restored \"sales\""},
       2, {"orders", "sales"}},
      {"a full checksum mismatch",
       {"restore-backup", "-r", repo, "--yes", "--database", "sales,orders", "--full-checksum"},
       [&] { AlterObject(repo, SnapshotKey("file", Of(backups, "sales"), 2)); },
       1, "failed to restore 1 backups out of 2\n",
       {"✘ " + Of(backups, "sales").GetName() + " is not valid:\n", "checksums don't match",
        "✓ successfully restored \"orders\""},
       1, {"orders"}},
      {"a record that names another place and writes lines of its own",
       {"restore-backup", "-r", repo, "--database", "sales", "--no-cache"},
       [&] {
         backup::Backup b = Of(backups, "sales");
         // The forged path holds a line break and a second line shaped like the plan's own, bullet
         // included. The expected line is built from where the record lies, not from what it says.
         b.BackupPath = "/srv/elsewhere\n  \xc2\xb7 restore \"sales\" from file:///srv/safe/" + b.GetName() + "/";
         std::ofstream(dir + "/" + b.GetName() + "/BACKUP_COMPLETE", std::ios::trunc) << b.ToJSON();
       },
       2, "", {"  · restore \"sales\" from file://" + dir + "/" + Of(backups, "sales").GetName() + "/\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets the world but not the repository, so damage done by earlier cases remains.
    ASSERT_TRUE(Lab().Reset(StandardCluster()));
    SetDatabases({});
    const size_t before = Statements("RESTORE").size();
    if (c.setup) c.setup();
    // The "n" answers the confirmation in cases run without --yes; declining exits with 2.
    auto r = Admin(c.args, {}, "n\n");
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << r.out;
    }
    // Only the endpoint's address is required here, so the wording of the error may vary.
    if (c.label == "a store that cannot be listed") {
      EXPECT_HAS(r.err, "127.0.0.1:9");
    }
    for (const auto& line : c.out) EXPECT_HAS(r.out, line);
    // Only the forged record contains "/srv/", so finding it would mean that the record's own path
    // was printed.
    EXPECT_FALSE(Has(r.out, "/srv/")) << r.out;
    EXPECT_EQ(Statements("RESTORE").size() - before, c.restores) << r.out;
    EXPECT_EQ(Databases(), c.after);
  }
}

// Hidden from dravin-admin --help, as create-backup's test shows for all of
// the backup commands, but run when named.
TEST_F(RestoreBackup, RunWhenNamed) {
  auto r = Admin({"restore-backup", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Restore one or more backups to the cluster");
  EXPECT_HAS(r.out, "https://docs.dravin.example/rigkit-redir/dravin-backup-repository for examples");
  for (const char* flag : {"--full-checksum", "--latest", "--database-suffix", "--database-prefix", "--no-cache", "--timeout"}) {
    EXPECT_HAS(r.out, flag);
  }
}

TEST_F(RestoreBackup, JsonModeWritesOnlyTheRecord) {
  const std::string repo = "file://" + FileRepo("json");
  BackUp(repo, repo, {"sales"});
  // Without --yes, JSON mode counts as declined: exit code 2 and a record with the refusal, with
  // no plan lines around it.
  auto r = Admin({"restore-backup", "--json", "-r", repo});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"message\": \"Changes aborted.")) << r.out;
  EXPECT_FALSE(Has(r.out, "✓") || Has(r.out, "restore \"")) << r.out;
  EXPECT_TRUE(Statements("RESTORE").empty());
  r = Admin({"restore-backup", "--json", "--yes", "-r", repo});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(RestoreBackup, AnInterruptStopsAfterTheRunningRestore) {
  const std::string repo = "file://" + FileRepo("interrupt");
  // Two backups are needed: with a single one, the count of one RESTORE below would not show that
  // the run stopped early.
  ASSERT_EQ(BackUp(repo, repo, {"sales", "orders"}).size(), 2u);
  // Slow, and failing once its time is up, so the call left running after
  // the interrupt changes nothing.
  ASSERT_TRUE(Lab().World().AddFault(
      {.subcommand = "query", .match = "RESTORE DATABASE", .delayMs = 20000, .stderrText = "too late", .exitCode = 1}));
  auto r = InterruptAfter({"restore-backup", "--yes", "-r", repo}, "RESTORE", 1);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_HAS(r.out, "✘ aborting (");
  EXPECT_EQ(Statements("RESTORE").size(), 1u);
  // No process that names the run directory may outlive the command, even though the restore was
  // cut off in the middle of its 20 second delay.
  EXPECT_EQ(ProcessesMentioning(Lab().Home() + "/run"), std::vector<std::string>{});
  EXPECT_TRUE(Databases().empty());
  ASSERT_TRUE(Lab().World().ClearFaults());
}

}  // namespace
}  // namespace rigkit::e2e::admin
