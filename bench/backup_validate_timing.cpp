// The backup commands as whole processes:
//   1. validate-backup --full-checksum of a 1 GiB backup in a file
//      repository (8 partitions, each with columnstore files): throughput
//      and peak resident size beside the quick check of the same backup;
//   2. validate-backup --all over 200 small backups on azurite, at
//      parallelism 1 and 16;
//   3. list-backups from a cache file of 10,000 backups.
// Goals: 1 GB/s or more with under 32 MB of resident growth; list-backups
// under 150 ms. Run through bench/backup_validate_bench.sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "backup/backup.h"
#include "backup/cache_file.h"
#include "backup/repository/backend.h"
#include "backup/repository/repository.h"
#include "backup/stores/azure.h"
#include "backup/stores/stores.h"
#include "fakes/dravinctl/crc32c.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/cloud_env.h"
#include "support/cloud_stores.h"
#include "util/file_system.h"

// Generates synthetic backups, runs the admin program on them as a child process, and prints
// median wall times and, for the full checksum, peak memory. main stores the program's path in a
// global and points HOME and the XDG directories into the work directory; posix_spawn hands that
// environment to the children, so both must be done before the first run. Each of the three parts
// then builds its own data, goes through median and runAdmin, and prints its figures. As the
// program runs in its own process, the buffers used to generate data do not count as its memory.
extern char** environ;

