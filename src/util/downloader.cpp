#include "util/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/core.h>

#include "util/shared_library.h"

namespace rigkit::util {
namespace {

// libcurl and the thirty libraries it brings are loaded on the first
// download, not at every program start: most commands never download.
#define RIGKIT_CURL_FUNCTIONS(X)                                                                            \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(multi_init) \
  X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)                \
  X(multi_info_read) X(multi_strerror) X(multi_wakeup) X(url) X(url_cleanup) X(url_set) X(url_strerror)

struct CurlApi {
#define RIGKIT_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  RIGKIT_CURL_FUNCTIONS(RIGKIT_CURL_MEMBER)
#undef RIGKIT_CURL_MEMBER
};

Result<const CurlApi*> loadCurl() {
  constexpr const char* kLibrary = "libcurl.so.4";
  auto lib = OpenSharedLibrary(kLibrary);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<CurlApi>();
#define RIGKIT_CURL_LOAD(name) \
  if (auto st = ResolveFunction(*lib, kLibrary, "curl_" #name, api->name); !st) return Fail(st.error());
  RIGKIT_CURL_FUNCTIONS(RIGKIT_CURL_LOAD)
#undef RIGKIT_CURL_LOAD
  api->global_init(CURL_GLOBAL_DEFAULT);
  return api.release();  // kept for the life of the process, like the library
}

Result<const CurlApi*> curlApi() {
  static const Result<const CurlApi*> loaded = loadCurl();
  return loaded;
}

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

// One transfer driven from the reading task through the multi interface, so
// no thread of its own: Read performs until data arrives or the transfer
// ends. The context's end wakes a waiting poll.
class CurlBody final : public ReadCloser {
 public:
  CurlBody(const Context& ctx, std::string url) : ctx_(ctx), url_(std::move(url)) {}
  ~CurlBody() override { (void)Close(); }

  Status Start() {
    auto api = curlApi();
    if (!api) return Fail(Wrapf(api.error(), "failed to read {}", url_));
    api_ = *api;
    CURLU* u = api_->url();
    if (u == nullptr) return Fail(Error("out of memory"));
    CURLUcode uc = api_->url_set(u, CURLUPART_URL, url_.c_str(), 0);
    api_->url_cleanup(u);
    if (uc != CURLUE_OK) return Fail(Errorf("parse \"{}\": {}", url_, api_->url_strerror(uc)));

    easy_ = api_->easy_init();
    multi_ = api_->multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Fail(Error("out of memory"));
    api_->easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    api_->easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    api_->easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    // Downloaded URLs come from a release index: never let one reach a
    // local file or another protocol.
    api_->easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    api_->easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api_->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    api_->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBody::onData);
    api_->easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    api_->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBody::onHeader);
    api_->easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    api_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    api_->multi_add_handle(multi_, easy_);
    wake_.emplace(ctx_.Token(), [a = api_, m = multi_] { a->multi_wakeup(m); });

    // Drive the transfer until the final status is known: the first body
    // bytes of the last response, or the end of the transfer.
    while (!done_ && buf_.empty()) {
      if (auto s = step(); !s) return s;
    }
    if (done_ && result_ != CURLE_OK) return Fail(transferError());
    long code = 0;
    api_->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      std::string reason = reason_.empty() ? reasonFor(code) : reason_;
      return Fail(Errorf("failed to read {}: {}{}{}", url_, code, reason.empty() ? "" : " ", reason));
    }
    return Ok();
  }

  Result<std::size_t> Read(std::span<char> out) override {
    if (closed_) return Fail(Error("read on closed body"));
    while (buf_.size() == pos_ && !done_) {
      if (auto s = step(); !s) return Fail(s.error());
    }
    if (buf_.size() == pos_) {
      if (result_ != CURLE_OK) return Fail(transferError());
      return std::size_t{0};
    }
    std::size_t n = std::min(out.size(), buf_.size() - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    wake_.reset();
    if (multi_ != nullptr && easy_ != nullptr) api_->multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) api_->easy_cleanup(easy_);
    if (multi_ != nullptr) api_->multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    return Ok();
  }

 private:
  static size_t onData(char* p, size_t size, size_t n, void* self) {
    auto* b = static_cast<CurlBody*>(self);
    b->buf_.append(p, size * n);
    return size * n;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    auto* b = static_cast<CurlBody*>(self);
    std::string_view line(p, size * n);
    // A status line starts each response (redirects included): keep the
    // reason phrase of the last one.
    if (line.starts_with("HTTP/")) {
      b->reason_.clear();
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view r = line.substr(sp2 + 1);
        while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
        b->reason_ = std::string(r);
      }
    }
    return size * n;
  }

  Status step() {
    if (ctx_.Done()) {
      auto err = ctx_.Err();
      return Fail(Wrapf(err.error(), "failed to read {}", url_));
    }
    int running = 0;
    CURLMcode mc = api_->multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail(Errorf("failed to read {}: {}", url_, api_->multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = api_->multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (!done_ && buf_.empty()) {
      mc = api_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Errorf("failed to read {}: {}", url_, api_->multi_strerror(mc)));
    }
    return Ok();
  }

  Error transferError() const {
    std::string cause = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(api_->easy_strerror(result_));
    return Errorf("failed to read {}: {}", url_, cause);
  }

  const CurlApi* api_ = nullptr;
  Context ctx_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string reason_;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const Context& ctx, const std::string& url) {
  auto body = std::make_unique<CurlBody>(ctx, url);
  if (auto s = body->Start(); !s) return Fail(s.error());
  return std::unique_ptr<ReadCloser>(std::move(body));
}

Result<std::string> ReadAll(ReadCloser& body) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      (void)body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (auto c = body.Close(); !c) return Fail(c.error());
  return out;
}

}  // namespace rigkit::util
