// The key-value view of a backup store that the repository code uses: keys
// are "/"-separated texts and a directory exists only as a common prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::backup::repository {

// What kind of failure a bucket error is. SymbolicLink is a key a local
// directory refused to follow: it is not missing, so it must never count
// as deleted. AccessDenied is a local file the running user may not read,
// while the directory that holds it could be read. NotRegularFile is a
// local directory, FIFO, socket or device at an object's key: no object,
// so IsNotFound holds for it too, yet something someone put there.
enum class BucketErrorKind { NotFound, InvalidKey, SymbolicLink, AccessDenied, NotRegularFile };

struct BucketErrorDetail {
  BucketErrorKind kind = BucketErrorKind::NotFound;
};

// An error of `kind` with the given text.
Error BucketError(BucketErrorKind kind, std::string text);
// Whether the error (or one of its causes) is of kind not-found (or names
// something that is no regular file).
[[nodiscard]] bool IsNotFound(const Error& err);

struct ListOptions {
  std::string Prefix;
  std::string Delimiter;
};

struct ListEntry {
  std::string Key;
  // A common prefix; its key ends with the delimiter.
  bool IsDir = false;
  bool operator==(const ListEntry&) const = default;
};

// The entries of one listing in key order, fetched page by page as needed.
class ListIterator {
 public:
  virtual ~ListIterator() = default;
  // The next entry, or none at the end of the listing.
  [[nodiscard]] virtual Result<std::optional<ListEntry>> Next() = 0;
};

// One object opened for reading, streamed; closed after use.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  // Up to buf.size() bytes; 0 at the end of the object.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Status Close() = 0;
};

struct ReaderOptions {};
struct WriterOptions {};

class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual Status Close() = 0;
  // A missing key fails with an error of kind not-found.
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  // Every page of the store is followed to the end as the iterator advances;
  // the context bounds the whole listing.
  [[nodiscard]] virtual Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) = 0;
  // A missing key fails with an error of kind not-found.
  [[nodiscard]] virtual Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                                      const ReaderOptions& opts) = 0;
  [[nodiscard]] virtual Result<std::string> ReadAll(const Context& ctx, std::string_view key);
  [[nodiscard]] virtual Status WriteAll(const Context& ctx, std::string_view key, std::string_view data,
                                        const WriterOptions& opts) = 0;
};

// A view of `inner` that puts `prefix` in front of every key given and
// strips it from every key returned.
[[nodiscard]] std::unique_ptr<Bucket> PrefixedBucket(std::unique_ptr<Bucket> inner, std::string prefix);

// The prefix of a location path: its elements without the empty ones and
// ".", each followed by one "/"; empty when nothing remains.
[[nodiscard]] std::string KeyPrefixOf(std::string_view path);

// `bucket` wrapped with the prefix of `path`, or unchanged when it has none.
[[nodiscard]] std::unique_ptr<Bucket> ApplyKeyPrefix(std::unique_ptr<Bucket> bucket, std::string_view path);

}  // namespace rigkit::backup::repository
