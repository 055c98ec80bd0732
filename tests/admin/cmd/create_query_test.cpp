// The name and statement of a new backup: whatever the cluster calls
// itself, the name is one element below the repository, so that the backup
// made is one that the listing, restore and deletion take as a backup.
#include <gtest/gtest.h>

#include "admin/cmd/create_backup.h"
#include "backup/backup.h"
#include "backup/repository/backend.h"

namespace rigkit::admin::cmd {
namespace {

namespace repo = backup::repository;

TEST(NewBackupQueryTest, EveryClusterNameGivesAPlainBackupName) {
  repo::BackendFile file;
  file.Dir = "/mnt/bk";
  struct Case {
    std::string label;
    std::string clusterName;
    std::string namePart;  // what the cluster name becomes in the backup's name
  } cases[] = {
      {"a plain name", "prod", "prod"},
      {"dots and dashes", "db.v2-eu", "db.v2-eu"},
      {"a slash", "eu/west", "eu_west"},
      {"a backslash", "eu\\west", "eu_west"},
      {"a NUL", std::string("eu\0west", 7), "eu_west"},
      {"only dots", "..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto q = newQuery(file, "1234", c.clusterName, "sales");
    ASSERT_TRUE(q) << q.error().What();
    EXPECT_TRUE(backup::IsPlainName(q->BackupName)) << q->BackupName;
    EXPECT_TRUE(q->BackupName.ends_with("-1234-" + c.namePart + "-sales")) << q->BackupName;
    EXPECT_EQ(q->Path, "/mnt/bk/" + q->BackupName);
    EXPECT_EQ(q->SQLStatement, "BACKUP DATABASE `sales` TO \"/mnt/bk/" + q->BackupName + "\"");
  }
}

}  // namespace
}  // namespace rigkit::admin::cmd
