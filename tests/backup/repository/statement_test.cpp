// The BACKUP and RESTORE statements, read back by the simulated server as a
// server reads them: the location and the CONFIG and CREDENTIALS JSON
// arrive byte for byte as the suite meant them.
#include "backup/repository/statement.h"

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "support/bucket_suite.h"
#include "support/dravinctl_world.h"
#include "support/scratch_dir.h"
#include "util/path.h"
#include "world.h"

namespace rigkit::backup::repository {
namespace {

// The label is more than a trace: the loop below compares it to choose extra checks and to skip
// sending, so renaming one changes what is tested.
struct Case {
  std::string label;
  std::shared_ptr<Backend> backend;
  std::string database = "sales";
  std::string name = "nightly";
  std::string statement;  // the exact text, when the case fixes it
};

// This only names the directory and does not create it.
std::shared_ptr<Backend> fileAt(const std::string& dir) {
  auto b = std::make_shared<BackendFile>();
  b->Dir = dir;
  return b;
}

// A simulated world of one host whose one node is the master aggregator.
class SimulatedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = rigkit::testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world = std::make_unique<rigkit::testing::DravinctlWorld>(std::move(*w));
    ASSERT_TRUE(world->AddHost("h1"));
    auto m = world->AddNode("h1", {.role = "Master"});
    ASSERT_TRUE(m) << m.error().What();
    master = *m;
  }
  // The exit code is left to the caller, since refused statements are expected in some cases.
  // EXPECT is used because a fatal assertion cannot return from a function that yields a value; if
  // no run was made, the failure is recorded and a default SimRun comes back.
  rigkit::testing::SimRun Send(const std::string& sql) {
    auto run = world->Run("h1", {"--json", "--yes", "query", "--dravin-id", master, "--sql", sql});
    EXPECT_TRUE(run);
    return run ? *run : rigkit::testing::SimRun{};
  }
  std::unique_ptr<rigkit::testing::DravinctlWorld> world;
  std::string master;
};

TEST_F(SimulatedServer, ReadsTheStatementAsMeant) {
  rigkit::testing::ScratchDir scratch;
  // The second name holds a backquote, which the statement has to double inside its quoting:
  // we`ird becomes `we``ird`.
  for (const char* db : {"sales", "we`ird"}) ASSERT_TRUE(world->AddDatabase(db, 2));
  ASSERT_TRUE(world->Update([](rigkit::testing::sim::World& w) -> Status {
    for (const char* bucket : {"bk", "gbk", "ctr"}) {
      // The loop variable is a C string, so it is compared through std::string; a plain == would
      // compare pointers.
      w.backupStores[bucket] = {.kind = bucket == std::string("gbk") ? "gs" : bucket == std::string("ctr") ? "azure" : "s3",
                                .env = {},
                                .discard = true};
    }
    return Ok();
  }));

  // The values mix characters that matter at different layers: the double quote and backslash are
  // escaped in JSON, the single quote would end a single-quoted SQL string, and some JSON encoders
  // rewrite &, < and >.
  auto s3 = std::make_shared<BackendS3>();
  s3->BucketName = "bk";
  s3->KeyPrefix = "pre/fix";
  s3->Config = ConfigS3{.Region = "us-east-1", .EndpointURL = "http://127.0.0.1:9", .ACL = "a&b'c\\d\"e<>"};
  s3->Credentials = CredentialsS3{.AccessKeyID = "AK'ID", .SecretAccessKey = "se\\cr'et\"", .SessionToken = "", .RoleARN = ""};
  auto gs = std::make_shared<BackendGS>();
  gs->BucketName = "gbk";
  gs->Config = std::map<std::string, std::string>{{"k", "v"}};
  // These credentials are themselves JSON text holding both real line breaks and the two-character
  // escape \n inside private_key. Both must survive, so neither may be turned into the other.
  gs->Credentials = CredentialsGS{
      "{\n  \"type\": \"service_account\",\n  \"private_key\": \"-----BEGIN KEY-----\\nAB'C\\\\D\\n-----END KEY-----\\n\"\n}\n"};
  auto az = std::make_shared<BackendAzure>();
  az->Container = "ctr";
  az->BlobPrefix = "p";
  az->Credentials = {"devstoreaccount1", "k3y=="};

  const std::string odd = scratch.Path("we\"ird\\dir\nx");
  std::vector<Case> cases = {
      {"file", fileAt("/mnt/backups"), "sales", "nightly", "BACKUP DATABASE `sales` TO \"/mnt/backups/nightly\""},
      {"backquote", fileAt(scratch.Dir()), "we`ird", "n1", "BACKUP DATABASE `we``ird` TO \"" + scratch.Dir() + "/n1\""},
      {"odd location", fileAt(odd), "sales", "n2", ""},
      {"s3 config and credentials", s3, "sales", "n3", ""},
      {"gs is S3", gs, "sales", "n4", ""},
      {"azure", az, "sales", "n5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sql = GenQuery(*c.backend, {.BackupName = c.name, .DatabaseName = c.database, .Type = QueryType::Backup});
    ASSERT_TRUE(sql) << sql.error().What();
    if (!c.statement.empty()) {
      // Only cases that give an exact text are compared here. The others rely on what the server
      // read back.
      EXPECT_EQ(*sql, c.statement);
    }
    if (c.label == "gs is S3") {
      EXPECT_NE(sql->find(" TO S3 \"gbk/n4\" CONFIG "), std::string::npos) << *sql;
    }
    if (c.label == "azure") {
      // The location is container, prefix and name joined, "ctr", "p" and "n5" giving "ctr/p/n5".
      // CREDENTIALS follows it directly, so no CONFIG clause may appear for this backend.
      EXPECT_NE(sql->find(" TO AZURE \"ctr/p/n5\" CREDENTIALS "), std::string::npos) << *sql;
    }
    if (c.label == "file") continue;  // /mnt is not ours to write
    auto run = Send(*sql);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto w = world->Read();
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->backupLog.empty());
    // Each statement is checked right after it was sent, so the last log entry is the one it
    // produced.
    const auto& got = w->backupLog.back();
    EXPECT_EQ(got.database, c.database);
    EXPECT_EQ(got.location, util::JoinPath(c.backend->Path(), c.name));
    // The expected values are the backend's own unescaped strings, so a quoting mistake in
    // GenQuery shows up as a difference after the server has decoded the statement.
    EXPECT_EQ(got.config, c.backend->BackupConfig());
    EXPECT_EQ(got.credentials, c.backend->BackupCredentials());
  }
}

