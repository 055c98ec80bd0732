/*
 * Fetches an https URL with a plain GET over OpenSSL, through an HTTP proxy when the environment
 * names one, and follows redirects. HttpsGet loops over fetch, which opens one connection per hop,
 * sends one request, reads until the server closes and hands the raw bytes to ParseHttpResponse.
 * One deadline, fixed before the first hop, covers the whole chain, and waits on a socket also
 * watch the context. The steps on a connection have a fixed order: connect, proxy tunnel if any,
 * TLS handshake, send, receive. URL, redirect, proxy and reply parsing work on strings alone and
 * open no connection.
 */
#include "report/query/https_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/base64.h"
#include "util/text.h"

namespace rigkit::report::query {

namespace {

using Clock = std::chrono::steady_clock;

// The host is held without the brackets of an IPv6 literal, the form that getaddrinfo and
// inet_pton take; code that writes it into a header puts the brackets back. The path includes the
// query.
struct Url {
  std::string host;
  std::string port = "443";
  std::string path = "/";
};

Result<Url> parseUrl(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return Fail(Errorf("unsupported URL {}: only https is supported", url));
  std::string_view rest = std::string_view(url).substr(scheme.size());
  Url u;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // Only the part before the first slash is searched, so an '@' in a path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return Fail(Errorf("URL {} must not hold credentials", url));
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid URL {}", url));
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (authority.starts_with(":")) u.port = std::string(authority.substr(1));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty()) return Fail(Errorf("invalid URL {}", url));
  // A space would end the request target early and a CR LF would start a header line of its own.
  // Bytes from 0x80 upwards are let through.
  for (char c : u.host + u.path) {
    // The host and path go into the request as they are.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(Errorf("invalid URL {}", url));
  }
  return u;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, which is kept per
// thread, so that a later failure is not described by a leftover of this one. With an empty queue
// the message is `what` alone.
std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

bool isAddressLiteral(const std::string& host) {
  in6_addr ip6{};
  in_addr ip4{};
  return ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
}

// One connection for one request. The socket is non-blocking, so a call that cannot go on returns
// at once and the pause happens in wait, where the deadline and the context are checked. Connect
// sets fd_, which Tunnel and Handshake need, and Handshake sets ssl_, which Send and ReceiveAll
// need.
class Exchange {
 public:
  Exchange(const Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries the resolved addresses in order and keeps the first that connects. When none does, the
  // error carries the reason of the last attempt, or "no address" if no socket could even be
  // created.
  Status Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is taken only as a number; a service name such as "https" makes the lookup fail.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Fail(Errorf("lookup {}: {}", host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // A failed wait ends the whole attempt instead of moving to the next address, because the
        // deadline and the context are shared by all of them.
        if (Status s = wait(fd, POLLOUT); !s) {
          ::close(fd);
          return s;
        }
        // Writable means only that the connect has finished, not that it succeeded; SO_ERROR holds
        // the outcome. It is copied into errno so that the strerror below serves immediate and
        // delayed failures alike.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) {
        fd_ = fd;
        return Ok();
      }
      // Read before the close, which may change errno.
      last = std::strerror(errno);
      ::close(fd);
    }
    return Fail(Errorf("connect {}:{}: {}", host, port, last));
  }

