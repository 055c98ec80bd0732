// Validation and deletion of one backup's objects, found through the key
// layout of the repository's scheme.
#include <array>
#include <charconv>
#include <set>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "backup/repository/location.h"
#include "backup/repository/repository.h"
#include "util/crc32c.h"
#include "util/defer.h"
#include "util/outline/outline.h"

namespace rigkit::backup::repository {

namespace {

// Large enough that a read costs little next to the CRC, small enough that
// many validations at once stay light.
constexpr size_t kCrcChunk = 256 * 1024;

Status feed(const Context& ctx, BlobReader& reader, util::Crc32c& crc) {
  std::vector<char> buf(kCrcChunk);
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto n = reader.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    crc.Update(std::string_view(buf.data(), *n));
  }
}

// The columnstore files of one partition as one stream: file c+1 is opened
// once file c has been read to its end, and c is closed then, so only one
// of them is open at any time however many a backup holds. The stream ends
// at the first file that does not exist.
class ColumnstoreStream final : public BlobReader {
 public:
  ColumnstoreStream(const Context& ctx, Bucket& bucket, std::string scheme, std::string name, std::string db,
                    int64_t partition, std::unique_ptr<BlobReader> first)
      : ctx_(ctx),
        bucket_(bucket),
        scheme_(std::move(scheme)),
        name_(std::move(name)),
        db_(std::move(db)),
        partition_(partition),
        current_(std::move(first)) {}
  ~ColumnstoreStream() override { (void)Close(); }

  std::int64_t Size() const override { return -1; }

  Result<std::size_t> Read(std::span<char> buf) override {
    while (current_) {
      auto n = current_->Read(buf);
      if (!n || *n > 0) return n;
      (void)current_->Close();
      current_.reset();
      ++file_;
      auto next = bucket_.NewReader(ctx_, getColumnstoreKey(scheme_, name_, db_, partition_, file_), {});
      if (!next) {
        if (IsNotFound(next.error())) return 0;
        return Fail(next.error());
      }
      current_ = std::move(*next);
    }
    return 0;
  }

  Status Close() override {
    if (!current_) return Ok();
    Status st = current_->Close();
    current_.reset();
    return st;
  }

