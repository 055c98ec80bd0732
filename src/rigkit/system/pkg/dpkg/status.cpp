/*
 * Picks the second letter out of a dpkg status abbreviation, ignoring case: "ii" gives 'i' and
 * "rc" gives 'c'.
 */
#include "rigkit/system/pkg/dpkg/status.h"

#include <cctype>

namespace rigkit::system::pkg::dpkg {

namespace {

constexpr std::string_view kAllStatuses = "ncHUFWti";

Result<Status> parseStatus(char c) {
  auto lower = [](char x) { return static_cast<char>(std::tolower(static_cast<unsigned char>(x))); };
  for (char s : kAllStatuses) {
    // Returns the table's spelling, not the input's, so results compare directly with constants
    // such as kInstalled.
    if (lower(s) == lower(c)) return s;
  }
  return Fail(Errorf("unrecognized status component: {}", c));
}

}  // namespace

Result<Status> ParseStatusAbbrev(std::string_view text) {
  if (text.size() < 2) return Fail(Errorf("cannot parse abbreviated status: {}", text));
  return parseStatus(text[1]);
}

}  // namespace rigkit::system::pkg::dpkg