  // Asks the connected proxy for a tunnel to the URL's host.
  Status Tunnel(const Url& u, const Proxy& proxy) {
    // CONNECT needs the port even when it is 443, and an IPv6 host needs its brackets, as in
    // "[::1]:443"; without them the port could not be told from the address.
    std::string target = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: dravin-report\r\n", target, target);
    if (!proxy.Authorization.empty()) request += "Proxy-Authorization: " + proxy.Authorization + "\r\n";
    request += "\r\n";
    const std::string where = fmt::format("proxy {}:{}", proxy.Host, proxy.Port);
    // send may take only part of the request, so the view shrinks by what was taken. MSG_NOSIGNAL
    // turns a proxy that has hung up into an EPIPE error instead of a SIGPIPE that would end the
    // program.
    for (std::string_view rest = request; !rest.empty();) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (Status s = wait(fd_, POLLOUT); !s) return s;
        continue;
      }
      return Fail(Errorf("{}: write: {}", where, std::strerror(errno)));
    }
    // The reply is read up to its empty line and no further: the TLS
    // handshake follows on the same connection.
    std::string reply;
    // The limit is tested before each read of up to 4096 bytes, so the buffer can reach 65536 +
    // 4096 = 69632 bytes before an endless header is refused.
    constexpr std::size_t kMaxReplyHeader = 64 * 1024;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      if (reply.size() > kMaxReplyHeader) return Fail(Errorf("{}: CONNECT reply header too long", where));
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return Fail(Errorf("{}: connection closed before the CONNECT reply", where));
      if (errno == EAGAIN || errno == EINTR) {
        if (Status s = wait(fd_, POLLIN); !s) return s;
        continue;
      }
      return Fail(Errorf("{}: read: {}", where, std::strerror(errno)));
    }
    auto parsed = ParseConnectReply(reply);
    if (!parsed) return Fail(Wrapf(parsed.error(), "{}", where));
    if (parsed->Status < 200 || parsed->Status > 299) {
      return Fail(Errorf("{} refused CONNECT with status {}", where, parsed->Status));
    }
    // recv may have taken bytes beyond the empty line. OpenSSL reads from the socket itself and
    // would never see them, so the handshake would start in mid-stream. A TLS server waits for the
    // client to speak first, so no such bytes are expected.
    if (reply.size() != parsed->HeaderSize) return Fail(Errorf("{}: data after the CONNECT reply", where));
    return Ok();
  }

  // Sets up TLS with the URL's host as the expected peer, also when the socket leads to a proxy,
  // so the certificate checked is the target's. The context is configured before SSL_new because
  // the SSL object takes over its settings at that moment.
  Status Handshake(const Url& u) {
    ctx_ssl_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ssl_) return Fail(Error(sslError("TLS set-up")));
    SSL_CTX_set_min_proto_version(ctx_ssl_.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx_ssl_.get()) != 1) return Fail(Error(sslError("TLS trust store")));
    SSL_CTX_set_verify(ctx_ssl_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_ssl_.get()));
    if (!ssl_) return Fail(Error(sslError("TLS set-up")));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // An address is matched against the certificate's IP entries and a name against its DNS names.
    // The server name extension is sent only for names, as the TLS standard does not allow
    // addresses in it.
    if (isAddressLiteral(u.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1) return Fail(Error(sslError("TLS peer address")));
    } else {
      // Allows a wildcard only as a whole label: "*.example.com" can match, "w*.example.com"
      // cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_.get(), u.host.c_str()) != 1) return Fail(Error(sslError("TLS peer name")));
      SSL_set_tlsext_host_name(ssl_.get(), u.host.c_str());
    }
    // The SSL object borrows the descriptor and does not close it; the destructor of Exchange
    // does.
    SSL_set_fd(ssl_.get(), fd_);
    for (;;) {
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) break;
      if (Status s = retry(rc, "TLS handshake"); !s) return s;
    }
    if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      return Fail(Errorf("TLS handshake: {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()))));
    }
    return Ok();
  }

  // A write that has to wait is repeated with the same pointer and length, as OpenSSL requires;
  // `data` moves on only after success.
  Status Send(std::string_view data) {
    while (!data.empty()) {
      int rc = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      if (Status s = retry(rc, "TLS write"); !s) return s;
    }
    return Ok();
  }

  // Everything the server sends until it closes.
  Result<std::string> ReceiveAll() {
    // Reading to the close finds the end of the response because fetch asks for "Connection:
    // close"; on a connection kept open this loop would wait until the deadline.
    std::string out;
    char buf[16384];
    for (;;) {
      int rc = SSL_read(ssl_.get(), buf, sizeof buf);
      if (rc > 0) {
        out.append(buf, static_cast<std::size_t>(rc));
        // The extra 64 KiB leaves room for the header and the chunk framing, which do not count as
        // body. The exact body limit is applied in ParseHttpResponse.
        if (out.size() > kMaxHttpsBody + 65536) return Fail(Errorf("response larger than {} bytes", kMaxHttpsBody));
        continue;
      }
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return out;
      // A server that closes without a TLS close notify: what came is kept,
      // and the parser judges whether it is whole.
      if (err == SSL_ERROR_SYSCALL || (err == SSL_ERROR_SSL && !out.empty())) {
        ERR_clear_error();
        return out;
      }
      if (Status s = retry(rc, "TLS read"); !s) return Fail(s.error());
    }
  }

 private:
  // Waits until `fd` is ready, the context ends or the deadline passes. Any poll event counts as
  // ready, an error or hang-up included; the caller's next socket call then reports it.
  Status wait(int fd, short events) {
    for (;;) {
      if (Status s = ctx_.Err(); !s) return s;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Fail(Error("request timed out"));
      pollfd p{fd, events, 0};
      // Sleeps at most 100 ms at a time so that an interrupt is noticed soon. With 250 ms left and
      // a silent peer it polls for 100, 100 and about 50 ms, then fails as timed out.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (rc > 0) return Ok();
      if (rc < 0 && errno != EINTR) return Fail(Errorf("poll: {}", std::strerror(errno)));
    }
  }

  // Turns the result of a failed OpenSSL call into a wait, after which the caller repeats that
  // call, or into a final error. The direction comes from OpenSSL and not from the caller, since a
  // read may need to write first and the other way round.
  Status retry(int rc, std::string_view what) {
    int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) return wait(fd_, POLLIN);
    if (err == SSL_ERROR_WANT_WRITE) return wait(fd_, POLLOUT);
    return Fail(Error(sslError(what)));
  }

  // Held by reference, so the context must outlive the Exchange.
  const Context& ctx_;
  Clock::time_point deadline_;
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_ssl_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// from_chars skips no leading blanks and takes no sign for an unsigned type, so callers trim first
// and "-1" fails. A number too large for size_t fails too instead of wrapping.
Result<std::size_t> parseSize(std::string_view text, int base) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p == text.data()) return Fail(Errorf("invalid size \"{}\"", std::string(text)));
  return v;
}

}  // namespace

