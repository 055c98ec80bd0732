/*
 * Runs one request through a libcurl multi handle, where the transfer advances only while Start or
 * Read calls step(). libcurl's callbacks fill a body buffer and a header list; Start returns once
 * the first body bytes or the end have arrived, and Read drains the buffer, then drives the
 * transfer for more. Ending the context wakes a sleeping poll, and the next step() reports it.
 * Close, which the destructor also runs, releases the handles, while status, reason and headers
 * stay readable.
 */
#include "util/http.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stop_token>

#include <fmt/core.h>

#include "util/curl_api.h"

namespace rigkit::util {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

class CurlExchange final : public HttpResponse {
 public:
  CurlExchange(const Context& ctx, const HttpRequest& req) : ctx_(ctx), method_(req.Method), url_(req.URL), body_(req.Body) {}
  ~CurlExchange() override { (void)Close(); }

  // Must run once, before any Read. A failure at any point may leave some handles null, which
  // Close allows for.
  Status Start(const HttpRequest& req) {
    auto api = Curl();
    if (!api) return Fail(Wrapf(api.error(), "{} {}", method_, url_));
    api_ = *api;
    easy_ = api_->easy_init();
    multi_ = api_->multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Fail(Error("out of memory"));
    api_->easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Object keys reach the server exactly as given.
    api_->easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    // The limit is set for redirects as well, so a server cannot send the exchange on to another
    // scheme such as file.
    api_->easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    api_->easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (req.FollowRedirects) {
      api_->easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      api_->easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    }
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    api_->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (req.ConnectTimeoutMs > 0) api_->easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, req.ConnectTimeoutMs);
    api_->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::onData);
    api_->easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    api_->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    api_->easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    api_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    ApplyCertificateFile(*api_, easy_);
    ApplySharedConnections(*api_, easy_);
    if (method_ == "HEAD") {
      api_->easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method_ == "PUT" || method_ == "POST") {
      api_->easy_setopt(easy_, CURLOPT_POST, 1L);
      // The size is given explicitly because the body is a view without a terminator and may hold
      // zero bytes.
      api_->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      api_->easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      // The POST setup supplies the body; only the method word is replaced.
      if (method_ == "PUT") api_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method_ != "GET") {
      api_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    bool hasType = false;
    for (const auto& [name, value] : req.Headers) {
      hasType = hasType || equalFold(name, "Content-Type");
      // libcurl reads "Name:" as an order to drop the header, so an empty value has to be written
      // "Name;" to be sent at all.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = api_->slist_append(headers_, line.c_str());
    }
    // No header the caller did not ask for, where a signature could cover it.
    if ((method_ == "PUT" || method_ == "POST") && !hasType) headers_ = api_->slist_append(headers_, "Content-Type:");
    // Stops libcurl from adding "Expect: 100-continue" and waiting for the server's go-ahead
    // before a larger body.
    headers_ = api_->slist_append(headers_, "Expect:");
    api_->easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    api_->multi_add_handle(multi_, easy_);
    // The callback runs on whichever thread ends the context. multi_wakeup is the one multi call
    // libcurl allows from another thread while the handle is in use.
    wake_.emplace(ctx_.Token(), [a = api_, m = multi_] { a->multi_wakeup(m); });

    // Headers come before the body, so the first body byte, or the end of a bodiless answer, means
    // that the status is known.
    while (!done_ && buf_.empty()) {
      if (auto s = step(); !s) return s;
    }
    if (done_ && result_ != CURLE_OK) return Fail(transferError());
    api_->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    return Ok();
  }

  long StatusCode() const override { return status_; }
  const std::string& Reason() const override { return reason_; }

  std::optional<std::string> Header(std::string_view name) const override {
    for (const auto& [n, v] : respHeaders_) {
      if (equalFold(n, name)) return v;
    }
    return std::nullopt;
  }

