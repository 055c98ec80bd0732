#include "backup/repository/repository.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "backup/cache_writer.h"
#include "backup/repository/selector.h"
#include "io/manager.h"
#include "util/path.h"
#include "util/printable.h"

namespace rigkit::backup::repository {

namespace {

bool isFile(std::string_view scheme) { return scheme == kSchemeFile; }

std::string joinKey(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += b;
  return out;
}

struct BoundedBody {
  std::string text;
  // The read error that ended the body early, if any.
  std::optional<Error> readErr;
};

// The body read to its end or until it holds more than `limit` bytes,
// whichever comes first; memory grows with what arrives, never with what a
// reply claims.
BoundedBody readBounded(BlobReader& reader, size_t limit) {
  BoundedBody out;
  char chunk[64 * 1024];
  while (out.text.size() <= limit) {
    const size_t room = std::min(sizeof chunk, limit + 1 - out.text.size());
    auto n = reader.Read(std::span<char>(chunk, room));
    if (!n) {
      out.readErr = n.error();
      break;
    }
    if (*n == 0) break;
    out.text.append(chunk, *n);
  }
  return out;
}

// Marks a completion document that was read but cannot be used (too
// large, or no record): a fault of that one document, not of the store.
struct UnusableDocument {};

Error unusable(Error err) { return err.WithDetail(UnusableDocument{}); }

Result<Backup> decoded(std::string_view bytes) {
  auto b = ParseBackupComplete(bytes);
  if (!b) return Fail(unusable(b.error()));
  return b;
}

// Whether a completion document's read failed for a reason of its own,
// which whoever may write the repository can bring about for one backup
// and which says nothing about the others; a failure of the store or of
// the way to it says nothing about what it holds, so it ends the listing.
bool documentFault(const Error& err) {
  if (err.As<UnusableDocument>() != nullptr) return true;
  const auto* d = err.As<BucketErrorDetail>();
  return d != nullptr && (d->kind == BucketErrorKind::SymbolicLink || d->kind == BucketErrorKind::AccessDenied ||
                          d->kind == BucketErrorKind::NotRegularFile);
}

// Closes the bucket on every way out; a failure to close is of no use.
struct BucketCloser {
  Bucket& bucket;
  ~BucketCloser() { (void)bucket.Close(); }
};

}  // namespace

RepositoryID RepositoryIDOf(const Backend& backend) { return backend.GetScheme() + "://" + backend.Path(); }

std::string getBackupCompletePath(std::string_view scheme, std::string_view name, std::string_view db) {
  if (isFile(scheme)) return std::string(name);
  return fmt::format("{}/{}.backup", name, db);
}

std::string getBackupCompleteKey(std::string_view scheme, std::string_view name, std::string_view db) {
  return joinKey(getBackupCompletePath(scheme, name, db), "BACKUP_COMPLETE");
}

std::string getReferencePartitionKey(std::string_view scheme, std::string_view name, std::string_view db) {
  if (isFile(scheme)) return fmt::format("{}/{}.backup", name, db);
  return fmt::format("{}/{}.backup/{}", name, db, db);
}

std::string getRowstoreSnapshotKey(std::string_view scheme, std::string_view name, std::string_view db,
                                   int64_t partition) {
  if (isFile(scheme)) return fmt::format("{}/{}_{}.backup", name, db, partition);
  return fmt::format("{}/{}.backup/{}_{}", name, db, db, partition);
}

std::string getColumnstoreKey(std::string_view scheme, std::string_view name, std::string_view db, int64_t partition,
                              int64_t file) {
  if (isFile(scheme)) return fmt::format("{}/{}_{}.backup_columns{}.tar", name, db, partition, file);
  return fmt::format("{}/{}.backup/{}_{}_columns{}.tar", name, db, db, partition, file);
}

Result<Backup> readBackup(const Context& ctx, Bucket& bucket, const std::string& key) {
  auto reader = bucket.NewReader(ctx, key, {});
  if (!reader) {
    // Something other than a file at the document's key was put there by
    // someone: it is told, not taken for a backup still being written.
    const auto* d = reader.error().As<BucketErrorDetail>();
    if (d != nullptr && d->kind == BucketErrorKind::NotRegularFile) return Fail(reader.error());
    if (IsNotFound(reader.error())) return Fail(ErrBackupCompleteDoesNotExist);
    return Fail(reader.error());
  }
  struct Closer {
    BlobReader& r;
    ~Closer() { (void)r.Close(); }
  } closer{**reader};
  const int64_t size = (*reader)->Size();
  if (size < 0) {
    // No length in the reply (a chunked answer, a proxy between): read up
    // to the limit, which a document one byte longer already passes.
    auto body = readBounded(**reader, static_cast<size_t>(kMaxBackupCompleteSize));
    if (body.text.size() > static_cast<size_t>(kMaxBackupCompleteSize)) {
      return Fail(
          unusable(Errorf("BACKUP_COMPLETE file at {} is way too large ({} bytes)", Quote(key), body.text.size())));
    }
    if (body.readErr) return Fail(*body.readErr);
    if (body.text.empty()) return Fail(ErrEmptyBackupComplete);
    return decoded(body.text);
  }
  if (size == 0) return Fail(ErrEmptyBackupComplete);
  if (size > kMaxBackupCompleteSize) {
    return Fail(unusable(Errorf("BACKUP_COMPLETE file at {} is way too large ({} bytes)", Quote(key), size)));
  }
  auto body = readBounded(**reader, static_cast<size_t>(size) - 1);
  const std::string& buf = body.text;
  if (buf.size() != static_cast<size_t>(size)) {
    return Fail(Errorf("failed to read {}, read {} bytes when size is {}", Quote(key), buf.size(), size));
  }
  if (body.readErr) return Fail(*body.readErr);
  return decoded(buf);
}

bool isEmpty(const Context& ctx, Bucket& bucket, const std::string& path) {
  auto it = bucket.List(ctx, {.Prefix = path, .Delimiter = "/"});
  if (!it) return false;
  auto first = (*it)->Next();
  return first && !first->has_value();
}

Repository::Repository(std::shared_ptr<const Backend> backend, BackupCache cache)
    : backend_(std::move(backend)), cache_(std::move(cache)), id_(RepositoryIDOf(*backend_)) {}

std::vector<Backup> Repository::List(const Context&, io::Manager& io, const BackupSelector& selector) const {
  return selector.Select(cache_.List(id_), io);
}

Result<std::vector<Backup>> Repository::ListFromBackend(const Context& ctx, io::Manager& io) const {
  auto bucket = backend_->PrefixedBucket(ctx);
  if (!bucket) return Fail(bucket.error());
  BucketCloser closer{**bucket};
  const std::string scheme = backend_->GetScheme();

  std::vector<std::string> keys;
  auto top = (*bucket)->List(ctx, {.Prefix = "", .Delimiter = "/"});
  if (!top) return Fail(top.error());
  while (true) {
    auto entry = (*top)->Next();
    if (!entry) return Fail(entry.error());
    if (!entry->has_value()) break;
    if (!(*entry)->IsDir) continue;
    const std::string& dir = (*entry)->Key;
    if (isFile(scheme)) {
      keys.push_back(joinKey(dir, "BACKUP_COMPLETE"));
      continue;
    }
    auto inner = (*bucket)->List(ctx, {.Prefix = dir, .Delimiter = "/"});
    if (!inner) return Fail(inner.error());
    while (true) {
      auto e = (*inner)->Next();
      if (!e) return Fail(e.error());
      if (!e->has_value()) break;
      if ((*e)->Key.ends_with(".backup/")) keys.push_back(joinKey((*e)->Key, "BACKUP_COMPLETE"));
    }
  }

  std::vector<Backup> out;
  for (const std::string& key : keys) {
    auto b = readBackup(ctx, **bucket, key);
    if (b) {
      // Whoever may write the repository wrote the record: names that are
      // no plain key element, or that lead to another backup's keys than
      // the one read, would steer every later deletion and restore.
      if (auto st = CheckRecordNames(*b); !st) {
        io.Logf("file {} is skipped: {}", util::EscapeControls(key), st.error().What());
        continue;
      }
      if (getBackupCompleteKey(scheme, b->GetName(), b->DatabaseName) != key) {
        io.Logf("file {} is skipped: it describes backup {} of database {}, whose objects lie elsewhere",
                util::EscapeControls(key),
                Quote(b->GetName()), Quote(b->DatabaseName));
        continue;
      }
      out.push_back(std::move(*b));
      continue;
    }
    if (b.error().Is(ErrBackupCompleteDoesNotExist)) continue;
    if (b.error().Is(ErrEmptyBackupComplete)) {
      io.Logf("file {} is empty", util::EscapeControls(key));
      continue;
    }
    // A document planted for one backup (a link a file repository refuses
    // to follow, a file the operator may not read, garbage) must not deny
    // the listing of all the others.
    if (documentFault(b.error())) {
      io.Logf("file {} is skipped: {}", util::EscapeControls(key), b.error().What());
      continue;
    }
    return Fail(b.error());
  }
  return out;
}

Result<Backup> Repository::Get(const Context& ctx, const std::string& name, const std::string& database) {
  if (!IsPlainName(name) || !IsPlainName(database)) {
    return Fail(Errorf("unable to get {}: backup name {} or database name {} cannot be one element of a key",
                       Quote(name), Quote(name), Quote(database)));
  }
  if (auto cached = cache_.Get(id_, name, database)) return cached;
  auto bucket = backend_->PrefixedBucket(ctx);
  if (!bucket) return Fail(Wrapf(bucket.error(), "unable to get {}", Quote(name)));
  BucketCloser closer{**bucket};
  const std::string key = getBackupCompleteKey(backend_->GetScheme(), name, database);
  auto b = readBackup(ctx, **bucket, key);
  if (!b) return Fail(Wrapf(b.error(), "unable to get {}", Quote(name)));
  // The record read names the backup every later step works on: it must
  // be the one asked for, at the keys it was read from.
  if (auto st = CheckRecordNames(*b); !st) return Fail(Wrapf(st.error(), "unable to get {}", Quote(name)));
  if (b->GetName() != name || b->DatabaseName != database) {
    return Fail(Errorf("unable to get {}: file {} describes backup {} of database {}", Quote(name), key,
                       Quote(b->GetName()), Quote(b->DatabaseName)));
  }
  cache_.Add(id_, *b);
  return b;
}

Status Repository::UpdateCache(const Context& ctx, util::FileSystem& fs, const std::string& path, io::Manager& io) {
  auto fresh = UpdateCacheFile(ctx, fs, path, id_, [&] { return ListFromBackend(ctx, io); }, io);
  if (!fresh) return Fail(fresh.error());
  cache_ = std::move(*fresh);
  return Ok();
}

Status Repository::SaveCache(const Context& ctx, util::FileSystem& fs, const std::string& path, io::Manager& io) {
  if (cache_.Added().empty() && cache_.Removed().empty()) return Ok();
  auto bucket = backend_->PrefixedBucket(ctx);
  if (!bucket) return Fail(bucket.error());
  BucketCloser closer{**bucket};
  const std::string scheme = backend_->GetScheme();
  auto stillStored = [&](const BackupKey& key, const Backup& b) -> Result<bool> {
    return (*bucket)->Exists(ctx, getBackupCompleteKey(scheme, key.BackupName, b.DatabaseName));
  };
  return SaveCacheChanges(ctx, fs, path, cache_, stillStored, io);
}

}  // namespace rigkit::backup::repository
