/*
 * Serves a repository bucket over signed S3 requests. OpenS3Bucket settles the region, address and
 * first credentials; after that the object operations and the listing pages all go through send,
 * which asks the shared cache for credentials, signs the request and sends it. Listings are lazy:
 * PagedList calls back into Page as entries run out. Unwanted statuses become errors in
 * failureText, which tells a missing key from other failures. After opening, the cached
 * credentials are the one state that changes, and a mutex guards them.
 */
#include "backup/stores/s3.h"

#include <mutex>

#include <fmt/core.h>

#include "backup/stores/aws_credentials.h"
#include "backup/stores/crypto.h"
#include "backup/stores/paged.h"
#include "backup/stores/sigv4.h"
#include "backup/stores/stores.h"
#include "backup/stores/xml_pages.h"
#include "util/http.h"

namespace rigkit::backup::stores {
namespace {

using repository::BlobReader;
using repository::Bucket;
using repository::BucketError;
using repository::BucketErrorKind;
using repository::ListIterator;
using repository::ListOptions;
using Query = std::vector<std::pair<std::string, std::string>>;

// The host with its port, the port left out when it is the scheme's own.
std::string hostHeader(std::string_view scheme, std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  // A "]" after the last colon means the colon is inside a bracketed IPv6 address and starts no
  // port. So "[::1]" is kept whole, while "[::1]:443" under https becomes "[::1]".
  if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    std::string_view port = hostPort.substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return std::string(hostPort.substr(0, colon));
  }
  return std::string(hostPort);
}

// Refreshes temporary credentials shortly before they expire.
class CredentialCache {
 public:
  CredentialCache(AwsCredentials first, std::string role, std::string region)
      : creds_(std::move(first)), role_(std::move(role)), region_(std::move(region)) {}

  Result<AwsCredentials> Get(const Context& ctx) {
    // Held through the refresh as well, so requests that come together wait for one renewal
    // instead of each starting their own.
    std::lock_guard lock(mu_);
    auto soon = std::chrono::system_clock::now() + std::chrono::minutes(1);
    // Credentials without an expiry are kept for good. Those that end within the next minute are
    // replaced now, so that a request is not signed with ones about to lapse: at 12:00:00, an
    // expiry of 12:00:30 is before 12:01:00 and triggers the renewal.
    if (creds_.Expires && *creds_.Expires < soon) {
      // The role is assumed again from fresh base credentials, not from the expiring ones. If
      // either step fails, creds_ stays as it was and the next call tries again.
      auto base = DefaultChainCredentials(ctx);
      if (!base) return Fail(base.error());
      if (role_.empty()) {
        creds_ = std::move(*base);
      } else {
        auto assumed = AssumeRole(ctx, *base, role_, region_);
        if (!assumed) return Fail(assumed.error());
        creds_ = std::move(*assumed);
      }
    }
    return creds_;
  }

 private:
  std::mutex mu_;
  AwsCredentials creds_;
  std::string role_;
  std::string region_;
};

// Must be owned by a shared_ptr, because List calls shared_from_this.
class S3Bucket final : public Bucket, public std::enable_shared_from_this<S3Bucket> {
 public:
  S3Bucket(std::string bucket, S3Address addr, std::string region, bool v1, std::shared_ptr<CredentialCache> creds)
      : bucket_(std::move(bucket)), addr_(std::move(addr)), region_(std::move(region)), v1_(v1), creds_(std::move(creds)) {}

  // Nothing is held open between calls, and iterators may still be using the bucket.
  Status Close() override { return Ok(); }