  Result<std::size_t> Read(std::span<char> out) override {
    if (closed_) return Fail(Error("read on a closed response"));
    // Bytes already buffered are handed out before a failed transfer is reported.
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
    // Emptying the buffer matters beyond memory: step() sleeps only when buf_ is empty, so leaving
    // read bytes in it would make the wait for more a busy loop.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    // Goes first: destroying the stop callback waits for a call running on another thread, so no
    // wakeup can reach a freed multi handle.
    wake_.reset();
    if (multi_ != nullptr && easy_ != nullptr) api_->multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) api_->easy_cleanup(easy_);
    if (multi_ != nullptr) api_->multi_cleanup(multi_);
    if (headers_ != nullptr) api_->slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
    return Ok();
  }

 private:
  static size_t onData(char* p, size_t size, size_t n, void* self) {
    static_cast<CurlExchange*>(self)->buf_.append(p, size * n);
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    std::string_view line(p, size * n);
    // Each response (redirects and interim answers included) starts with a
    // status line: keep the headers of the last one.
    if (line.starts_with("HTTP/")) {
      x->reason_.clear();
      x->respHeaders_.clear();
      // The reason follows the second blank: "HTTP/1.1 404 Not Found" gives "Not Found". A line
      // without a second blank leaves it empty.
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) x->reason_ = std::string(trimLine(line.substr(sp2 + 1)));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      x->respHeaders_.emplace_back(std::string(trimLine(line.substr(0, colon))), std::string(trimLine(line.substr(colon + 1))));
    }
    return size * n;
  }

  // One round: checks the context, moves what data it can, notes the end of the transfer, and
  // sleeps for at most a second if there is still nothing to hand on.
  Status step() {
    if (ctx_.Done()) return Fail(Wrapf(ctx_.Err().error(), "{} {}", method_, url_));
    int running = 0;
    CURLMcode mc = api_->multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail(Wrapf(Error(api_->multi_strerror(mc)), "{} {}", method_, url_));
    int left = 0;
    while (CURLMsg* msg = api_->multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (!done_ && buf_.empty()) {
      mc = api_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Wrapf(Error(api_->multi_strerror(mc)), "{} {}", method_, url_));
    }
    return Ok();
  }

  Error transferError() const {
    std::string cause = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(api_->easy_strerror(result_));
    return Wrapf(Error(cause), "{} {}", method_, url_);
  }

  const CurlApi* api_ = nullptr;
  Context ctx_;
  std::string method_;
  std::string url_;
  // Not owned, and libcurl does not copy it either: the caller's bytes must stay in place until
  // the request has been sent.
  std::string_view body_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  std::string buf_;
  std::size_t pos_ = 0;
  long status_ = 0;
  std::string reason_;
  HttpHeaders respHeaders_;
  bool done_ = false;
  bool closed_ = false;
  // Meaningful only once done_ is set.
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Result<std::string> HttpResponse::ReadRest(std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out stays within the limit. With a limit of 10, chunks of 6 and
    // 4 pass, while 6 and 5 fail.
    if (out.size() + *n > limit) return Fail(Errorf("response body larger than {} bytes", limit));
    out.append(buf, *n);
  }
}

Result<std::unique_ptr<HttpResponse>> SendHttp(const Context& ctx, const HttpRequest& req) {
  auto x = std::make_unique<CurlExchange>(ctx, req);
  // Only transport trouble fails here; a 404 is an ordinary response. On failure the destructor of
  // x releases what Start had set up.
  if (auto st = x->Start(req); !st) return Fail(st.error());
  return std::unique_ptr<HttpResponse>(std::move(x));
}

std::string URIEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The 0x80 test keeps a locale from passing high bytes as letters. Encoding goes byte by byte:
    // a blank becomes "%20", and a two-byte UTF-8 letter two escapes.
    if (std::isalnum(u) != 0 && u < 0x80) {
      out += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace rigkit::util
