/*
 * Splits a repository location into its URL parts and masks the secrets in one that is to be
 * shown. ParseRequestURI cuts from the outside in: scheme, query, authority, and what is left is
 * the path. Its failures quote the text through MaskLocation, which searches the raw string
 * instead of the parsed parts and so also works on text that does not parse.
 */
#include "backup/repository/location.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "util/environ.h"
#include "util/printable.h"

namespace rigkit::backup::repository {
namespace {

bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// "@" is allowed because the user information ends at the last "@" of the authority; earlier ones
// belong to it.
bool validUserChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// The port after the host, given with its ":".
Status checkPort(std::string_view port) {
  // Needs a non-empty port, as substr(1) drops the ":". A bare ":" passes with no digits.
  for (char c : port.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(Errorf("invalid port {} after host", Quote(port)));
  }
  return Ok();
}

Result<std::string> parseHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    // Colons inside brackets belong to the address, so "[::1]:9000" gives the port ":9000".
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return Fail(Errorf("invalid port {} after host", Quote(port)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (auto st = checkPort(port); !st) return Fail(st.error());
  }
  // Runs over the port too, and before decoding, so an escape is checked as written.
  for (char c : host) {
    if (!validHostChar(c)) return Fail(Errorf("invalid character {} in host name", Quote(std::string_view(&c, 1))));
  }
  return util::PercentDecode(host, false);
}

}  // namespace

std::string Quote(std::string_view text) { return util::QuotePrintable(text); }

std::string MaskUserInfo(std::string_view user) {
  // The first ":" ends the name, so "K:a:b" shows as "K:*****".
  auto colon = user.find(':');
  if (colon == std::string_view::npos) return "*****";
  return std::string(user.substr(0, colon + 1)) + "*****";
}

std::string MaskLocation(std::string_view location) {
  std::string out(location);
  if (auto sep = out.find("://"); sep != std::string::npos) {
    const std::size_t start = sep + 3;
    // Without a terminator the length is npos minus start, which substr clamps to the end.
    const std::string authority = out.substr(start, out.find_first_of("/?#", start) - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      out.replace(start, at, MaskUserInfo(std::string_view(authority).substr(0, at)));
    }
  }
  constexpr std::string_view kKeyName = "-customer-key=";
  // Lowered after the user information is masked, so its offsets match those of `out`.
  std::string lower = out;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string masked;
  std::size_t i = 0;
  // `i` marks the first character not yet copied: "?x-customer-key=ab&y=1" becomes
  // "?x-customer-key=*****&y=1".
  for (auto pos = lower.find(kKeyName); pos != std::string::npos; pos = lower.find(kKeyName, i)) {
    const std::size_t begin = pos + kKeyName.size();
    masked.append(out, i, begin - i);
    masked += "*****";
    // A value that runs to the end gives npos; min keeps substr(i) in range.
    i = std::min(out.find_first_of("&#", begin), out.size());
  }
  return masked + out.substr(i);
}

Result<LocationURL> ParseRequestURI(std::string_view text) {
  auto fail = [&](const Error& why) { return Fail(Errorf("parse {}: {}", Quote(MaskLocation(text)), why.What())); };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail(Error("net/url: invalid control character in URL"));
  }
  LocationURL url;
  std::string_view rest = text;
  // A scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(Error("missing protocol scheme"));
      for (char s : rest.substr(0, i)) url.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // Cut before the authority is sought, so a "/" or "@" in the query cannot shift it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (url.Scheme.empty()) return fail(Error("invalid URI for request"));
    url.Opaque = std::string(rest);
    return url;
  }
  if (!url.Scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!validUserChar(c)) return fail(Error("net/url: invalid userinfo"));
      }
      // Decoded only to reject bad escapes; the result is dropped.
      if (auto u = util::PercentDecode(user, false); !u) return fail(u.error());
      url.User = std::string(user);
      url.HasUser = true;
      authority.remove_prefix(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return fail(host.error());
    url.Host = std::move(*host);
  }
  auto path = util::PercentDecode(rest, false);
  if (!path) return fail(path.error());
  url.Path = std::move(*path);
  return url;
}

}  // namespace rigkit::backup::repository
