#include "dravinctl/system/server.h"

// g++ 12 warns falsely inside <regex> when optimising with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace rigkit::dravinctl::system {

std::optional<std::string> FindDravinVersion(std::string_view text) {
  static const std::regex re{std::string(reDravinVersion)};
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  return m[1].str();
}

}  // namespace rigkit::dravinctl::system
#pragma GCC diagnostic pop
