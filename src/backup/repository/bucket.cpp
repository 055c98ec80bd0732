/*
 * Supplies the parts of a bucket that do not depend on the store: errors tagged with a kind, a
 * whole-object read built on the streaming reader, and a wrapper that confines a bucket to a key
 * prefix. ApplyKeyPrefix turns a location path into a prefix and wraps the bucket with it. From
 * then on keys gain the prefix on the way in, and listed keys lose it on the way out.
 */
#include "backup/repository/bucket.h"

#include <algorithm>
#include <utility>

namespace rigkit::backup::repository {

Error BucketError(BucketErrorKind kind, std::string text) {
  return Error(std::move(text)).WithDetail(BucketErrorDetail{kind});
}

// An error that carries no BucketErrorDetail gives false, so a plain read or network failure does
// not pass for a missing object.
bool IsNotFound(const Error& err) {
  const auto* d = err.As<BucketErrorDetail>();
  return d != nullptr && (d->kind == BucketErrorKind::NotFound || d->kind == BucketErrorKind::NotRegularFile);
}

Result<std::string> Bucket::ReadAll(const Context& ctx, std::string_view key) {
  auto r = NewReader(ctx, key, ReaderOptions{});
  if (!r) return Fail(r.error());
  std::string out;
  // The size is what the store claims: room grows with what arrives beyond
  // a first step, so a false claim costs no memory.
  constexpr std::int64_t kFirstReserve = 1 << 20;
  if ((*r)->Size() > 0) out.reserve(static_cast<std::size_t>(std::min((*r)->Size(), kFirstReserve)));
  char buf[65536];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      (void)(*r)->Close();
      // The read error is the one reported; a second failure from closing is dropped.
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // A failed close fails the whole call, even though all bytes were read by then.
  if (auto c = (*r)->Close(); !c) return Fail(c.error());
  return out;
}

namespace {

class PrefixedIterator final : public ListIterator {
 public:
  PrefixedIterator(std::unique_ptr<ListIterator> inner, std::size_t strip) : inner_(std::move(inner)), strip_(strip) {}
  Result<std::optional<ListEntry>> Next() override {
    auto e = inner_->Next();
    // A failure and the end of the listing pass through as they are; only a real entry has a key
    // to cut.
    if (!e || !*e) return e;
    (*e)->Key.erase(0, std::min(strip_, (*e)->Key.size()));
    return e;
  }

 private:
  std::unique_ptr<ListIterator> inner_;
  std::size_t strip_;
};

class Prefixed final : public Bucket {
 public:
  Prefixed(std::unique_ptr<Bucket> inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Status Close() override { return inner_->Close(); }
  Status Delete(const Context& ctx, std::string_view key) override { return inner_->Delete(ctx, full(key)); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override { return inner_->Exists(ctx, full(key)); }
  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // The inner listing sees the joined prefix: with prefix_ "a/b/", a request for "c" lists
    // "a/b/c", and a returned "a/b/c1" comes back as "c1".
    ListOptions o{full(opts.Prefix), opts.Delimiter};
    auto it = inner_->List(ctx, o);
    if (!it) return Fail(it.error());
    return std::unique_ptr<ListIterator>(std::make_unique<PrefixedIterator>(std::move(*it), prefix_.size()));
  }
  Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                const ReaderOptions& opts) override {
    return inner_->NewReader(ctx, full(key), opts);
  }
  // Forwarded rather than inherited, so an inner bucket's own ReadAll is used.
  Result<std::string> ReadAll(const Context& ctx, std::string_view key) override {
    return inner_->ReadAll(ctx, full(key));
  }
  Status WriteAll(const Context& ctx, std::string_view key, std::string_view data, const WriterOptions& opts) override {
    return inner_->WriteAll(ctx, full(key), data, opts);
  }

 private:
  // Plain joining with no separator added: prefix_ must bring its own final "/", or "a" and "b"
  // would become "ab".
  std::string full(std::string_view key) const { return prefix_ + std::string(key); }
  std::unique_ptr<Bucket> inner_;
  std::string prefix_;
};

}  // namespace

std::unique_ptr<Bucket> PrefixedBucket(std::unique_ptr<Bucket> inner, std::string prefix) {
  return std::make_unique<Prefixed>(std::move(inner), std::move(prefix));
}

// For example "/a//./b" gives "a/b/", while "/" and "." give an empty prefix. An element ".." is
// kept as it stands.
std::string KeyPrefixOf(std::string_view path) {
  // Cleaned as the location's path is for the statements, so the suite
  // looks where the database writes: empty and "." elements drop out.
  std::string out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    out.append(element);
    out += '/';
  }
  return out;
}

std::unique_ptr<Bucket> ApplyKeyPrefix(std::unique_ptr<Bucket> bucket, std::string_view path) {
  std::string prefix = KeyPrefixOf(path);
  if (prefix.empty()) return bucket;
  return PrefixedBucket(std::move(bucket), std::move(prefix));
}

}  // namespace rigkit::backup::repository
