// A small HTTPS GET of the report program's own, written over a socket with
// OpenSSL: dravin-report is linked statically and can carry no HTTP library
// of the system. HTTP/1.1 over TLS; the peer's certificate and name are
// verified against OpenSSL's default verify paths (so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured); one time-out bounds the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::report::query {

struct HttpsResponse {
  int Status = 0;
  std::string Body;
};

// The largest body read; a longer one fails the request.
inline constexpr std::size_t kMaxHttpsBody = 64 * 1024 * 1024;

// GETs an "https://host[:port]/path" URL. A status other than 2xx is not
// an error: the caller judges it.
[[nodiscard]] Result<HttpsResponse> HttpsGet(const Context& ctx, const std::string& url,
                                             std::chrono::milliseconds timeout);

// Reads a whole HTTP/1.1 response (status line, headers, body by
// Content-Length, chunked encoding, or up to the end). Exposed for tests.
[[nodiscard]] Result<HttpsResponse> ParseHttpResponse(std::string_view raw);

}  // namespace rigkit::report::query
