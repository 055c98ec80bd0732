/*
 * Reads, writes, deletes and lists blobs of one Azure container over the Blob REST interface.
 * OpenAzureBucket checks the key and builds a container client, which the bucket and its list
 * iterators share read-only through a shared_ptr. A bucket call that needs the service goes
 * through the client's send, which shapes the request, and on to AzureSend, which adds the dated
 * headers, signs and sends. Signing comes after all other headers are in place, because the
 * signature covers them and the address. Replies with an unexpected status become errors in one
 * place, which also decides what counts as not found.
 */
#include "backup/stores/azure.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/core.h>

#include "backup/stores/crypto.h"
#include "backup/stores/paged.h"
#include "backup/stores/stores.h"
#include "backup/stores/xml_pages.h"
#include "util/base64.h"
#include "util/environ.h"

namespace rigkit::backup::stores {
namespace {

using repository::BlobReader;
using repository::Bucket;
using repository::BucketError;
using repository::BucketErrorKind;
using repository::ListIterator;
using repository::ListOptions;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, and a plain char above 127 can be negative.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// gmtime_r fills a local tm, so requests on several threads do not share a buffer as they would
// with gmtime.
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The first header whose name matches without regard to case wins. A missing header gives an empty
// string, which is what AzureStringToSign needs for its blank lines.
std::string headerValue(const util::HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

struct AzureContainer {
  std::string account;
  std::string key;
  std::string container;

  // The body is only viewed, here and in AzureRequest, so the caller's data must stay alive during
  // the call.
  Result<std::unique_ptr<util::HttpResponse>> send(const Context& ctx, const std::string& method, std::string_view blob,
                                                   std::vector<std::pair<std::string, std::string>> query = {},
                                                   std::string_view body = {}) const {
    AzureRequest req;
    req.Method = method;
    req.Path = "/" + util::URIEncode(container, false);
    if (!blob.empty()) req.Path += "/" + util::URIEncode(blob, true);
    req.Query = std::move(query);
    req.Body = body;
    // Put Blob requires a blob type. Both headers must be in place before AzureSend runs, since
    // the signature covers them.
    if (method == "PUT") {
      req.Headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}};
    }
    return AzureSend(ctx, account, key, req);
  }

  // The code comes from the XML body if that parses, else from the x-ms-error-code header. Only
  // the first line of the service's message is kept.
  Error failure(util::HttpResponse& resp, std::string_view op, std::string_view blob, std::string_view body) const {
    auto e = ParseStoreError(body);
    std::string code = e ? e->Code : resp.Header("x-ms-error-code").value_or("");
    std::string text = fmt::format("Azure {} {:?}: {}", op, std::string(blob), resp.StatusCode());
    if (!code.empty()) text += " " + code;
    if (e && !e->Message.empty()) text += ": " + e->Message.substr(0, e->Message.find('\n'));
    if (code.empty() && !resp.Reason().empty()) text += " " + resp.Reason();
    // A 404 for a missing blob becomes NotFound. One with ContainerNotFound stays a plain error,
    // so that a wrong container name does not pass for an absent key.
    bool missing = resp.StatusCode() == 404 && code != "ContainerNotFound";
    return missing ? BucketError(BucketErrorKind::NotFound, text) : Error(text);
  }

  // An empty marker is left out, which starts the listing at the beginning. The page size is sent
  // only if ListPageSize gives a positive number; otherwise the service chooses.
  Result<ListPage> page(const Context& ctx, const ListOptions& opts, const std::string& marker) const {
    std::vector<std::pair<std::string, std::string>> q = {{"restype", "container"}, {"comp", "list"}};
    if (!opts.Prefix.empty()) q.emplace_back("prefix", opts.Prefix);
    if (!opts.Delimiter.empty()) q.emplace_back("delimiter", opts.Delimiter);
    if (!marker.empty()) q.emplace_back("marker", marker);
    if (int size = ListPageSize(); size > 0) q.emplace_back("maxresults", std::to_string(size));
    auto body = OkBody(send(ctx, "GET", "", q), [&](auto& r, auto b) { return failure(r, "list", opts.Prefix, b); });
    if (!body) return Fail(body.error());
    return ParseAzureListPage(*body);
  }
};

class AzureBucket final : public Bucket {
 public:
  explicit AzureBucket(std::shared_ptr<const AzureContainer> c) : c_(std::move(c)) {}