 private:
  const Context& ctx_;
  Bucket& bucket_;
  std::string scheme_, name_, db_;
  int64_t partition_;
  int64_t file_ = 0;
  std::unique_ptr<BlobReader> current_;
};

Status verifyReferencePartition(const Context& ctx, Bucket& bucket, const std::string& key) {
  auto exists = bucket.Exists(ctx, key);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(Errorf("reference partition ({}) doesn't exist", key));
  return Ok();
}

Status verifyRowstoreSnapshots(const Context& ctx, Bucket& bucket, const std::string& scheme, const Backup& b) {
  const std::string name = b.GetName();
  for (int64_t p = 0; p < b.NumPartitions; ++p) {
    const std::string key = getRowstoreSnapshotKey(scheme, name, b.DatabaseName, p);
    auto exists = bucket.Exists(ctx, key);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(Errorf("rowstore snapshot ({}) doesn't exist", key));
  }
  return Ok();
}

Status verifyChecksum(const Context& ctx, Bucket& bucket, const std::string& scheme, const Backup& b) {
  const std::string name = b.GetName();
  const std::string& db = b.DatabaseName;
  auto reference = getCrcOfFile(ctx, bucket, getReferencePartitionKey(scheme, name, db));
  if (!reference) return Fail(reference.error());
  std::string chain = *reference;
  for (int64_t p = 0; p < b.NumPartitions; ++p) {
    auto snapshot = getCrcOfFile(ctx, bucket, getRowstoreSnapshotKey(scheme, name, db, p));
    if (!snapshot) return Fail(snapshot.error());
    chain += *snapshot;
    auto first = bucket.NewReader(ctx, getColumnstoreKey(scheme, name, db, p, 0), {});
    if (!first) {
      if (IsNotFound(first.error())) continue;
      return Fail(first.error());
    }
    ColumnstoreStream columns(ctx, bucket, scheme, name, db, p, std::move(*first));
    auto crc = getCrcOfReader(ctx, columns);
    if (!crc) return Fail(crc.error());
    chain += *crc;
  }
  if (chain != b.Checksum) return Fail(Error("checksums don't match"));
  return Ok();
}

// Whether nothing in the store begins with the backup's name. The file
// bucket lists a directory as a common prefix even when it is empty, so the
// backup's own directory is no entry as long as nothing lies below it.
bool nothingBeginsWith(const Context& ctx, Bucket& bucket, const std::string& name) {
  if (isEmpty(ctx, bucket, name)) return true;
  auto it = bucket.List(ctx, {.Prefix = name, .Delimiter = "/"});
  if (!it) return false;
  auto first = (*it)->Next();
  if (!first || !first->has_value() || (*first)->Key != name + "/") return false;
  auto second = (*it)->Next();
  return second && !second->has_value() && isEmpty(ctx, bucket, name + "/");
}

// More partitions than any database holds: a database's partitions are
// spread over its leaves a few per leaf, so even the largest clusters stay
// orders of magnitude below this. A record beyond it (or below zero) is
// damaged, and walking the partitions it claims would never end.
constexpr int64_t kMaxPartitions = int64_t{1} << 20;

Status checkPartitionCount(const Backup& b) {
  if (b.NumPartitions >= 0 && b.NumPartitions <= kMaxPartitions) return Ok();
  return Fail(Errorf("invalid backup record {}: Num_Partitions {} out of range", b.GetName(), b.NumPartitions));
}

bool isFileScheme(std::string_view scheme) { return scheme == kSchemeFile; }

// What every columnstore file of partition `p` begins with: the key of
// file 0 up to its number.
std::string columnstorePrefix(std::string_view scheme, std::string_view name, std::string_view db, int64_t p) {
  std::string key = getColumnstoreKey(scheme, name, db, p, 0);
  return key.substr(0, key.size() - std::string_view("0.tar").size());
}

}  // namespace

Result<std::string> getCrcOfReader(const Context& ctx, BlobReader& reader) {
  util::Crc32c crc;
  if (auto st = feed(ctx, reader, crc); !st) return Fail(st.error());
  return crc.Hex();
}

Result<std::string> getCrcOfFile(const Context& ctx, Bucket& bucket, const std::string& key) {
  auto reader = bucket.NewReader(ctx, key, {});
  if (!reader) return Fail(reader.error());
  auto crc = getCrcOfReader(ctx, **reader);
  (void)(*reader)->Close();
  return crc;
}

Status Repository::Validate(const Context& ctx, const ValidateOptions& opts) const {
  if (auto st = CheckRecordNames(opts.Backup); !st) return st;
  if (auto st = checkPartitionCount(opts.Backup); !st) return st;
  auto bucket = backend_->PrefixedBucket(ctx);
  if (!bucket) return Fail(bucket.error());
  util::Defer closer([&] { (void)(*bucket)->Close(); });
  const std::string scheme = backend_->GetScheme();
  const Backup& b = opts.Backup;
  const std::string reference = getReferencePartitionKey(scheme, b.GetName(), b.DatabaseName);
  if (auto st = verifyReferencePartition(ctx, **bucket, reference); !st) return st;
  if (auto st = verifyRowstoreSnapshots(ctx, **bucket, scheme, b); !st) return st;
  if (opts.Full) return verifyChecksum(ctx, **bucket, scheme, b);
  return Ok();
}