namespace {

using namespace rigkit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace repo = backup::repository;

// Result of one child process. The code stays -1 when the spawn fails and is -1 when a signal ends
// the child, so median, which accepts only 0, stops on both.
struct Run {
  int code = -1;
  double seconds = 0;
  long maxRssKB = 0;
};

// Set by main before a part runs. posix_spawn does no PATH search, so this has to be a path to the
// program.
std::string admin;

// One dravin-admin run, its output thrown away.
Run runAdmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{admin};
  argv.insert(argv.end(), args.begin(), args.end());
  // The spawn call wants a null-ended array of mutable pointers. They point into the strings of
  // argv, so argv must be complete before this loop and must outlive the call.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/tmp/backup-validate-timing.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  Run r;
  if (posix_spawn(&pid, admin.c_str(), &fa, nullptr, cargv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  // An interrupted wait (EINTR) is no result, so it is repeated. wait4 also returns the usage of
  // this one child, where getrusage(RUSAGE_CHILDREN) would give the largest peak of the children
  // waited for so far.
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKB = ru.ru_maxrss;
  return r;
}

// Runs the command in sequence, sorts by wall time and returns the middle run whole: index 1 of 3,
// index 5 of 11. Its peak memory is thus that of the run with the median time, not a median of the
// peaks. One non-zero exit code ends the benchmark. `times` must be at least 1, or there is no run
// to return.
Run median(int times, const std::vector<std::string>& args) {
  std::vector<Run> runs;
  for (int i = 0; i < times; ++i) runs.push_back(runAdmin(args));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  for (const auto& r : runs) {
    if (r.code != 0) {
      std::ifstream f("/tmp/backup-validate-timing.err");
      fmt::print(stderr, "dravin-admin failed ({}): {}\n", r.code, std::string(std::istreambuf_iterator<char>(f), {}));
      std::exit(1);
    }
  }
  return runs[runs.size() / 2];
}

// Bytes that do not repeat within a megabyte, so no store or cache can
// shortcut them.
void fill(std::string& buf, uint64_t seed) {
  // An xorshift generator, which would yield zeros forever from a state of zero; the + 1 keeps
  // seed 0 from giving that state.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

// Writes `bytes` of generated data to `path`, extending the running CRC.
uint32_t writeObject(const std::string& path, size_t bytes, uint64_t seed, uint32_t crc = 0) {
  std::ofstream f(path, std::ios::binary);
  std::string buf(4 << 20, '\0');
  // Each 4 MiB block takes the next seed, and the last may be cut: 96 MiB are 24 whole blocks,
  // while for 1 MiB the buffer is filled but only its first quarter is written and checksummed.
  for (size_t done = 0; done < bytes; done += buf.size()) {
    fill(buf, seed++);
    const size_t n = std::min(buf.size(), bytes - done);
    f.write(buf.data(), static_cast<std::streamsize>(n));
    crc = rigkit::testing::sim::TableCrc32c(std::string_view(buf.data(), n), crc);
  }
  return crc;
}

// The zero padding keeps the boundaries when CRCs are joined into one string: 0x1a2b becomes
// 00001a2b.
std::string hex(uint32_t crc) { return fmt::format("{:08x}", crc); }

// `chain` is the joined CRCs of the backup's objects, in order. `n` gives both the ID and the
// start time, one second later for each step, so the records of one data set differ in both.
backup::Backup record(const std::string& path, const std::string& name, const std::string& db, int64_t parts,
                      std::string chain, int n) {
  backup::Backup b;
  b.BackupID = std::to_string(n);
  b.ClusterID = "1234567890";
  b.ClusterName = "bench";
  b.DatabaseName = db;
  b.NumPartitions = parts;
  b.BackupPath = path + "/" + name + "/";
  b.Checksum = std::move(chain);
  b.Status = "Success";
  b.StartTimestamp.Time = std::chrono::sys_seconds(std::chrono::seconds(1700000000 + n));
  b.EndTimestamp.Time = b.StartTimestamp.Time + std::chrono::seconds(60);
  return b;
}

// The chain gets one CRC for db.backup, then two for each partition: 1 + 8 * 2 = 17 CRCs, or 136
// digits. The data comes to 1 + 8 * (96 + 2 * 16) = 1025 MiB.
void fullChecksum(const std::string& work) {
  const std::string dir = work + "/big";
  const std::string name = "2026-01-01T000000000001-1234567890-bench-big";
  fs::create_directories(dir + "/" + name);
  constexpr size_t kMiB = 1 << 20;
  constexpr int kParts = 8;
  // Per partition: a 96 MiB snapshot and two columnstore files of 16 MiB.
  std::string chain = hex(writeObject(dir + "/" + name + "/db.backup", 1 * kMiB, 1));
  size_t total = kMiB;
  for (int p = 0; p < kParts; ++p) {
    chain += hex(writeObject(fmt::format("{}/{}/db_{}.backup", dir, name, p), 96 * kMiB, 100 + p * 10));
    total += 96 * kMiB;
    // Starts at 0 for each partition and runs on through both files, so the two together add a
    // single CRC to the chain.
    uint32_t columns = 0;
    for (int c = 0; c < 2; ++c) {
      columns = writeObject(fmt::format("{}/{}/db_{}.backup_columns{}.tar", dir, name, p, c), 16 * kMiB,
                            1000 + p * 10 + c, columns);
      total += 16 * kMiB;
    }
    chain += hex(columns);
  }
  // Written last because the record carries the finished chain. The temporary stream closes at the
  // end of the statement, so the file is complete before the first child reads it.
  std::ofstream(dir + "/" + name + "/BACKUP_COMPLETE") << record(dir, name, "db", kParts, chain, 1).ToJSON();
  const std::string location = "file://" + dir;
  // The cache learns the backup; the objects are then in the page cache.
  (void)median(1, {"list-backups", "--no-cache", "--all", "-r", location});
  const Run quick = median(3, {"validate-backup", "--all", "-r", location});
  const Run full = median(3, {"validate-backup", "--all", "--full-checksum", "-r", location});
  // Decimal gigabytes, although the size is printed in GiB: 1025 MiB are 1,074,790,400 bytes, so a
  // run of 0.5 s would give 2.15 GB/s.
  const double gbps = static_cast<double>(total) / full.seconds / 1e9;
  fmt::print("validate-backup --full-checksum, {:.2f} GiB file repository (8 partitions, columnstore files):\n",
             static_cast<double>(total) / (1 << 30));
  fmt::print("  {:.3f} s, {:.2f} GB/s (goal: 1 GB/s or more)\n", full.seconds, gbps);
  fmt::print("  peak resident {:.1f} MB; the quick check of it {:.1f} MB: {:.1f} MB above (goal: under 32 MB)\n",
             full.maxRssKB / 1024.0, quick.maxRssKB / 1024.0, (full.maxRssKB - quick.maxRssKB) / 1024.0);
  fs::remove_all(dir);
}

void azureAll(const std::string& work) {
  auto az = rigkit::testing::Azurite::Start();
  if (!az) {
    fmt::print(stderr, "azurite: {}\n", az.error().What());
    std::exit(1);
  }
  ::setenv("SSL_CERT_FILE", (*az)->CAFile().c_str(), 1);
  ::setenv("DRAVIN_AZURE_BLOB_ENDPOINT", (*az)->Endpoint().c_str(), 1);
  ::setenv("AZURE_STORAGE_ACCOUNT", rigkit::testing::Azurite::kAccount, 1);
  ::setenv("AZURE_STORAGE_KEY", rigkit::testing::Azurite::kKey, 1);
  backup::stores::InstallStoreClients();
  backup::stores::AzureRequest create{"PUT", "/ctr", {{"restype", "container"}}, {}, {}};
  auto resp = backup::stores::AzureSend(Context::Background(), rigkit::testing::Azurite::kAccount, rigkit::testing::Azurite::kKey, create);
  if (!resp || (*resp)->StatusCode() != 201) {
    fmt::print(stderr, "azurite: cannot create the container\n");
    std::exit(1);
  }
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  const std::string location = "azure://ctr/bench";
  auto backend = repo::NewBackend(Context::Background(), location, *io);
  if (!backend) {
    fmt::print(stderr, "azure backend: {}\n", backend.error().What());
    std::exit(1);
  }
  auto bucket = (*backend)->PrefixedBucket(Context::Background());
  if (!bucket) {
    fmt::print(stderr, "azure backend: {}\n", bucket.error().What());
    std::exit(1);
  }
  constexpr int kBackups = 200;
  for (int i = 0; i < kBackups; ++i) {
    const std::string name = fmt::format("2026-01-01T000000{:06d}-1234567890-bench-db{}", i, i);
    const std::string db = fmt::format("db{}", i);
    std::string chain;
    // Appends the CRC after each write, so the order of the calls is the order of the chain: the
    // reference, then partitions 0 and 1.
    auto put = [&](const std::string& key, const std::string& data) {
      if (auto st = (*bucket)->WriteAll(Context::Background(), key, data, {}); !st) {
        fmt::print(stderr, "azure write: {}\n", st.error().What());
        std::exit(1);
      }
      chain += hex(rigkit::testing::sim::TableCrc32c(data));
    };
    put(repo::getReferencePartitionKey("azure", name, db), "reference " + name);
    for (int p = 0; p < 2; ++p) put(repo::getRowstoreSnapshotKey("azure", name, db, p), fmt::format("snapshot {} {}", p, name));
    // The arguments are evaluated before put runs, so the stored checksum covers the three objects
    // (24 digits) and not the record itself. The CRC that put then appends goes unused, as the
    // chain starts empty for each backup.
    put(repo::getBackupCompleteKey("azure", name, db), record("ctr/bench", name, db, 2, chain, i).ToJSON());
  }
  (void)median(1, {"list-backups", "--no-cache", "--all", "-r", location});
  fmt::print("validate-backup --all, {} backups on azurite:\n", kBackups);
  for (const char* parallelism : {"1", "16"}) {
    const Run r = median(3, {"validate-backup", "--all", "--parallelism", parallelism, "-r", location});
    fmt::print("  parallelism {:>2}: {:.3f} s\n", parallelism, r.seconds);
  }
  for (const char* parallelism : {"1", "16"}) {
    const Run r = median(3, {"validate-backup", "--all", "--full-checksum", "--parallelism", parallelism, "-r", location});
    fmt::print("  parallelism {:>2}, --full-checksum: {:.3f} s\n", parallelism, r.seconds);
  }
  (void)work;
}

// Writes no backup objects: the repository directory stays empty and the 10,000 records exist in
// the cache file alone.
void listFromCache(const std::string& work) {
  const std::string dir = work + "/listed";
  fs::create_directories(dir);
  backup::BackupMap all;
  const std::string id = "file://" + dir;
  constexpr int kBackups = 10000;
  for (int i = 0; i < kBackups; ++i) {
    const std::string db = fmt::format("db{:02d}", i % 100);
    // The checksum is as long as nine CRCs, one for the reference and one for each of the 8
    // partitions: 9 * 8 = 72.
    auto b = record(dir, fmt::format("2026-01-01T000000{:06d}-1234567890-bench-{}", i, db), db, 8,
                    std::string(72, 'a'), i);
    all[backup::BackupKey::Of(id, b)] = b;
  }
  util::OsFileSystem osfs;
  // Relies on main having set HOME, since getenv returns null for an unset variable and a string
  // cannot be built from that. The file lies outside `dir`, so the remove_all at the end leaves it
  // in place.
  const std::string cache = std::string(std::getenv("HOME")) + "/list-cache.hcl";
  if (auto st = backup::SaveBackupsToDisk(osfs, cache, all); !st) {
    fmt::print(stderr, "cache: {}\n", st.error().What());
    std::exit(1);
  }
  fmt::print("list-backups from a cache of {} backups (one repository, 100 databases), whole process:\n", kBackups);
  for (const auto& [label, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"latest of each database (100 rows)", {}},
           {"--all (10,000 rows)", {"--all"}},
           {"--all --json", {"--all", "--json"}},
           {"--all -q", {"--all", "-q"}}}) {
    std::vector<std::string> args{"list-backups", "--backup-cache", cache, "-r", id};
    args.insert(args.end(), extra.begin(), extra.end());
    const Run r = median(11, args);
    fmt::print("  {:<36} median {:6.1f} ms (goal: under 150 ms)\n", label, r.seconds * 1000);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: backup_validate_timing <dravin-admin> <work dir> [full|azure|list]...\n");
    return 2;
  }
  admin = argv[1];
  const std::string work = argv[2];
  // The emulators are found from the home the program started with.
  (void)rigkit::testing::OriginalCacheDir();
  // A home of its own, whose settings let root run the program.
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
  fs::create_directories(work + "/config/dravin-rigkit");
  fs::create_directories(work + "/run");
  std::ofstream(work + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  std::vector<std::string> parts(argv + 3, argv + argc);
  if (parts.empty()) parts = {"full", "azure", "list"};
  // Parts run in the order given, and one named twice runs twice; a name that matches none of the
  // three does nothing. The variables that azureAll sets stay in the environment for the parts
  // after it.
  for (const auto& p : parts) {
    if (p == "full") fullChecksum(work);
    if (p == "azure") azureAll(work);
    if (p == "list") listFromCache(work);
  }
  return 0;
}
