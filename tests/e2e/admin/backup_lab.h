// The backup commands of dravin-admin end to end: three loopback hosts
// with a simulated cluster whose master writes backups into a file
// repository, s3rver, azurite and the Google stand-in. Host 3 sees an
// empty directory of its own in place of BlindDir() (a mount namespace),
// for the accessibility check.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/repository/bucket.h"
#include "e2e/admin/admin_lab.h"
#include "fake_gcs.h"
#include "support/cloud_stores.h"
#include "support/subprocess.h"

namespace rigkit::e2e::admin {

class BackupSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  AdminLab& Lab() { return *lab_; }
  // dravin-admin with the store variables of every stand-in, and `extra`.
  testing::ProcessResult Admin(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra = {}, const std::string& input = "") const;
  std::map<std::string, std::string> AdminEnv() const;

  // A fresh file repository directory (writable by the simulated server).
  std::string FileRepo(const std::string& name) const;
  // Locations of the four kinds; `prefix` keeps tests apart.
  std::string S3Location(const std::string& prefix) const;
  std::string AzureLocation(const std::string& prefix) const;
  std::string GSLocation(const std::string& prefix) const;
  std::string BlindDir() const { return blind_; }
  std::string BackupCacheFile() const { return lab_->Home() + "/data/dravin-rigkit/backup-cache.hcl"; }

  // The repository at `location` opened through the suite's bucket code,
  // with the stand-ins' credentials; keys are relative to its path.
  std::unique_ptr<backup::repository::Bucket> OpenRepository(const std::string& location) const;
  // Fixtures that break one object of a backup: removed, or one byte in its
  // middle changed (its size kept, so only a full check sees it).
  void RemoveObject(const std::string& location, const std::string& key) const;
  // Deletes every object of the suite's cloud stores, which the suite's
  // tests share.
  void EmptyStores() const;
  void AlterObject(const std::string& location, const std::string& key) const;

  // The backups of the cache file, by repository ID.
  std::map<std::string, std::vector<backup::Backup>> Cached() const;

  // The databases of the world: name and partitions, all online.
  void SetDatabases(const std::vector<std::pair<std::string, int64_t>>& dbs);
  // The BACKUP and RESTORE statements the simulator received since SetUp.
  std::vector<std::string> Statements(const std::string& kind) const;
  // Runs dravin-admin with `args` and interrupts it (SIGINT) shortly after
  // `count` statements of `kind` have reached the simulator; how it ended
  // (code -1 when they never did, with the output in `err`).
  testing::ProcessResult InterruptAfter(const std::vector<std::string>& args, const std::string& kind,
                                        size_t count) const;
  // The command lines of running processes that mention `text`.
  static std::vector<std::string> ProcessesMentioning(const std::string& text);

  static inline AdminLab* lab_ = nullptr;
  static inline std::string setupError_;
  static inline std::unique_ptr<testing::S3rver> s3_;
  static inline std::unique_ptr<testing::Azurite> azure_;
  static inline std::unique_ptr<fakes::FakeGCS> gcs_;
  static inline std::string blind_, work_, gcsDoc_;
  static inline rigkit::fakes::RSAKeyPair gcsKey_;
  std::vector<std::string> ids_;
};

}  // namespace rigkit::e2e::admin