  Status Close() override { return Ok(); }

  // Deleting a blob that is not there gives a NotFound error, not success. If the error body
  // cannot be read, the status and headers still make up the message.
  Status Delete(const Context& ctx, std::string_view key) override {
    auto resp = c_->send(ctx, "DELETE", key);
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() == 202 || (*resp)->StatusCode() == 200) return Ok();
    auto body = (*resp)->ReadRest(1 << 20);
    return Fail(c_->failure(**resp, "delete", key, body.value_or("")));
  }

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    auto resp = c_->send(ctx, "HEAD", key);
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() == 200) return true;
    // A HEAD reply has no body, so failure gets an empty one and takes the code from the header. A
    // 404 with BlobNotFound ends as false, while a 403 or a 404 with ContainerNotFound is returned
    // as an error.
    auto err = c_->failure(**resp, "properties", key, "");
    if (repository::IsNotFound(err)) return false;
    return Fail(err);
  }

  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // The lambda holds its own share of the client and copies of the context and options, so the
    // iterator does not depend on the bucket staying alive.
    return PagedList(fmt::format("Azure container {:?}", c_->container), [c = c_, ctx, opts](const std::string& next) { return c->page(ctx, opts, next); });
  }

  Result<std::unique_ptr<BlobReader>> NewReader(const Context& ctx, std::string_view key,
                                                const repository::ReaderOptions&) override {
    auto resp = c_->send(ctx, "GET", key);
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() != 200) {
      auto body = (*resp)->ReadRest(1 << 20);
      return Fail(c_->failure(**resp, "get", key, body.value_or("")));
    }
    return ResponseReader(std::move(*resp));
  }

  // One request carries the whole value and replaces a blob already stored under that name. Only
  // 201 Created counts as success.
  Status WriteAll(const Context& ctx, std::string_view key, std::string_view data,
                  const repository::WriterOptions&) override {
    auto resp = c_->send(ctx, "PUT", key, {}, data);
    if (!resp) return Fail(resp.error());
    if ((*resp)->StatusCode() == 201) return Ok();
    auto body = (*resp)->ReadRest(1 << 20);
    return Fail(c_->failure(**resp, "put", key, body.value_or("")));
  }

 private:
  std::shared_ptr<const AzureContainer> c_;
};

}  // namespace

// Trailing slashes are cut because request paths begin with one. The variable is read on every
// call, and counts as unset when empty.
std::string AzureBlobEndpoint(std::string_view account) {
  const char* v = std::getenv("DRAVIN_AZURE_BLOB_ENDPOINT");
  std::string e = v != nullptr && *v != '\0' ? std::string(v) : fmt::format("https://{}.blob.core.windows.net", account);
  while (e.ends_with('/')) e.pop_back();
  return e;
}