  Status Delete(const Context& ctx, std::string_view key) override {
    // The store answers the delete of a missing key with success: ask first,
    // so a missing key fails as on every other store.
    auto exists = Exists(ctx, key);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(BucketError(BucketErrorKind::NotFound, fmt::format("S3 delete {}: no such key", key)));
    auto resp = send(ctx, "DELETE", key, {}, {});
    if (!resp) return Fail(resp.error());
    // S3 answers a delete with 204; a plain 200 is taken as success too.
    if ((*resp)->StatusCode() != 204 && (*resp)->StatusCode() != 200) return Fail(failure(**resp, "delete", key));
    return Ok();
  }

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    auto resp = send(ctx, "HEAD", key, {}, {});
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() == 200) return true;
    // Only 404 means absent. Another status, such as 403 for denied access, is an error, so that a
    // key the caller may not see is not reported as missing.
    if ((*resp)->StatusCode() == 404) return false;
    return Fail(failure(**resp, "head", key));
  }

  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // No request is sent yet: the first Next fetches the first page. The lambda holds its own
    // copies of ctx and opts and a share of the bucket, since it runs after this call has
    // returned.
    return PagedList(fmt::format("S3 bucket {:?}", bucket_), [self = shared_from_this(), ctx, opts](const std::string& next) { return self->Page(ctx, opts, next); });
  }

  Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                const repository::ReaderOptions&) override {
    auto resp = send(ctx, "GET", key, {}, {});
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() != 200) return Fail(failure(**resp, "get", key));
    // The body has not been read at this point; it streams from the response as the caller reads.
    return ResponseReader(std::move(*resp));
  }

  Status WriteAll(const Context& ctx, std::string_view key, std::string_view data,
                  const repository::WriterOptions&) override {
    auto resp = send(ctx, "PUT", key, {}, data);
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() != 200) return Fail(failure(**resp, "put", key));
    return Ok();
  }

  // One list page; `next` is the position the previous page gave.
  Result<ListPage> Page(const Context& ctx, const ListOptions& opts, const std::string& next) {
    Query q;
    // Compatibility mode uses version 1 of the listing call, which has no list-type and continues
    // from a "marker" instead of a "continuation-token". The two must switch together, as a
    // position is only understood under the name its version uses.
    if (!v1_) q.emplace_back("list-type", "2");
    if (!opts.Prefix.empty()) q.emplace_back("prefix", opts.Prefix);
    if (!opts.Delimiter.empty()) q.emplace_back("delimiter", opts.Delimiter);
    if (int size = ListPageSize(); size > 0) q.emplace_back("max-keys", std::to_string(size));
    if (!next.empty()) q.emplace_back(v1_ ? "marker" : "continuation-token", next);
    // A failed send passes through OkBody unchanged. The callback uses failureText and not
    // failure, because OkBody has already read the body.
    auto body = OkBody(send(ctx, "GET", std::nullopt, q, {}),
                       [&](auto& r, auto b) { return failureText(r, b, "list", opts.Prefix); });
    if (!body) return Fail(body.error());
    return ParseS3ListPage(*body);
  }

 private:
  // Signs and sends one request, and returns the response whatever its status, leaving callers to
  // judge it. Without a key the request is for the bucket itself, as in a listing. Credentials are
  // asked for each time, so a long listing goes on across a renewal.
  Result<std::unique_ptr<util::HttpResponse>> send(const Context& ctx, const std::string& method,
                                                   std::optional<std::string_view> key, const Query& query,
                                                   std::string_view body) {
    auto creds = creds_->Get(ctx);
    if (!creds) return Fail(creds.error());
    std::string path = key ? S3Path(addr_, bucket_, *key) : S3Path(addr_, bucket_, "");
    std::string payload;
    // The signature covers the hash of the body, so a PUT must hash exactly the bytes it sends.
    // The other methods used here send no body.
    if (method == "PUT") {
      auto h = Sha256(body);
      if (!h) return Fail(h.error());
      payload = HexLower(*h);
    } else {
      // An empty body, whose hash needs no computing.
      payload = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    }
    SigV4Request sreq{method, addr_.Host, path, query, payload, AmzDateNow(), region_, "s3",
                      creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken};
    auto sig = SignV4(sreq);
    if (!sig) return Fail(sig.error());
    util::HttpRequest req;
    req.Method = method;
    // Built from the same path and encoded query that were signed. Encoding either again, or
    // reordering the query, would give the store a different canonical request and the signature
    // would not match.
    req.URL = addr_.Scheme + "://" + addr_.Host + path + (sig->CanonicalQuery.empty() ? "" : "?" + sig->CanonicalQuery);
    req.Headers = std::move(sig->Headers);
    req.Body = body;
    // Added after signing, so it is not among the signed headers; Signature Version 4 allows that
    // for this header.
    if (method == "PUT") req.Headers.emplace_back("Content-Type", "application/octet-stream");
    auto resp = util::SendHttp(ctx, req);
    if (!resp) return Fail(resp.error());
    return resp;
  }

  Error failure(util::HttpResponse& resp, std::string_view op, std::string_view key) {
    std::string body;
    if (resp.StatusCode() != 404 || op != "head") {
      // A body that cannot be read is left out, and the error then rests on the status line alone.
      if (auto b = resp.ReadRest(1 << 20)) body = std::move(*b);
    }
    return failureText(resp, body, op, key);
  }

  Error failureText(util::HttpResponse& resp, std::string_view body, std::string_view op, std::string_view key) {
    auto e = ParseStoreError(body);
    std::string text = fmt::format("S3 {} {:?}: {}", op, std::string(key), resp.StatusCode());
    if (e && !e->Code.empty()) text += " " + e->Code;
    if (e && !e->Message.empty()) text += ": " + e->Message;
    // The reason phrase stands in only when the store gave no error code.
    if (!e || e->Code.empty()) {
      if (!resp.Reason().empty()) text += " " + resp.Reason();
    }
    // A 404 with another code, such as NoSuchBucket, stays a plain error, so a wrong bucket name
    // does not pass for a missing key. A 404 without a readable code counts as a missing key.
    bool missing = resp.StatusCode() == 404 && (!e || e->Code == "NoSuchKey" || e->Code.empty());
    return missing ? BucketError(BucketErrorKind::NotFound, text) : Error(text);
  }

  std::string bucket_;
  S3Address addr_;
  std::string region_;
  bool v1_;
  std::shared_ptr<CredentialCache> creds_;
};

