// One HTTP(S) exchange over libcurl, driven from the calling task: the
// response's status and headers are known when Send returns, and its body
// is then streamed as it is read, never held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  // Sent as given: no dot segments resolved, no slashes merged.
  std::string URL;
  HttpHeaders Headers;
  // Sent as the request body for PUT and POST.
  std::string_view Body;
  bool FollowRedirects = false;
  // A limit on making the connection (0: libcurl's own), for services that
  // may simply not be there, such as a cloud machine's metadata service.
  long ConnectTimeoutMs = 0;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  [[nodiscard]] virtual long StatusCode() const = 0;
  // The reason phrase of the status line, possibly empty.
  [[nodiscard]] virtual const std::string& Reason() const = 0;
  // A header of the final response, its name matched without regard to case.
  [[nodiscard]] virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // Up to buf.size() bytes of the body; 0 at its end.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // The rest of the body, up to `limit` bytes (more fails).
  [[nodiscard]] Result<std::string> ReadRest(std::size_t limit = 64u << 20);
  // Ends the exchange; an unread body is dropped.
  virtual Status Close() = 0;
};

// Sends the request bound to the context (its end aborts the exchange, also
// while the body is read). Only http and https are spoken; TLS peers are
// verified, against SSL_CERT_FILE when set. A transport failure reads
// "<method> <url>: <cause>", the cause being an error of its own.
[[nodiscard]] Result<std::unique_ptr<HttpResponse>> SendHttp(const Context& ctx, const HttpRequest& req);

// "%XX" for every byte but the unreserved ones (letters, digits, "-._~"),
// and for "/" too unless `keep_slash`.
[[nodiscard]] std::string URIEncode(std::string_view text, bool keep_slash);

}  // namespace rigkit::util
