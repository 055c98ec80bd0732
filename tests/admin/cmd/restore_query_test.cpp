// The restore statement of one backup: the database's backup inside the
// backup as its location, the restored name, and completion documents whose
// names would lead the server out of the backup refused.
#include <gtest/gtest.h>

#include "admin/cmd/restore_backup.h"
#include "backup/repository/statement.h"

namespace rigkit::admin::cmd {
namespace {

namespace repo = backup::repository;

TEST(NewRestoreQueryTest, LocationNameAndRefusals) {
  repo::BackendFile file;
  file.Dir = "/mnt/bk";
  repo::BackendS3 s3;
  s3.BucketName = "bk";
  s3.KeyPrefix = "p";
  struct Case {
    std::string label;
    const repo::Backend* backend;
    std::string path, database, restored;
    std::string statement;  // empty: refused
    // The backup's location the plan and the outcome lines show: the
    // repository's own path and the backup's name, whatever prefix the
    // record gives; empty: the recorded path, as it is the same.
    std::string shown = "";
  } cases[] = {
      {"file", &file, "/mnt/bk/N1/", "sales", "old_sales_2", "RESTORE DATABASE `old_sales_2` FROM \"/mnt/bk/N1/sales.backup\""},
      {"object store", &s3, "bk/p/N1/", "sales", "sales", "RESTORE DATABASE `sales` FROM S3 \"bk/p/N1/sales.backup\""},
      {"a backquote", &file, "/mnt/bk/N1/", "we`ird", "we`ird", "RESTORE DATABASE `we``ird` FROM \"/mnt/bk/N1/we`ird.backup\""},
      {"a slash in the database", &file, "/mnt/bk/N1/", "../../etc/x", "x", ""},
      {"a parent as the name", &file, "/mnt/bk/../", "sales", "sales", ""},
      {"no name", &file, "sales", "sales", "sales", ""},
      {"a backslash in the database", &file, "/mnt/bk/N1/", "..\\x", "x", ""},
      {"a NUL in the database", &s3, "bk/p/N1/", std::string("a\0b", 3), "x", ""},
      {"a backslash in the name", &s3, "bk/p/..\\/", "sales", "sales", ""},
      {"the current directory as the name", &file, "/mnt/bk/./", "sales", "sales", ""},
      {"a record that names another place", &file, "/srv/elsewhere/N1/", "sales", "sales",
       "RESTORE DATABASE `sales` FROM \"/mnt/bk/N1/sales.backup\"", "/mnt/bk/N1/"},
      {"a record that names another bucket", &s3, "other/q/N1/", "sales", "sales",
       "RESTORE DATABASE `sales` FROM S3 \"bk/p/N1/sales.backup\"", "bk/p/N1/"},
      {"a record whose prefix writes lines of its own", &file,
       "\x1b[1A\r  \xc2\xb7 restore \"sales\" from file:///mnt/safe\n/N1/", "sales", "sales",
       "RESTORE DATABASE `sales` FROM \"/mnt/bk/N1/sales.backup\"", "/mnt/bk/N1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    backup::Backup b;
    b.BackupPath = c.path;
    b.DatabaseName = c.database;
    auto q = newRestoreQuery(*c.backend, b, c.restored);
    if (c.statement.empty()) {
      EXPECT_FALSE(q);
      continue;
    }
    ASSERT_TRUE(q) << q.error().What();
    EXPECT_EQ(q->SQLStatement, c.statement);
    EXPECT_EQ(q->Path, c.shown.empty() ? c.path : c.shown);
    EXPECT_EQ(q->DatabaseName, c.restored);
    EXPECT_EQ(q->Scheme, c.backend->GetScheme());
    EXPECT_TRUE(q->BackupName.empty());
  }
}

}  // namespace
}  // namespace rigkit::admin::cmd
