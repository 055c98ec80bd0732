/*
 * Fetches a URL through SendHttp and gives its body as a stream. DefaultDownloader checks the URL
 * and the status before it returns, so a caller gets a body only for status 200. DownloadBody then
 * passes each Read on to the response and rewords a failure to name the URL, and ReadAll drains
 * such a body into one string.
 */
#include "util/downloader.h"

#include <memory>

#include <fmt/core.h>

#include "util/curl_api.h"
#include "util/http.h"

namespace rigkit::util {
namespace {

// Stands in when the response has no reason text, as with HTTP/2; an empty result leaves the bare
// number in the message.
std::string reasonFor(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// SendHttp's "<method> <url>: <cause>" becomes "failed to read <url>: <cause>".
Error rewrapFor(const std::string& url, const Error& e) {
  // Only the outermost message is replaced, so deeper causes stay. An error without a cause is
  // kept whole, or its text would be lost.
  return Wrapf(e.Cause() != nullptr ? *e.Cause() : e, "failed to read {}", url);
}

// A response body of one GET whose failures read "failed to read <url>: ...".
class DownloadBody final : public ReadCloser {
 public:
  DownloadBody(std::string url, std::unique_ptr<HttpResponse> resp) : url_(std::move(url)), resp_(std::move(resp)) {}

  Result<std::size_t> Read(std::span<char> out) override {
    auto n = resp_->Read(out);
    if (!n) return Fail(rewrapFor(url_, n.error()));
    return n;
  }

  Status Close() override { return resp_->Close(); }

 private:
  std::string url_;
  std::unique_ptr<HttpResponse> resp_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const Context& ctx, const std::string& url) {
  auto api = Curl();
  if (!api) return Fail(Wrapf(api.error(), "failed to read {}", url));
  // This handle only checks the syntax, so a malformed URL fails with the parser's text before a
  // request is made. It is freed before the result is examined, which covers both outcomes.
  CURLU* u = (*api)->url();
  if (u == nullptr) return Fail(Error("out of memory"));
  CURLUcode uc = (*api)->url_set(u, CURLUPART_URL, url.c_str(), 0);
  (*api)->url_cleanup(u);
  if (uc != CURLUE_OK) return Fail(Errorf("parse \"{}\": {}", url, (*api)->url_strerror(uc)));

  HttpRequest req;
  req.URL = url;
  // Downloaded URLs come from a release index; SendHttp never lets one reach
  // a local file or another protocol, also across redirects.
  req.FollowRedirects = true;
  auto resp = SendHttp(ctx, req);
  if (!resp) return Fail(rewrapFor(url, resp.error()));
  long code = (*resp)->StatusCode();
  if (code != 200) {
    std::string reason = (*resp)->Reason().empty() ? reasonFor(code) : (*resp)->Reason();
    return Fail(Errorf("failed to read {}: {}{}{}", url, code, reason.empty() ? "" : " ", reason));
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<DownloadBody>(url, std::move(*resp)));
}

Result<std::string> ReadAll(ReadCloser& body) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      (void)body.Close();
      // The bytes read so far are dropped, and the read error is reported whatever Close returned.
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (auto c = body.Close(); !c) return Fail(c.error());
  return out;
}

}  // namespace rigkit::util
