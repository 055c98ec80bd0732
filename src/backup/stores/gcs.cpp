/*
 * Stores and lists objects of one Google Cloud Storage bucket through its JSON API. OpenGCSBucket
 * finds the default credentials and wraps them in a token source held by a client, which the
 * bucket and its list iterators share. Object and list calls build an address, and the client's
 * send puts a bearer token on the request. Replies other than the expected ones turn into errors,
 * with 404 as not found. Listings come page by page, each parsed into keys, prefixes and the token
 * that leads to the next.
 */
#include "backup/stores/gcs.h"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "backup/stores/google_credentials.h"
#include "backup/stores/paged.h"
#include "backup/stores/stores.h"
#include "util/http.h"

namespace rigkit::backup::stores {
namespace {

using repository::BlobReader;
using repository::Bucket;
using repository::BucketError;
using repository::BucketErrorKind;
using repository::ListIterator;
using repository::ListOptions;

// Trailing slashes are cut because the paths added to it begin with one. An empty variable counts
// as unset.
std::string endpoint() {
  const char* v = std::getenv("DRAVIN_GCS_ENDPOINT");
  std::string e = v != nullptr && *v != '\0' ? std::string(v) : std::string("https://storage.googleapis.com");
  while (e.ends_with('/')) e.pop_back();
  return e;
}

struct GCSClient {
  std::string bucket;
  std::shared_ptr<GoogleTokenSource> tokens;

  // An object's address: its whole name is one path element, "/" included.
  std::string objectURL(std::string_view name) const {
    // An object "a/b" in bucket "c" gets the path "/storage/v1/b/c/o/a%2Fb". Left as it is, the
    // slash would split the name into two path elements.
    return fmt::format("{}/storage/v1/b/{}/o/{}", endpoint(), util::URIEncode(bucket, false), util::URIEncode(name, false));
  }

  Result<std::unique_ptr<util::HttpResponse>> send(const Context& ctx, std::string method, std::string url,
                                                   std::string_view body = {}) const {
    // Asking for the token on every request is cheap, since the source hands out its cached one
    // until shortly before it expires. It also keeps long listings going past the life of a single
    // token.
    auto token = tokens->Token(ctx);
    if (!token) return Fail(token.error());
    util::HttpRequest req{std::move(method), std::move(url), {{"Authorization", "Bearer " + *token}}, body, false};
    // The test reads req.Method because the method argument has been moved from by now.
    if (req.Method == "POST") req.Headers.emplace_back("Content-Type", "application/octet-stream");
    return util::SendHttp(ctx, req);
  }

  Error failure(util::HttpResponse& resp, std::string_view op, std::string_view name, std::string_view body) const {
    std::string text = fmt::format("Google Cloud Storage {} {:?}: {}", op, std::string(name), resp.StatusCode());
    // Parsing without exceptions matters here, as an error body may be HTML or empty. It then
    // yields a value that is no object, and the reason phrase is used instead of the service's
    // message.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
      if (auto m = j["error"].find("message"); m != j["error"].end() && m->is_string()) text += " " + m->get<std::string>();
    } else if (!resp.Reason().empty()) {
      text += " " + resp.Reason();
    }
    // Every 404 becomes NotFound, whichever operation met it and whatever the message says.
    return resp.StatusCode() == 404 ? BucketError(BucketErrorKind::NotFound, text) : Error(text);
  }

  Result<ListPage> page(const Context& ctx, const ListOptions& opts, const std::string& next) const {
    // The fields parameter limits the reply to the three members that ParseGCSListPage reads.
    std::string url = fmt::format("{}/storage/v1/b/{}/o?fields=items(name),prefixes,nextPageToken", endpoint(),
                                  util::URIEncode(bucket, false));
    if (!opts.Prefix.empty()) url += "&prefix=" + util::URIEncode(opts.Prefix, false);
    if (!opts.Delimiter.empty()) url += "&delimiter=" + util::URIEncode(opts.Delimiter, false);
    // Without a page token the service starts at the first page.
    if (!next.empty()) url += "&pageToken=" + util::URIEncode(next, false);
    if (int size = ListPageSize(); size > 0) url += "&maxResults=" + std::to_string(size);
    auto body = OkBody(send(ctx, "GET", url), [&](auto& r, auto b) { return failure(r, "list", opts.Prefix, b); });
    if (!body) return Fail(body.error());
    return ParseGCSListPage(*body);
  }
};

class GCSBucket final : public Bucket {
 public:
  explicit GCSBucket(std::shared_ptr<const GCSClient> c) : c_(std::move(c)) {}

  Status Close() override { return Ok(); }