// Takes the complete bytes of one response. The body is delimited by chunks if the header says so,
// otherwise by Content-Length, otherwise by the end of the input. A body shorter than its chunks
// or its length announce is an error, never a short result.
Result<HttpsResponse> ParseHttpResponse(std::string_view raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Fail(Error("incomplete HTTP response header"));
  std::string_view head = raw.substr(0, headEnd);
  std::string_view body = raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // The length test comes before the index: "HTTP/1.1 200" has 12 characters, with the blank at 8
  // and the code at 9 to 11.
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') {
    return Fail(Errorf("invalid HTTP status line"));
  }
  HttpsResponse r;
  auto code = parseSize(status.substr(9, 3), 10);
  if (!code || *code < 100 || *code > 999) return Fail(Error("invalid HTTP status code"));
  r.Status = static_cast<int>(*code);

  bool chunked = false;
  std::optional<std::size_t> length;
  // `head` ends before the empty line, so its last header line has no CR LF and the search for one
  // yields npos; a head of only a status line leaves nothing to loop over.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Error("invalid HTTP header line"));
    std::string name = lower(util::TrimSpace(line.substr(0, colon)));
    std::string value = lower(util::TrimSpace(line.substr(colon + 1)));
    // Taken from the line again because `value` is lower-cased, and the path of a URL is
    // case-sensitive.
    if (name == "location") r.Location = std::string(util::TrimSpace(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      auto n = parseSize(value, 10);
      if (!n) return Fail(Error("invalid Content-Length"));
      length = *n;
    }
  }

  // For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, "hello" is appended, the CR LF after it
  // is dropped, and the size 0 ends the loop. Trailer lines after the last chunk are not read.
  if (chunked) {
    for (;;) {
      auto e = body.find("\r\n");
      if (e == std::string_view::npos) return Fail(Error("truncated chunked body"));
      std::string_view sizeText = body.substr(0, e);
      // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26.
      sizeText = sizeText.substr(0, sizeText.find(';'));
      auto n = parseSize(util::TrimSpace(sizeText), 16);
      if (!n) return Fail(Error("invalid chunk size"));
      body.remove_prefix(e + 2);
      if (*n == 0) break;
      // Comparing with the remaining bytes first keeps the sum in the second test from
      // overflowing, as *n is then no larger than data already in memory.
      if (*n > body.size() || r.Body.size() + *n > kMaxHttpsBody) return Fail(Error("truncated chunked body"));
      r.Body.append(body.substr(0, *n));
      body.remove_prefix(*n);
      if (!body.starts_with("\r\n")) return Fail(Error("invalid chunk end"));
      body.remove_prefix(2);
    }
    return r;
  }
  if (length) {
    if (*length > kMaxHttpsBody) return Fail(Errorf("response larger than {} bytes", kMaxHttpsBody));
    if (body.size() < *length) return Fail(Error("truncated HTTP body"));
    // Bytes beyond the announced length are dropped.
    r.Body = std::string(body.substr(0, *length));
    return r;
  }
  if (body.size() > kMaxHttpsBody) return Fail(Errorf("response larger than {} bytes", kMaxHttpsBody));
  r.Body = std::string(body);
  return r;
}

