// The backup cache and the repository listing at size:
//   - the cache file of 10 repositories loaded and saved at 1,000, 2,500,
//     5,000 and 10,000 backups (time should grow linearly), and one locked
//     merge of a single added backup into the file of 10,000;
//   - a repository of 1,000 backups on s3rver listed with ListFromBackend,
//     with this process's own CPU time beside the wall time (the store's
//     time is s3rver's, in a process of its own).
//
//   build/test/bench/backup_cache_timing        (goals: load and save each
//                                                under 50 ms at 10,000; the
//                                                listing's own CPU under 10%
//                                                of its wall time)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "backup/cache_file.h"
#include "backup/cache_writer.h"
#include "backup/repository/backend.h"
#include "backup/repository/repository.h"
#include "backup/stores/stores.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/cloud_stores.h"
#include "util/file_system.h"

namespace {

using namespace rigkit;
using Clock = std::chrono::steady_clock;

constexpr int kRepositories = 10;
static int kListed = 1000;
constexpr int kRuns = 5;

backup::Backup makeBackup(int i, const std::string& root) {
  backup::Backup b;
  b.BackupID = std::to_string(i);
  b.ClusterName = "cluster-" + std::to_string(i % 3);
  b.ClusterID = "12345678" + std::to_string(i % 3);
  b.DatabaseName = "db" + std::to_string(i % 17);
  b.StartTimestamp.Time = std::chrono::sys_seconds(std::chrono::seconds(1700000000 + i * 60));
  b.EndTimestamp.Time = b.StartTimestamp.Time + std::chrono::seconds(42);
  b.NumPartitions = 8;
  b.BackupPath = fmt::format("{}/2026-12-16T120000{:06d}-{}-{}-{}/", root, i, b.ClusterID, b.ClusterName, b.DatabaseName);
  b.Checksum = std::string(8 * 13, 'a');
  b.Status = "Success";
  b.SizeInMB = 12;
  return b;
}

backup::BackupMap makeCache(int n) {
  backup::BackupMap m;
  for (int i = 0; i < n; ++i) {
    const std::string repo = fmt::format("s3://bucket/repo{}", i % kRepositories);
    auto b = makeBackup(i, repo.substr(5));
    m[backup::BackupKey::Of(repo, b)] = b;
  }
  return m;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<io::Manager> quietIo() {
  return io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                        std::make_shared<io::BufferWriter>());
}

template <class F>
double bestOf(F f) {
  double best = 1e18;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, ms(Clock::now() - t0));
  }
  return best;
}

int cacheFigures(const std::string& dir) {
  util::OsFileSystem fs;
  auto io = quietIo();
  std::printf("%-28s %10s %10s %10s %10s\n", "backup cache file", "backups", "bytes", "load ms", "save ms");
  for (int n : {1000, 2500, 5000, 10000}) {
    const std::string path = fmt::format("{}/cache-{}.hcl", dir, n);
    const auto cache = makeCache(n);
    double save = bestOf([&] {
      if (auto st = backup::SaveBackupsToDisk(fs, path, cache); !st) std::fprintf(stderr, "%s\n", st.error().What().c_str());
    });
    size_t loaded = 0;
    double load = bestOf([&] { loaded = backup::LoadBackupsFromDisk(fs, path, *io).size(); });
    if (loaded != cache.size()) {
      std::fprintf(stderr, "loaded %zu backups of %zu\n", loaded, cache.size());
      return 1;
    }
    std::printf("%-28s %10d %10ju %10.1f %10.1f\n", "", n, static_cast<uintmax_t>(std::filesystem::file_size(path)), load,
                save);
  }
  // One run's addition merged under the lock into the file of 10,000.
  const std::string path = fmt::format("{}/cache-{}.hcl", dir, 10000);
  int i = 100000;
  double merge = bestOf([&] {
    backup::BackupCache c;
    auto b = makeBackup(i++, "bucket/repo0");
    c.Add("s3://bucket/repo0", b);
    auto st = backup::SaveCacheChanges(Context::Background(), fs, path, c, [](const backup::BackupKey&, const backup::Backup&) -> Result<bool> {
      return true;
    }, *io);
    if (!st) std::fprintf(stderr, "%s\n", st.error().What().c_str());
  });
  std::printf("%-28s %10d %10s %10.1f\n", "locked merge of one backup", 10000, "", merge);
  return 0;
}

int listingFigures() {
  backup::stores::InstallStoreClients();
  auto s3 = testing::S3rver::Start({"bench"});
  if (!s3) {
    std::fprintf(stderr, "s3rver: %s\n", s3.error().What().c_str());
    return 1;
  }
  ::setenv("AWS_ACCESS_KEY_ID", testing::S3rver::kAccessKey, 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", testing::S3rver::kSecretKey, 1);
  auto io = quietIo();
  const std::string location = "s3://bench/repo?region=us-east-1&endpoint_url=" + (*s3)->Endpoint();
  auto backend = backup::repository::NewBackend(Context::Background(), location, *io);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().What().c_str());
    return 1;
  }
  std::shared_ptr<const backup::repository::Backend> shared(std::move(*backend));
  {
    auto bucket = shared->PrefixedBucket(Context::Background());
    if (!bucket) {
      std::fprintf(stderr, "%s\n", bucket.error().What().c_str());
      return 1;
    }
    for (int i = 0; i < kListed; ++i) {
      auto b = makeBackup(i, "bench/repo");
      const std::string dir = b.GetName() + "/";
      auto st = (*bucket)->WriteAll(Context::Background(), dir + b.DatabaseName + ".backup/BACKUP_COMPLETE", b.ToJSON(), {});
      // s3rver, listing with a delimiter, does not descend more than one
      // level below the prefix, so a backup directory holding only
      // "<db>.backup/..." would not show: one small object beside it makes
      // the directory visible (the listing passes it over).
      if (st) st = (*bucket)->WriteAll(Context::Background(), dir + "s3rver-visible", "", {});
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().What().c_str());
        return 1;
      }
    }
    (void)(*bucket)->Close();
  }
  auto repo = backup::repository::NewRepository(shared, backup::BackupCache());
  std::printf("\n%-28s %10s %10s %10s %10s\n", "ListFromBackend on s3rver", "backups", "wall ms", "own CPU ms", "CPU/wall");
  for (int r = 0; r < 3; ++r) {
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    auto listed = repo.ListFromBackend(Context::Background(), *io);
    double wall = ms(Clock::now() - t0);
    double cpu = (cpuSeconds() - cpu0) * 1000;
    if (!listed || listed->size() != static_cast<size_t>(kListed)) {
      std::fprintf(stderr, "listing: %s\n", listed ? fmt::format("{} backups", listed->size()).c_str() : listed.error().What().c_str());
      return 1;
    }
    std::printf("%-28s %10zu %10.0f %10.0f %9.1f%%\n", "", listed->size(), wall, cpu, 100 * cpu / wall);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument: the number of backups listed (1,000 by default).
  if (argc > 1) kListed = std::atoi(argv[1]);
  char tmpl[] = "/tmp/backup-cache-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int rc = cacheFigures(tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (rc != 0) return rc;
  return listingFigures();
}
