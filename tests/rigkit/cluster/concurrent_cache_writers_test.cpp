// Two runs of the suite closing at the same moment, over and over: each
// writes the node cache and merges its new backups into the backup cache.
// The node cache is one run's picture, rewritten whole, so any reader sees
// exactly one run's file; the backup cache merges, so no run's backup is
// lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/cache_file.h"
#include "backup/cache_writer.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster/snapshot_file.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::cluster {
namespace {

namespace fs = std::filesystem;
using dravin::role::Role;

constexpr int kSaves = 30;

std::shared_ptr<io::Manager> quietIo() {
  return io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                        std::make_shared<io::BufferWriter>());
}

// What run `who` knows: three nodes of its own on its own host.
system::HostList hostsOf(char who) { return {system::NewRemoteHost(std::string(1, who), "", "", "", "", std::nullopt)}; }
std::vector<Node> nodesOf(char who) {
  std::vector<Node> out;
  for (int i = 0; i < 3; ++i) {
    Node n;
    n.DravinID = std::string(10, who) + std::to_string(i);
    n.Role = i == 0 ? Role::Master : Role::Leaf;
    n.Port = 3306 + i;
    out.push_back(n);
  }
  return out;
}

// One run: lists its host, writes the node cache, adds one backup.
int runOnce(char who, int round, const std::string& nodeCache, const std::string& backupCache) {
  util::OsFileSystem osfs;
  auto io = quietIo();
  NodeLister lister = [who](const Context&, const system::HostPtr&) -> Result<std::vector<Node>> {
    return nodesOf(who);
  };
  auto snap = LoadSnapshotFromDiskWith(osfs, nodeCache, io, nullptr, hostsOf(who), 2, lister);
  if (auto [nodes, st] = snap->ListNodesAllHosts(Context::Background()); !st || nodes.size() != 3) return 3;
  if (!snap->SaveToDisk(osfs, nodeCache, util::GetCurrentUserInfo())) return 4;

  backup::BackupCache cache;
  backup::Backup b;
  b.BackupID = fmt::format("{}-{}", who, round);
  b.DatabaseName = "db";
  b.BackupPath = "s3://bucket/" + b.BackupID + "/";
  b.SizeInMB = 1;
  b.StartTimestamp = *backup::BackupCompleteTime::Parse("2020-03-04 17:05:09");
  b.EndTimestamp = *backup::BackupCompleteTime::Parse("2020-03-04 17:06:00");
  cache.Add("s3://bucket", b);
  auto still = [](const backup::BackupKey&, const backup::Backup&) -> Result<bool> { return true; };
  if (!backup::SaveCacheChanges(Context::Background(), osfs, backupCache, cache, still, *io)) return 5;
  return 0;
}

// The node IDs a node cache file holds, or the load error.
Result<std::set<std::string>> idsIn(const std::string& path) {
  util::OsFileSystem osfs;
  auto loaded = SnapshotFile().LoadFromDisk(osfs, path);
  if (!loaded) return Fail(loaded.error());
  auto* rec = util::RecordAs<SnapshotFileV1>(*loaded);
  if (rec == nullptr) return Fail(Error("another version"));
  std::set<std::string> ids;
  for (const auto& n : rec->Nodes) ids.insert(n.DravinID);
  return ids;
}

std::set<std::string> idsOf(char who) {
  std::set<std::string> out;
  for (const auto& n : nodesOf(who)) out.insert(n.DravinID);
  return out;
}

TEST(ConcurrentCacheWriters, TwoRunsClosingAtOnceKeepOneWholeNodeCacheAndEveryBackup) {
  char tmpl[] = "/tmp/rigkit_cache_writersXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string nodeCache = dir + "/rigkit-cache.hcl", backupCache = dir + "/rigkit-backup-cache.hcl";
  // Both runs start from a cache the other has written, as runs on one
  // management host do.
  ASSERT_EQ(runOnce('a', -1, nodeCache, backupCache), 0);

  std::vector<pid_t> kids;
  for (char who : {'a', 'b'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kSaves; ++r) {
        if (int rc = runOnce(who, r, nodeCache, backupCache); rc != 0) _exit(rc);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Meanwhile every read of the node cache finds one run's whole file.
  std::map<pid_t, int> exits;
  for (int reads = 0; exits.size() < kids.size(); ++reads) {
    auto ids = idsIn(nodeCache);
    ASSERT_TRUE(ids) << ids.error().What();
    EXPECT_TRUE(*ids == idsOf('a') || *ids == idsOf('b')) << "a mixed or partial node cache, read " << reads;
    for (pid_t k : kids) {
      int status = 0;
      if (!exits.contains(k) && ::waitpid(k, &status, WNOHANG) == k) exits[k] = status;
    }
  }
  for (const auto& [kid, status] : exits) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << kid << " ended with " << status;
  }

  auto last = idsIn(nodeCache);
  ASSERT_TRUE(last) << last.error().What();
  EXPECT_TRUE(*last == idsOf('a') || *last == idsOf('b'));
  struct stat st {};
  ASSERT_EQ(::stat(nodeCache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);

  util::OsFileSystem osfs;
  auto io = quietIo();
  backup::BackupMap backups = backup::LoadBackupsFromDisk(osfs, backupCache, *io);
  std::set<std::string> names;
  for (const auto& [key, b] : backups) names.insert(b.BackupID);
  EXPECT_EQ(names.size(), static_cast<size_t>(2 * kSaves + 1)) << "a run's backup was lost";
  for (char who : {'a', 'b'}) {
    for (int r = 0; r < kSaves; ++r) EXPECT_TRUE(names.contains(fmt::format("{}-{}", who, r))) << who << r;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rigkit::cluster
