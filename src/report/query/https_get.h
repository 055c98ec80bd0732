// A small HTTPS GET of the report program's own, written over a socket with
// OpenSSL: dravin-report is linked statically and can carry no HTTP library
// of the system. HTTP/1.1 over TLS; the peer's certificate and name are
// verified against OpenSSL's default verify paths (so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured); one time-out bounds the whole exchange,
// redirects included. Redirects are followed (to https only), and a proxy
// named by HTTPS_PROXY is asked for a tunnel with CONNECT unless NO_PROXY
// exempts the host.
//
// Host names are resolved with getaddrinfo; address literals need no
// resolver.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::report::query {

struct HttpsResponse {
  int Status = 0;
  std::string Body;
  std::string Location;  // the Location header, when there is one
};

// The largest body read; a longer one fails the request.
inline constexpr std::size_t kMaxHttpsBody = 64 * 1024 * 1024;
// Redirects followed before the request fails.
inline constexpr int kMaxRedirects = 10;

// GETs an "https://host[:port]/path" URL. A status other than 2xx is not
// an error: the caller judges it. More than kMaxRedirects redirects are.
[[nodiscard]] Result<HttpsResponse> HttpsGet(const Context& ctx, const std::string& url,
                                             std::chrono::milliseconds timeout);

// Reads a whole HTTP/1.1 response (status line, headers, body by
// Content-Length, chunked encoding, or up to the end). Exposed for tests.
[[nodiscard]] Result<HttpsResponse> ParseHttpResponse(std::string_view raw);

// The URL a redirect from `from` to `location` leads to: an absolute URL,
// one without a scheme ("//host/path"), an absolute path or a path relative
// to the current one. The fragment is dropped.
[[nodiscard]] Result<std::string> RedirectTarget(const std::string& from, std::string_view location);

// The proxy a request goes through.
struct Proxy {
  std::string Host;           // without brackets
  std::string Port;
  std::string Authorization;  // "Basic ..." from the URL's user and password, or empty
};

// The proxy for a request to host:port, given the values of HTTPS_PROXY and
// NO_PROXY: none when the first is empty or the second exempts the host.
// NO_PROXY holds comma-separated entries: "*" (every host), an address or
// CIDR range, a domain ("example.com" for itself and its subdomains,
// ".example.com" for subdomains only), each optionally with ":port".
[[nodiscard]] Result<std::optional<Proxy>> ChooseProxy(std::string_view host, std::string_view port,
                                                       std::string_view httpsProxy, std::string_view noProxy);
// The same with HTTPS_PROXY (else https_proxy) and NO_PROXY (else no_proxy)
// of the environment.
[[nodiscard]] Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view host, std::string_view port);

// A proxy's reply to CONNECT: its status and the length of its header, up
// to and including the empty line.
struct ConnectReply {
  int Status = 0;
  std::size_t HeaderSize = 0;
};
// Fails on a reply that is not a whole HTTP/1.x header.
[[nodiscard]] Result<ConnectReply> ParseConnectReply(std::string_view raw);

}  // namespace rigkit::report::query