Status Repository::Delete(const Context& ctx, const Backup& b) {
  if (auto st = CheckRecordNames(b); !st) {
    // No backup at all: it does not stay among the cached ones either.
    (void)cache_.Remove(id_, b);
    return st;
  }
  if (auto st = checkPartitionCount(b); !st) return st;
  auto bucket = backend_->PrefixedBucket(ctx);
  if (!bucket) return Fail(bucket.error());
  util::Defer closer([&] { (void)(*bucket)->Close(); });
  // The backup leaves the cache even when the store keeps some of it: what
  // is left can no longer be listed, as its completion document goes first.
  (void)cache_.Remove(id_, b);

  const std::string scheme = backend_->GetScheme();
  const std::string name = b.GetName();
  const std::string& db = b.DatabaseName;
  std::vector<std::string> failed;
  // Whether the object is gone; a missing one counts as deleted.
  auto remove = [&](const std::string& key) {
    Status st = (*bucket)->Delete(ctx, key);
    if (st || IsNotFound(st.error())) return static_cast<bool>(st);
    failed.push_back(fmt::format("{} (error: {})", key, st.error().What()));
    return false;
  };
  auto outcome = [&]() -> Status {
    if (failed.empty()) return Ok();
    return Fail(Error(
        util::outline::Outline("Failed to delete the following blobs:", util::outline::OutlineStrings(failed)).Render()));
  };
  remove(getBackupCompleteKey(scheme, name, db));
  remove(getReferencePartitionKey(scheme, name, db));

  // The partitions are walked as far as the store holds them: a record may
  // claim far more than were ever written, and each missing one would cost
  // requests of its own. One listing of the backup's directory tells which
  // of the layout's keys exist.
  const std::string dir = getBackupCompletePath(scheme, name, db) + "/";
  // A listing that fails leaves the partitions alone and is one item.
  std::set<std::string> present;
  auto listed = [&]() -> Status {
    auto it = (*bucket)->List(ctx, {.Prefix = dir, .Delimiter = "/"});
    if (!it) return Fail(it.error());
    while (true) {
      auto e = (*it)->Next();
      if (!e) return Fail(e.error());
      if (!e->has_value()) return Ok();
      if (!(*e)->IsDir) present.insert(std::move((*e)->Key));
    }
  }();
  if (!listed) {
    present.clear();
    failed.push_back(fmt::format("{} (error: {})", dir, listed.error().What()));
  }
  // The partition numbers that some listed key of the layout carries.
  std::set<int64_t> partitions;
  const std::string numbered = dir + db + "_";
  for (const std::string& key : present) {
    if (!key.starts_with(numbered)) continue;
    const char* first = key.data() + numbered.size();
    const char* last = key.data() + key.size();
    int64_t p = -1;
    if (std::from_chars(first, last, p).ec != std::errc() || p < 0 || p >= b.NumPartitions) continue;
    // Rebuilding the key sorts out leading zeros and other databases whose
    // names begin the same.
    if (key == getRowstoreSnapshotKey(scheme, name, db, p) || key.starts_with(columnstorePrefix(scheme, name, db, p))) {
      partitions.insert(p);
    }
  }
  for (int64_t p : partitions) {
    // An interrupt ends the walk: a store that does not watch the context
    // (a local directory) would otherwise go on through every partition.
    if (ctx.Done()) {
      failed.push_back(
          fmt::format("{} (error: {})", getRowstoreSnapshotKey(scheme, name, db, p), ctx.Err().error().What()));
      break;
    }
    if (const std::string key = getRowstoreSnapshotKey(scheme, name, db, p); present.contains(key)) remove(key);
    // The files are numbered without gaps: the first that is not there, or
    // cannot be deleted, ends the walk.
    for (int64_t c = 0;; ++c) {
      const std::string key = getColumnstoreKey(scheme, name, db, p, c);
      if (!present.contains(key) || !remove(key)) break;
    }
  }
  if (isFileScheme(scheme) && nothingBeginsWith(ctx, **bucket, name)) remove(name);
  return outcome();
}

}  // namespace rigkit::backup::repository