// The bucket is shared with its iterators, which may outlive the caller's
// handle.
class S3Handle final : public Bucket {
 public:
  explicit S3Handle(std::shared_ptr<S3Bucket> b) : b_(std::move(b)) {}
  Status Close() override { return b_->Close(); }
  Status Delete(const Context& ctx, std::string_view key) override { return b_->Delete(ctx, key); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override { return b_->Exists(ctx, key); }
  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    return b_->List(ctx, opts);
  }
  Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                const repository::ReaderOptions& o) override {
    return b_->NewReader(ctx, key, o);
  }
  Status WriteAll(const Context& ctx, std::string_view key, std::string_view data,
                  const repository::WriterOptions& o) override {
    return b_->WriteAll(ctx, key, data, o);
  }

 private:
  std::shared_ptr<S3Bucket> b_;
};

}  // namespace

bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    // Upper case, dots and underscores are refused, so "Logs" and "my_logs" are addressed in the
    // path.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

S3Address S3AddressFor(std::string_view bucket, std::string_view endpointURL, std::string_view region) {
  S3Address a;
  if (endpointURL.empty()) {
    a.Scheme = "https";
    // The store's certificate covers one label before ".s3.<region>": a
    // bucket whose name is no such label (it holds a dot, for one) goes in
    // the path instead, still over TLS.
    if (VirtualHostable(bucket)) {
      a.Host = fmt::format("{}.s3.{}.amazonaws.com", bucket, region);
    } else {
      a.Host = fmt::format("s3.{}.amazonaws.com", region);
      a.PathStyle = true;
    }
    return a;
  }
  a.PathStyle = true;
  // TLS is off only for an endpoint written "http:" in lower case.
  a.Scheme = endpointURL.starts_with("http:") ? "http" : "https";
  std::string_view rest = endpointURL;
  // An endpoint without a scheme is taken from its start, so "store.local:9000" gives that host
  // over https.
  if (auto s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  auto slash = rest.find('/');
  a.Host = hostHeader(a.Scheme, rest.substr(0, slash));
  if (slash != std::string_view::npos) a.BasePath = std::string(rest.substr(slash));
  while (a.BasePath.ends_with('/')) a.BasePath.pop_back();
  return a;
}

std::string S3Path(const S3Address& addr, std::string_view bucket, std::string_view key) {
  std::string path = addr.BasePath;
  if (addr.PathStyle) path += "/" + util::URIEncode(bucket, false);
  // The slash is added even for an empty key, so a listing of the bucket "logs" in path style asks
  // for "/logs/". With the base path "/base" and the key "a b/c" the result is
  // "/base/logs/a%20b/c".
  path += "/" + util::URIEncode(key, true);
  return path;
}

Result<std::unique_ptr<Bucket>> OpenS3Bucket(const Context& ctx, const repository::BackendS3& backend) {
  std::string region;
  std::string endpoint;
  bool v1 = false;
  if (backend.Config) {
    region = backend.Config->Region;
    endpoint = backend.Config->EndpointURL;
    v1 = backend.Config->CompatibilityMode;
  }
  if (region.empty()) region = EnvValue("AWS_REGION");
  if (region.empty()) region = EnvValue("AWS_DEFAULT_REGION");
  // Needed even with a custom endpoint, because the region is part of what each request is signed
  // for.
  if (region.empty()) return Fail(Error("no region for the S3 bucket: give region in the location or set AWS_REGION"));

  // Looked up while opening, so a failed lookup or a refused role shows here and not at the first
  // object call. The bucket itself is not contacted.
  auto base = DefaultChainCredentials(ctx);
  if (!base) return Fail(base.error());
  std::string role = backend.Credentials ? backend.Credentials->RoleARN : std::string();
  AwsCredentials creds = std::move(*base);
  if (!role.empty()) {
    auto assumed = AssumeRole(ctx, creds, role, region);
    if (!assumed) return Fail(assumed.error());
    creds = std::move(*assumed);
  }
  // The role and region go along so that the cache can repeat the same steps when these
  // credentials run out.
  auto cache = std::make_shared<CredentialCache>(std::move(creds), role, region);
  auto b = std::make_shared<S3Bucket>(backend.BucketName, S3AddressFor(backend.BucketName, endpoint, region), region, v1,
                                      std::move(cache));
  // Callers get a unique_ptr, while List needs the bucket in a shared_ptr; the handle joins the
  // two by forwarding to a shared bucket.
  return std::unique_ptr<Bucket>(std::make_unique<S3Handle>(std::move(b)));
}

}  // namespace rigkit::backup::stores