  // Deleting an object that does not exist gives a NotFound error, not success.
  Status Delete(const Context& ctx, std::string_view key) override {
    auto resp = c_->send(ctx, "DELETE", c_->objectURL(key));
    if (!resp) return Fail(resp.error());
    auto body = (*resp)->ReadRest(1 << 20);
    if ((*resp)->StatusCode() == 204 || (*resp)->StatusCode() == 200) return Ok();
    return Fail(c_->failure(**resp, "delete", key, body.value_or("")));
  }

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    // Without alt=media this address returns the object's metadata, and fields=name cuts that down
    // to the name, so no content is transferred.
    auto resp = c_->send(ctx, "GET", c_->objectURL(key) + "?fields=name");
    if (!resp) return Fail(resp.error());
    auto body = (*resp)->ReadRest(1 << 20);
    if ((*resp)->StatusCode() == 200) return true;
    if ((*resp)->StatusCode() == 404) return false;
    return Fail(c_->failure(**resp, "attributes", key, body.value_or("")));
  }

  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // The lambda owns a share of the client and copies of the context and options, so paging does
    // not depend on the bucket object.
    return PagedList(fmt::format("Google Cloud Storage bucket {:?}", c_->bucket), [c = c_, ctx, opts](const std::string& next) { return c->page(ctx, opts, next); });
  }

  Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                const repository::ReaderOptions&) override {
    // alt=media asks for the content in place of the metadata. On 200 the body is left unread and
    // passes with the response to the reader; only an error body is read here.
    auto resp = c_->send(ctx, "GET", c_->objectURL(key) + "?alt=media");
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() != 200) {
      auto body = (*resp)->ReadRest(1 << 20);
      return Fail(c_->failure(**resp, "get", key, body.value_or("")));
    }
    return ResponseReader(std::move(*resp));
  }

  Status WriteAll(const Context& ctx, std::string_view key, std::string_view data,
                  const repository::WriterOptions&) override {
    // Uploads have a path of their own, and the object name goes in the query instead of the path.
    // The whole value travels in one request and replaces an object of the same name.
    std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", endpoint(),
                                  util::URIEncode(c_->bucket, false), util::URIEncode(key, false));
    auto resp = c_->send(ctx, "POST", url, data);
    if (!resp) return Fail(resp.error());
    auto body = (*resp)->ReadRest(1 << 20);
    if ((*resp)->StatusCode() == 200) return Ok();
    return Fail(c_->failure(**resp, "put", key, body.value_or("")));
  }

 private:
  std::shared_ptr<const GCSClient> c_;
};

}  // namespace

// A body that is not a JSON object is an error, but missing lists are not: the service leaves out
// "items" when nothing matches, which gives an empty page. Entries of an unexpected shape are
// skipped.
Result<ListPage> ParseGCSListPage(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return Fail(Error("malformed Google Cloud Storage listing"));
  ListPage page;
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const auto& it : *items) {
      if (it.is_object() && it.contains("name") && it["name"].is_string()) page.Keys.push_back(it["name"].get<std::string>());
    }
  }
  if (auto prefixes = j.find("prefixes"); prefixes != j.end() && prefixes->is_array()) {
    for (const auto& p : *prefixes) {
      if (p.is_string()) page.Prefixes.push_back(p.get<std::string>());
    }
  }
  if (auto next = j.find("nextPageToken"); next != j.end() && next->is_string()) page.Next = next->get<std::string>();
  // The token alone tells whether more pages follow. With nextPageToken "t" the page has Next "t"
  // and Truncated true; without it, Next stays empty and Truncated is false.
  page.Truncated = !page.Next.empty();
  return page;
}

// Credentials from the metadata service have no document, so success may still carry none. A
// failed lookup is an error instead.
Result<std::optional<std::string>> GoogleDefaultDocument(const Context& ctx, std::string_view scope) {
  auto c = FindDefaultGoogleCredentials(ctx, scope);
  if (!c) return Fail(c.error());
  return c->Document;
}

Result<std::unique_ptr<Bucket>> OpenGCSBucket(const Context& ctx, const repository::BackendGS& backend) {
  auto creds = FindDefaultGoogleCredentials(ctx, repository::kScopeCloudPlatform);
  if (!creds) return Fail(creds.error());
  // A document of an unknown type passes the lookup, so it has to be turned down here. Otherwise
  // opening would succeed and every request would fail for want of a token.
  if (!HasTokenSource(*creds)) return Fail(Error("gcp: no credentials available"));
  auto c = std::make_shared<const GCSClient>(
      GCSClient{backend.BucketName, std::make_shared<GoogleTokenSource>(std::move(*creds))});
  return std::unique_ptr<Bucket>(std::make_unique<GCSBucket>(std::move(c)));
}

}  // namespace rigkit::backup::stores
