/*
 * Picks one cut length for a group of IDs and returns a function holding only that length, so the
 * list need not outlive the call.
 */
#include "dravinctl/outputv1/id_prefix.h"

#include <set>

#include "dravinctl/outputv1/text_cut.h"

namespace rigkit::dravinctl::outputv1 {

namespace {
bool prefixesDiffer(const std::vector<std::string>& ids, std::size_t n) {
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id.substr(0, n)).second) return false;
  }
  return true;
}
}  // namespace

std::function<std::string(const std::string&)> dravinIDPrefix(const std::vector<std::string>& ids) {
  auto identity = [](const std::string& id) { return id; };
  if (ids.empty()) return identity;
  const std::size_t len = ids.front().size();
  if (len <= 9) return identity;
  for (const auto& id : ids) {
    if (id.size() != len) return identity;
  }
  std::size_t cut = 10;
  if (!prefixesDiffer(ids, 10)) {
    // Halving works because prefixes that differ at one length also differ at every longer one.
    // With 40-character IDs first distinct at 13, mid runs 25, 17, 13, 11, 12 and lo ends at 13.
    // Repeated IDs end at the full length.
    std::size_t lo = 10, hi = len;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (prefixesDiffer(ids, mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    cut = lo;
  }
  // IDs are hexadecimal, but a cut never splits a character either way.
  return [cut](const std::string& id) { return id.substr(0, utf8Floor(id, cut)); };
}

}  // namespace rigkit::dravinctl::outputv1
