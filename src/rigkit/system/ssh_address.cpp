/*
 * Turns SSH address text into a user, host and port, and tests names for being one plain word.
 * ParseSSHArgs builds a masked copy for its messages, then cuts the text in stages: authority,
 * user information, host and port. SSHAddressFlag keeps the result of that parse; CheckPlainName
 * is separate and the parser does not call it.
 */
#include "rigkit/system/ssh_address.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace rigkit::system {

namespace {

// Taking unsigned char matters: bytes from 0x80 up, as in UTF-8 text, would be negative as signed
// char and count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// True for empty text as well, which lets "host:" through to the empty-port case in ParseSSHArgs.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string RedactSSHAddress(std::string_view address) {
  const size_t authority = std::min(address.find_first_of("/?#"), address.size());
  // The last "@" ends the user information, so a password may hold one: in "bob:p@ss@db1:22" it is
  // at 8 and the first colon at 3, giving "bob:xxxxx@db1:22".
  const size_t at = address.substr(0, authority).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  // Searching only ahead of the "@" keeps the colon before a port from being taken for the start
  // of a password.
  const size_t colon = address.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return fmt::format("{}:xxxxx{}", address.substr(0, colon), address.substr(at));
}

Result<SSHAddress> ParseSSHArgs(std::string_view address) {
  // The text for messages: a password typed into the address stays out.
  const std::string url = fmt::format("ssh://{}", RedactSSHAddress(address));
  for (unsigned char c : address) {
    if (isControl(c)) return Fail(Errorf("parse \"{}\": net/url: invalid control character in URL", url));
  }

  // The authority ends at the first path, query or fragment delimiter.
  std::string_view authority = address;
  if (auto end = authority.find_first_of("/?#"); end != std::string_view::npos) {
    authority = authority.substr(0, end);
  }

  std::string_view userinfo;
  bool hasUserinfo = false;
  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    hasUserinfo = true;
  }

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  // Brackets are handled first because an IPv6 literal has colons of its own: "[::1]:22" gives
  // host "::1" and rest ":22".
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Fail(Errorf("parse \"{}\": missing ']' in host", url));
    }
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Errorf("parse \"{}\": invalid port \"{}\" after host", url, rest));
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    host = hostport;
    if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      hasPort = true;
    }
  }
  if (hasPort && !allDigits(port)) {
    return Fail(Errorf("parse \"{}\": invalid port \":{}\" after host", url, port));
  }

  // Reached by "", "bob@", ":22" and "[]" alike.
  if (host.empty()) return Fail(Errorf("invalid ssh address: missing host"));

  SSHAddress out;
  if (hasUserinfo) out.Username = std::string(userinfo.substr(0, userinfo.find(':')));
  out.Host = std::string(host);
  // A bare trailing colon counts as no port, leaving Port at 0.
  if (!hasPort || port.empty()) return out;

  int n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The port is all digits by now, so only a number too large for int fails here.
  if (ec != std::errc() || ptr != port.data() + port.size()) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": value out of range", port));
  }
  // Zero is refused when written out, since Port 0 means none was given.
  if (n < 1 || n > 65535) return Fail(Errorf("invalid ssh address: ssh port invalid"));
  out.Port = n;
  return out;
}

Status CheckPlainName(std::string_view what, std::string_view value) {
  if (value.empty()) return Fail(Errorf("{} must not be empty", what));
  if (value.front() == '-') {
    return Fail(Errorf("{} \"{}\" must not begin with \"-\"", what, value));
  }
  for (unsigned char c : value) {
    if (isControl(c)) return Fail(Errorf("{} must not contain control characters", what));
    // Tabs and line breaks were already refused as control characters, so only the space is left
    // to test.
    if (c == ' ') return Fail(Errorf("{} \"{}\" must not contain white space", what, value));
    if (c == '\'' || c == '"' || c == '`' || c == '\\') {
      return Fail(Errorf("{} \"{}\" must not contain quotes or backslashes", what, value));
    }
  }
  return Ok();
}

Status SSHAddressFlag::Set(std::string_view text) {
  auto parsed = ParseSSHArgs(text);
  if (!parsed) {
    set_ = false;
    return Fail(parsed.error());
  }
  // Nothing is assigned until the parse has succeeded, so a failed Set cannot leave a mix of two
  // addresses.
  username_ = std::move(parsed->Username);
  sshHost_ = std::move(parsed->Host);
  port_ = parsed->Port;
  set_ = true;
  return Ok();
}

std::string SSHAddressFlag::String() const {
  std::string out;
  if (!username_.empty()) out += username_ + "@";
  out += sshHost_;
  if (port_ != 0) out += fmt::format(":{}", port_);
  return out;
}

}  // namespace rigkit::system
