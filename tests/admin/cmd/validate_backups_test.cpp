// The parallel validation step over a small file repository: a line per
// backup as its result arrives, and an interrupt ending the wait.
#include "admin/cmd/validate_backup.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "support/scratch_dir.h"

namespace rigkit::admin::cmd {
namespace {

namespace repo = backup::repository;

// Builds a file repository in a scratch directory and keeps the matching backup records, so that a
// test can run validateBackups over both and read the printed lines from out_.
class ValidateBackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = config::NewEnv("", "");
    env_->Io = io::NewManager(std::make_shared<io::StringReader>(""), out_, std::make_shared<io::BufferWriter>());
    env_->Parallelism = 3;
    auto backend = repo::NewBackend(Context::Background(), "file://" + dir_.Dir(), *env_->Io);
    // A fatal failure here makes the framework skip the test body, which would otherwise use an
    // empty backend_.
    ASSERT_TRUE(backend) << backend.error().What();
    backend_ = std::shared_ptr<const repo::Backend>(std::move(*backend));
    auto bucket = backend_->PrefixedBucket(Context::Background());
    ASSERT_TRUE(bucket);
    // Five backups of one partition each; b3 lacks its snapshot.
    for (int i = 0; i < 5; ++i) {
      backup::Backup b;
      b.DatabaseName = "db";
      b.NumPartitions = 1;
      // The closing slash matters: GetName takes the element before the last slash, so ".../b3/"
      // gives "b3".
      b.BackupPath = dir_.Dir() + "/b" + std::to_string(i) + "/";
      const std::string n = b.GetName();
      ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), repo::getReferencePartitionKey("file", n, "db"), "r", {}));
      if (i != 3) {
        // One partition means one snapshot, at index 0.
        ASSERT_TRUE((*bucket)->WriteAll(Context::Background(), repo::getRowstoreSnapshotKey("file", n, "db", 0), "s", {}));
      }
      backups_.push_back(b);
    }
  }

  // Declared first and so destroyed last, after the backend that works inside this directory.
  rigkit::testing::ScratchDir dir_;
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<config::Env> env_;
  std::shared_ptr<const repo::Backend> backend_;
  std::vector<backup::Backup> backups_;
};

TEST_F(ValidateBackupsTest, EveryResultArrivesWithItsLine) {
  auto r = repo::NewRepository(backend_, *env_);
  auto results = validateBackups(Context::Background(), *env_, backups_, r, false);
  // An invalid backup does not fail the call; it comes back as a result whose Err is set, so all
  // five results are expected.
  ASSERT_TRUE(results) << results.error().What();
  ASSERT_EQ(results->size(), 5u);
  std::vector<std::string> invalid;
  for (const auto& res : *results) {
    if (res.Err) invalid.push_back(res.Backup.GetName());
  }
  // Comparing the whole list also catches a valid backup reported as invalid, or b3 reported
  // twice.
  EXPECT_EQ(invalid, std::vector<std::string>{"b3"});
  const std::string out = out_->Contents();
  // Each line is searched for separately, because parallel results may arrive in any order.
  for (const char* valid : {"b0", "b1", "b2", "b4"}) {
    EXPECT_NE(out.find(std::string("✓ ") + valid + " is valid\n"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("✘ b3 is not valid:\nrowstore snapshot (b3/db_0.backup) doesn't exist\n\n"), std::string::npos)
      << out;
}

TEST_F(ValidateBackupsTest, AnEndedContextAbortsWithItsError) {
  auto r = repo::NewRepository(backend_, *env_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome certain: the wait ends with the context's error
  // instead of a list of results.
  cancel();
  auto results = validateBackups(ctx, *env_, backups_, r, true);
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(ErrCanceled)) << results.error().What();
  EXPECT_NE(out_->Contents().find("✘ aborting (context canceled)\n"), std::string::npos) << out_->Contents();
}

}  // namespace
}  // namespace rigkit::admin::cmd
