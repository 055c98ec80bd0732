// Repository locations as URLs in the request-URI form.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::backup::repository {

struct LocationURL {
  std::string Scheme;    // in lower case
  std::string Opaque;    // the text after "scheme:" when it does not begin with "/"
  std::string User;      // the user information as written, when HasUser
  bool HasUser = false;
  std::string Host;      // with its port, when one is given
  std::string Path;      // percent-decoded
  std::string RawQuery;  // as written, without the "?"
};

// Parses an absolute URI or an absolute path (which has no scheme). Fails
// with "parse %q: <reason>" (the text).
[[nodiscard]] Result<LocationURL> ParseRequestURI(std::string_view text);

// A location as errors and output repeat it: the password of its user
// information masked (MaskUserInfo) and the value of any parameter whose
// name ends in "-customer-key" (an encryption key) replaced by "*****".
// The rest stays as written, also when the location does not parse.
[[nodiscard]] std::string MaskLocation(std::string_view location);

// User information as written in a location, its password masked:
// "KEY:SECRET" shows as "KEY:*****", a text without ":" as "*****".
[[nodiscard]] std::string MaskUserInfo(std::string_view user);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters, the characters a terminal acts on instead of showing
// (util::ActsOnLayout) and bytes that are not UTF-8.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace rigkit::backup::repository
