// The BACKUP and RESTORE statements, read back by the simulated server as a
// server reads them: the location and the CONFIG and CREDENTIALS JSON
// arrive byte for byte as the suite meant them.
#include "backup/repository/statement.h"

#include <gtest/gtest.h>

#include "support/bucket_suite.h"
#include "support/dravinctl_world.h"
#include "support/scratch_dir.h"
#include "util/path.h"
#include "world.h"

namespace rigkit::backup::repository {
namespace {

struct Case {
  std::string label;
  std::shared_ptr<Backend> backend;
  std::string database = "sales";
  std::string name = "nightly";
  std::string statement;  // the exact text, when the case fixes it
};

std::shared_ptr<Backend> fileAt(const std::string& dir) {
  auto b = std::make_shared<BackendFile>();
  b->Dir = dir;
  return b;
}

TEST(GenQueryTest, TheSimulatedServerReadsWhatWasMeant) {
  rigkit::testing::ScratchDir scratch;
  auto world = rigkit::testing::DravinctlWorld::Create();
  ASSERT_TRUE(world) << world.error().What();
  ASSERT_TRUE(world->AddHost("h1"));
  auto master = world->AddNode("h1", {.role = "Master"});
  ASSERT_TRUE(master) << master.error().What();
  for (const char* db : {"sales", "we`ird"}) ASSERT_TRUE(world->AddDatabase(db, 2));
  ASSERT_TRUE(world->Update([](rigkit::testing::sim::World& w) -> Status {
    for (const char* bucket : {"bk", "gbk", "ctr"}) {
      w.backupStores[bucket] = {.kind = bucket == std::string("gbk") ? "gs" : bucket == std::string("ctr") ? "azure" : "s3",
                                .env = {},
                                .discard = true};
    }
    return Ok();
  }));

  auto s3 = std::make_shared<BackendS3>();
  s3->BucketName = "bk";
  s3->KeyPrefix = "pre/fix";
  s3->Config = ConfigS3{.Region = "us-east-1", .EndpointURL = "http://127.0.0.1:9", .ACL = "a&b'c\\d\"e<>"};
  s3->Credentials = CredentialsS3{.AccessKeyID = "AK'ID", .SecretAccessKey = "se\\cr'et\"", .SessionToken = "", .RoleARN = ""};
  auto gs = std::make_shared<BackendGS>();
  gs->BucketName = "gbk";
  gs->Config = std::map<std::string, std::string>{{"k", "v"}};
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
      EXPECT_EQ(*sql, c.statement);
    }
    if (c.label == "gs is S3") {
      EXPECT_NE(sql->find(" TO S3 \"gbk/n4\" CONFIG "), std::string::npos) << *sql;
    }
    if (c.label == "azure") {
      EXPECT_NE(sql->find(" TO AZURE \"ctr/p/n5\" CREDENTIALS "), std::string::npos) << *sql;
    }
    if (c.label == "file") continue;  // /mnt is not ours to write
    auto run = world->Run("h1", {"--json", "--yes", "query", "--dravin-id", *master, "--sql", *sql});
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exitCode, 0) << run->err;
    auto w = world->Read();
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->backupLog.empty());
    const auto& got = w->backupLog.back();
    EXPECT_EQ(got.database, c.database);
    EXPECT_EQ(got.location, util::JoinPath(c.backend->Path(), c.name));
    EXPECT_EQ(got.config, c.backend->BackupConfig());
    EXPECT_EQ(got.credentials, c.backend->BackupCredentials());
  }
}

TEST(GenQueryTest, SecretsInTheirStatementFormsAreMasked) {
  auto s3 = std::make_shared<BackendS3>();
  s3->BucketName = "bk";
  s3->Credentials = CredentialsS3{.AccessKeyID = "AKID", .SecretAccessKey = "se\\cr'et\"", .SessionToken = "", .RoleARN = ""};
  auto sql = GenQuery(*s3, {.BackupName = "n", .DatabaseName = "d", .Type = QueryType::Restore});
  ASSERT_TRUE(sql);
  EXPECT_TRUE(sql->starts_with("RESTORE DATABASE `d` FROM S3 \"bk/n\" CREDENTIALS '")) << *sql;
  CapturedIO cio;
  HideStatementSecrets(cio.io, *s3);
  ASSERT_TRUE(cio.io.Println(*sql));
  const std::string shown = cio.out->Contents();
  EXPECT_EQ(shown.find("se\\\\cr"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("et\\\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("AKID"), std::string::npos) << shown;
  EXPECT_NE(shown.find("*****"), std::string::npos) << shown;
}

}  // namespace
}  // namespace rigkit::backup::repository