std::string AzureStringToSign(std::string_view account, const std::string& method, std::string_view url,
                              const util::HttpHeaders& headers) {
  std::string out = method + "\n";
  // The service rebuilds this text itself, so the order is fixed and an absent header still takes
  // up an empty line. The Date line stays empty for requests from AzureSend, which sends x-ms-date
  // instead.
  for (const char* h : {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type", "Date",
                        "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string v = headerValue(headers, h);
    // Shared Key signing in this version of the interface wants an empty line, not "0", for an
    // empty body.
    if (std::string_view(h) == "Content-Length" && v == "0") v.clear();
    out += v + "\n";
  }
  // The map gives the sorted order the signature requires: x-ms-blob-type, then x-ms-date, then
  // x-ms-version. If a name repeats, the last value is kept.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : headers) {
    std::string name = lower(k);
    if (name.starts_with("x-ms-")) ms[name] = v;
  }
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";

  // The resource: the account, the path as sent, then each query name in
  // lower case with its decoded values.
  std::string_view rest = url;
  // Cuts scheme and host, leaving path and query. For account "acct", a list request on container
  // "c" leaves "/c?restype=container&comp=list" and adds "/acct/c", then "comp:list" and
  // "restype:container" on lines of their own.
  if (auto s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  auto slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  out += "/" + std::string(account) + std::string(path.empty() ? "/" : path);
  std::map<std::string, std::vector<std::string>> params;
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      auto end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      std::string_view pair = query.substr(start, end - start);
      start = end + 1;
      if (pair.empty()) continue;
      // A parameter without "=" is kept as a name with an empty value.
      auto eq = pair.find('=');
      auto name = util::PercentDecode(pair.substr(0, eq), false);
      auto value = util::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), false);
      params[lower(name.value_or(""))].push_back(value.value_or(""));
    }
  }
  for (auto& [k, vs] : params) {
    // Values of a repeated name are sorted and joined with commas, so "a=2&a=1" becomes "a:1,2".
    std::sort(vs.begin(), vs.end());
    out += "\n" + k + ":";
    for (std::size_t i = 0; i < vs.size(); ++i) out += (i > 0 ? "," : "") + vs[i];
  }
  return out;
}

Result<std::unique_ptr<util::HttpResponse>> AzureSend(const Context& ctx, std::string_view account,
                                                      std::string_view key, const AzureRequest& req) {
  // The HMAC is keyed with the decoded bytes, not with the base64 text.
  auto secret = util::Base64Decode(key);
  if (!secret) return Fail(Wrap(secret.error(), "decoding the account key"));
  std::string url = AzureBlobEndpoint(account) + req.Path;
  std::string query;
  for (const auto& [k, v] : req.Query) {
    query += (query.empty() ? "?" : "&") + util::URIEncode(k, false) + "=" + util::URIEncode(v, false);
  }
  url += query;
  util::HttpHeaders headers = req.Headers;
  headers.emplace_back("x-ms-date", httpDate());
  headers.emplace_back("x-ms-version", kAzureVersion);
  // The length is added before signing because it is part of the signed text. GET, HEAD and DELETE
  // carry none and sign an empty line.
  if (req.Method == "PUT" || req.Method == "POST") headers.emplace_back("Content-Length", std::to_string(req.Body.size()));
  auto mac = HmacSha256(*secret, AzureStringToSign(account, req.Method, url, headers));
  if (!mac) return Fail(mac.error());
  headers.emplace_back("Authorization", fmt::format("SharedKey {}:{}", account, util::Base64Encode(*mac)));
  util::HttpRequest http{req.Method, url, std::move(headers), req.Body, false};
  return util::SendHttp(ctx, http);
}

Result<std::unique_ptr<Bucket>> OpenAzureBucket(const Context&, const repository::BackendAzure& backend) {
  // The decoded key is used only as a check, so that a malformed one fails on opening and not at
  // the first request. The client keeps the base64 form, which AzureSend decodes for each request.
  auto key = util::Base64Decode(backend.Credentials.Key);
  if (!key) {
    return Fail(Wrap(Wrap(Error("the account key is not valid base64"), "failed to create credentials object"),
                     "failed to create a prefixed bucked"));
  }
  auto c = std::make_shared<const AzureContainer>(
      AzureContainer{backend.Credentials.Account, backend.Credentials.Key, backend.Container});
  return std::unique_ptr<Bucket>(std::make_unique<AzureBucket>(std::move(c)));
}

}  // namespace rigkit::backup::stores