// Makes an absolute https URL of a Location value. `from` must be the URL that gave the redirect,
// since relative values are resolved against it, and the result has passed parseUrl whichever form
// it had.
Result<std::string> RedirectTarget(const std::string& from, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (location.empty()) return Fail(Error("redirect without a location"));
  auto hasScheme = [&] {
    auto colon = location.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : location.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
  };
  std::string target;
  if (hasScheme()) {
    target = std::string(location);
  } else if (location.starts_with("//")) {
    target = "https:" + std::string(location);
  } else {
    auto u = parseUrl(from);
    if (!u) return Fail(u.error());
    const std::string origin = from.substr(0, from.find('/', std::string_view("https://").size()));
    if (location.starts_with("/")) {
      target = origin + std::string(location);
    } else {
      std::string dir = u->path.substr(0, u->path.find('?'));
      dir = dir.substr(0, dir.rfind('/') + 1);
      target = origin + dir + std::string(location);
    }
  }
  if (auto u = parseUrl(target); !u) return Fail(Wrap(u.error(), "redirect"));
  return target;
}

namespace {

// A '%' without two hex digits after it is kept as it stands, so "50%" stays "50%" and "p%40x"
// becomes "p@x".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An address, or none.
std::optional<std::pair<int, std::array<unsigned char, 16>>> parseAddress(const std::string& text) {
  // An IPv4 address fills four bytes and the rest stay zero, so two results can be compared as
  // whole pairs.
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return std::pair{AF_INET, bytes};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return std::pair{AF_INET6, bytes};
  return std::nullopt;
}

// Whether one NO_PROXY entry (already lower case, not empty) exempts host:port.
bool exempts(std::string entry, const std::string& host, std::string_view port) {
  // Host names are not resolved here, so an address or network entry matches only a host that is
  // itself written as an address.
  if (entry == "*") return true;
  const auto address = parseAddress(host);
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseAddress(entry.substr(0, slash));
    if (!net || !address || net->first != address->first) return false;
    int bits = 0;
    auto [p, ec] = std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), bits);
    const int width = net->first == AF_INET ? 32 : 128;
    if (ec != std::errc() || p != entry.data() + entry.size() || bits < 0 || bits > width) return false;
    for (int i = 0; i < bits; ++i) {
      const int mask = 0x80 >> (i % 8);
      if ((net->second[i / 8] & mask) != (address->second[i / 8] & mask)) return false;
    }
    return true;
  }
  // An entry's port, if it names one: "host:port" or "[v6]:port".
  std::string entryHost = entry, entryPort;
  // Exactly one colon means "host:port"; a bare IPv6 address such as "::1" has more and is kept
  // whole, so its port can be given only with brackets.
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (entry.size() > close + 1 && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // Compared as bytes, so different spellings of one IPv6 address are equal. An address entry
  // never goes on to the suffix tests below.
  if (auto net = parseAddress(entryHost)) return address && *net == *address;
  // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com. The
  // plain entry "example.com" matches both, and the dot put before it keeps notexample.com out.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.empty()) return false;
  if (entryHost.starts_with(".")) return host.ends_with(entryHost);
  return host == entryHost || host.ends_with("." + entryHost);
}

}  // namespace

// Returns no proxy when none is set or the host is exempt. The exemptions are tested before the
// proxy value is parsed, so an invalid value does not fail a request that would not use it.
Result<std::optional<Proxy>> ChooseProxy(std::string_view host, std::string_view port, std::string_view httpsProxy,
                                         std::string_view noProxy) {
  const std::string proxyValue = util::TrimSpace(httpsProxy);
  if (proxyValue.empty()) return std::optional<Proxy>();
  const std::string h = lower(host);
  for (const auto& raw : util::SplitText(noProxy, ',')) {
    std::string entry = lower(util::TrimSpace(raw));
    if (!entry.empty() && exempts(entry, h, port)) return std::optional<Proxy>();
  }
  std::string_view rest = proxyValue;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (lower(rest.substr(0, scheme)) != "http") {
      return Fail(Errorf("proxy scheme {} is not supported: only http proxies are", std::string(rest.substr(0, scheme))));
    }
    rest.remove_prefix(scheme + 3);
  }
  // Cut before the credentials are looked for, so a '/', '?' or '#' in a password must be
  // percent-encoded.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  // The last '@' ends the credentials and the first ':' splits them, both before decoding, so an
  // encoded colon in the user name does not split it. "u:p%40x@proxy:3128" gives user "u",
  // password "p@x", host "proxy" and port "3128".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    std::string user = percentDecode(userinfo.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1));
    p.Authorization = "Basic " + util::Base64Encode(user + ":" + password);
  }
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Error("invalid proxy address in HTTPS_PROXY"));
    p.Host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) p.Port = std::string(rest.substr(1));
    else if (!rest.empty()) return Fail(Error("invalid proxy address in HTTPS_PROXY"));
  } else {
    auto colon = rest.rfind(':');
    p.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) p.Port = std::string(rest.substr(colon + 1));
  }
  // Also covers a value that ends in a colon, such as "proxy:".
  if (p.Port.empty()) p.Port = "80";
  bool digits = std::all_of(p.Port.begin(), p.Port.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool hostOk = !p.Host.empty() && std::all_of(p.Host.begin(), p.Host.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && c != 0x7f && c != '@' && c != '[' && c != ']';
  });
  // The value may hold a password: the message does not repeat it.
  if (!digits || p.Port.size() > 5 || !hostOk) return Fail(Error("invalid proxy address in HTTPS_PROXY"));
  return std::optional<Proxy>(std::move(p));
}

