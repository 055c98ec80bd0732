/*
 * Turns text cells into values. ParseInt64 decides what counts as an integer, and the two lenient
 * readers differ only in what they return when it refuses.
 */
#include "rigkit/queries/row_read.h"

#include <charconv>

namespace rigkit::queries {

std::optional<int64_t> ParseInt64(std::string_view text) {
  // An explicit plus sign is a signed number too.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // ptr must reach the end, so "12.5" is refused although from_chars reads 12 from it.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int64_t ReadIntOrNegativeOne(std::string_view text) { return ParseInt64(text).value_or(-1); }

std::string ReadIntOrEmptyString(std::string_view text) {
  // Returns the text as written, not normalised: "007" stays "007".
  return ParseInt64(text) ? std::string(text) : std::string();
}

const std::string& Cell(const Row& row, const std::string& column) {
  // Static, because callers keep the returned reference after the call.
  static const std::string empty;
  auto it = row.find(column);
  return it == row.end() ? empty : it->second;
}

std::string RowsText(const Rows& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ' ';
    out += "map[";
    bool first = true;
    for (const auto& [column, value] : rows[i]) {
      if (!first) out += ' ';
      first = false;
      out += column + ":" + value;
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace rigkit::queries
