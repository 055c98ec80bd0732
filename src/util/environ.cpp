/*
 * Turns the process environment and URL query strings into maps from name to value. Both cut an
 * entry at its first "=", but a repeated name overwrites the earlier one in the environment and is
 * an error in a query. Query text is cut before PercentDecode sees it, so an escaped separator
 * stays part of its name or value.
 */
#include "util/environ.h"

extern char** environ;

namespace rigkit::util {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" fails, as 0 + 2 < 2 is false. "%2F" gives 2 *
      // 16 + 15 = 47, a slash.
      bool whole = i + 2 < s.size();
      int hi = whole ? hexValue(s[i + 1]) : -1;
      int lo = whole ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape \"{}\"", bad));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> ParseOsEnvironOutput(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos) return Fail(Errorf("expected string ({}) to contain '='", e));
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

Result<std::map<std::string, std::string>> Environ() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return ParseOsEnvironOutput(entries);
}

Result<std::map<std::string, std::string>> QueryStringToMap(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The last pair sets start to one past the size, which ends the loop: for "a=1&b", of size 5,
  // start goes 0, 4, 6.
  while (start <= query.size()) {
    auto end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name.
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key) return Fail(Wrap(key.error(), "failed to parse query string"));
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) return Fail(Wrap(value.error(), "failed to parse query string"));
    // Names are compared decoded, so "a=1&%61=2" counts as giving a twice.
    if (out.contains(*key)) return Fail(Errorf("failed to parse query string: several values for key '{}'", *key));
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace rigkit::util