// The upper-case name wins, and a variable set to nothing counts as unset, so the lower-case one
// is then tried. The views point into the environment itself and are used before this call
// returns.
Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view host, std::string_view port) {
  auto env = [](const char* upper, const char* lowerName) -> std::string_view {
    for (const char* name : {upper, lowerName}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
  };
  return ChooseProxy(host, port, env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy"));
}

// HeaderSize counts the closing empty line: "HTTP/1.1 200 OK\r\n\r\n" gives status 200 and size 15
// + 4 = 19. Tunnel compares it with the bytes it read to find any surplus.
Result<ConnectReply> ParseConnectReply(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Fail(Error("incomplete CONNECT reply"));
  std::string_view status = raw.substr(0, raw.find("\r\n"));
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return Fail(Error("invalid CONNECT reply status line"));
  }
  auto code = parseSize(status.substr(9, 3), 10);
  if (!code || *code < 100 || *code > 999) return Fail(Error("invalid CONNECT reply status code"));
  return ConnectReply{static_cast<int>(*code), end + 4};
}

namespace {

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Makes one hop on a connection of its own. The proxy is chosen anew each time, since a redirect
// may lead to a host with a different exemption.
Result<HttpsResponse> fetch(const Context& ctx, const std::string& url, Clock::time_point deadline) {
  auto u = parseUrl(url);
  if (!u) return Fail(u.error());
  auto proxy = ProxyFromEnvironment(u->host, u->port);
  if (!proxy) return Fail(proxy.error());
  Exchange x(ctx, deadline);
  if (*proxy) {
    if (Status s = x.Connect((*proxy)->Host, (*proxy)->Port); !s) return Fail(Wrap(s.error(), "proxy"));
    if (Status s = x.Tunnel(*u, **proxy); !s) return Fail(s.error());
  } else if (Status s = x.Connect(u->host, u->port); !s) {
    return Fail(s.error());
  }
  if (Status s = x.Handshake(*u); !s) return Fail(s.error());
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  // The default port is left out of the Host header, as clients usually do; any other must be
  // named there.
  if (u->port != "443") host += ":" + u->port;
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: dravin-report\r\nAccept: */*\r\nConnection: close\r\n\r\n", u->path,
      host);
  if (Status s = x.Send(request); !s) return Fail(s.error());
  auto raw = x.ReceiveAll();
  if (!raw) return Fail(raw.error());
  return ParseHttpResponse(*raw);
}

}  // namespace

Result<HttpsResponse> HttpsGet(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  // Set once, so redirects share the timeout instead of each getting a fresh one. The steady clock
  // keeps changes of the system time out of it.
  const auto deadline = Clock::now() + timeout;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto r = fetch(ctx, current, deadline);
    if (!r) return Fail(Wrapf(r.error(), "GET {}", current));
    // Any status that is not followed is returned as a success, 404 and 500 included; the caller
    // has to look at Status.
    if (!isRedirect(r->Status) || r->Location.empty()) return r;
    // Tested after the fetch, so up to kMaxRedirects redirects are followed with one request more
    // than that, and a final answer on the last request still counts.
    if (redirects == kMaxRedirects) return Fail(Errorf("GET {}: stopped after {} redirects", url, kMaxRedirects));
    auto next = RedirectTarget(current, r->Location);
    if (!next) return Fail(Wrapf(next.error(), "GET {}", current));
    current = std::move(*next);
  }
}

}  // namespace rigkit::report::query
