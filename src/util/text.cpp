/*
 * Splits, joins, trims and shortens text, and works out how far a list of identifiers can be cut
 * while they stay distinct. DravinIDPrefix measures the list through prefixesDifferent and
 * minimumUniquePrefix and returns a function that holds just the resulting length. Measuring and
 * cutting both go through TruncateUTF8, so the length found also holds for the text shown. No
 * state is kept between calls.
 */
#include "util/text.h"

#include <unordered_set>

namespace rigkit::util {

std::vector<std::string> SplitText(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The pieces are views into s, so the text must outlive the result.
std::vector<std::string_view> Fields(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space brings the loop here with nothing after it, and no piece is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}
namespace {

constexpr std::size_t kMinIDPrefix = 10;

bool prefixesDifferent(const std::vector<std::string>& ids, std::size_t n) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(TruncateUTF8(id, n)).second) return false;
  }
  return true;
}

}  // namespace

std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::string OnePerLine(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    out += i;
    out += '\n';
  }
  return out;
}

// The flag tells a list of zeros, (0, true), from an empty or mixed one, (0, false).
std::pair<long long, bool> FindUniqueInt(const std::vector<long long>& values) {
  if (values.empty()) return {0, false};
  for (long long v : values) {
    if (v != values.front()) return {0, false};
  }
  return {values.front(), true};
}

std::string Pluralize(std::string_view word, long long count) {
  std::string out(word);
  if (count != 1) out += 's';
  return out;
}

std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than max_bytes here, so s[cut] exists. For one letter and a three-byte character
  // with a limit of 3, cut moves from 3 to 1 and the letter alone is left.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool allValuesDifferent(const std::vector<std::string>& values) {
  std::unordered_set<std::string_view> seen;
  for (const auto& v : values) {
    if (!seen.insert(v).second) return false;
  }
  return true;
}

std::size_t minimumUniquePrefix(const std::vector<std::string>& ids) {
  std::size_t lo = kMinIDPrefix;
  std::size_t hi = ids.empty() ? kMinIDPrefix : ids.front().size();
  // Halving works because prefixes that differ at one length also differ at a longer one. For
  // twelve-byte identifiers that first differ in the eleventh byte, 11 separates them and 10 does
  // not, so the result is 11.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (prefixesDifferent(ids, mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::function<std::string(const std::string&)> DravinIDPrefix(const std::vector<std::string>& ids) {
  auto identity = [](const std::string& id) { return id; };
  if (ids.empty()) return identity;
  std::size_t len = ids.front().size();
  if (len < kMinIDPrefix) return identity;
  for (const auto& id : ids) {
    if (id.size() != len) return identity;
  }
  std::size_t cut = prefixesDifferent(ids, kMinIDPrefix) ? kMinIDPrefix : minimumUniquePrefix(ids);
  // The length is captured by value, so the function stays usable after ids is gone.
  return [cut](const std::string& id) { return std::string(TruncateUTF8(id, cut)); };
}

}  // namespace rigkit::util