// What a restore statement finds: the simulated server reads the backup it
// names and records the database under the restored name, or refuses.
TEST_F(SimulatedServer, RestoresFromTheNamedBackup) {
  rigkit::testing::ScratchDir scratch;
  // The count of 3 is what the loop below looks for when it decides whether a database was
  // restored.
  ASSERT_TRUE(world->AddDatabase("sales", 3));
  auto repo = fileAt(scratch.Dir());
  auto backup = GenQuery(*repo, {.BackupName = "b1", .DatabaseName = "sales", .Type = QueryType::Backup});
  ASSERT_TRUE(backup);
  // The backup really has to run first, because the cases read and remove the files it leaves
  // under b1.
  ASSERT_EQ(Send(*backup).exitCode, 0);

  // The order of the cases matters: the last one deletes a snapshot from b1, so any case that
  // needs b1 intact must come before it. For a restore, BackupName carries the path down to the
  // database's own backup, such as b1/sales.backup; b1 alone is refused.
  struct RestoreCase {
    std::string label;
    std::string location;  // below the repository
    std::string as;
    std::function<void()> before;
    std::string error;  // part of the failure; empty: restored
  } cases[] = {
      {"restored under a new name", "b1/sales.backup", "old_sales_2", nullptr, ""},
      {"the name is taken", "b1/sales.backup", "sales", nullptr, "database exists"},
      {"no such backup", "b9/sales.backup", "x1", nullptr, "BACKUP_COMPLETE does not exist"},
      {"no database backup named", "b1", "x2", nullptr, "names no database backup"},
      {"a snapshot missing", "b1/sales.backup", "x3",
       [&] { std::filesystem::remove(scratch.Path("b1/sales_1.backup")); }, "is missing sales_1.backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before();
    auto sql = GenQuery(*repo, {.BackupName = c.location, .DatabaseName = c.as, .Type = QueryType::Restore});
    ASSERT_TRUE(sql) << sql.error().What();
    auto run = Send(*sql);
    auto w = world->Read();
    ASSERT_TRUE(w);
    bool present = false;
    for (const auto& d : w->cluster.databases) present = present || (d.name == c.as && d.partitions == 3);
    if (c.error.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(present);
      EXPECT_EQ(w->backupLog.back().kind, "RESTORE");
      EXPECT_EQ(w->backupLog.back().database, c.as);
    } else {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
      // "sales" exists from the start and must outlast the refused restore. Any other name must
      // not appear after a failure.
      EXPECT_EQ(present, c.as == "sales");
    }
  }
  // A read of a missing backup leaves no directory behind.
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("b9")));
}

// The secret in memory is se\cr'et", but JSON writes its backslash and double quote with a
// backslash in front, so a mask that knew only the raw value would not match the statement.
TEST(GenQueryTest, SecretsInTheirStatementFormsAreMasked) {
  auto s3 = std::make_shared<BackendS3>();
  s3->BucketName = "bk";
  s3->Credentials = CredentialsS3{.AccessKeyID = "AKID", .SecretAccessKey = "se\\cr'et\"", .SessionToken = "", .RoleARN = ""};
  auto sql = GenQuery(*s3, {.BackupName = "n", .DatabaseName = "d", .Type = QueryType::Restore});
  ASSERT_TRUE(sql);
  EXPECT_TRUE(sql->starts_with("RESTORE DATABASE `d` FROM S3 \"bk/n\" CREDENTIALS '")) << *sql;
  CapturedIO cio;
  // The secrets have to be registered before the statement is printed.
  HideStatementSecrets(cio.io, *s3);
  ASSERT_TRUE(cio.io.Println(*sql));
  const std::string shown = cio.out->Contents();
  // The searches use pieces from either side of the single quote, so they do not depend on how
  // that character is written in the statement.
  EXPECT_EQ(shown.find("se\\\\cr"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("et\\\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("AKID"), std::string::npos) << shown;
  // Finding the mask shows that the statement was printed at all; with empty output the searches
  // above would pass too.
  EXPECT_NE(shown.find("*****"), std::string::npos) << shown;
}

}  // namespace
}  // namespace rigkit::backup::repository
