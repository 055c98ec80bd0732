// The process environment and URL query strings as maps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

// Entries "NAME=value" split at their first "="; a later name wins. An entry
// without "=" fails with "expected string (%s) to contain '='".
[[nodiscard]] Result<std::map<std::string, std::string>> ParseOsEnvironOutput(const std::vector<std::string>& entries);

// The current process environment, through ParseOsEnvironOutput.
[[nodiscard]] Result<std::map<std::string, std::string>> Environ();

// A URL query string: pairs separated by "&" or ";", empty pairs skipped, a
// pair without "=" has the empty value, names and values percent-decoded
// with "+" as a space. A bad escape fails with "failed to parse query
// string: %s"; a name given twice with "failed to parse query string:
// several values for key '%s'".
[[nodiscard]] Result<std::map<std::string, std::string>> QueryStringToMap(std::string_view query);

// "%XX" escapes decoded, and "+" as a space when asked (query text). A bad
// escape fails with "invalid URL escape %q".
[[nodiscard]] Result<std::string> PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace rigkit::util
