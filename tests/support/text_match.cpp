/*
 * Plain substring searches that let tests compare printed text without depending on host names or
 * on what stands between the expected parts.
 */
#include "support/text_match.h"

namespace rigkit::testing {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string HideHosts(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t on = text.find(" on ", pos);
    if (on == std::string::npos) break;
    size_t name = on + 4;
    size_t end = text.find_first_of(" \n", name);
    // Only a name directly followed by " (" is replaced: "ok on host1 (2 s)" becomes "ok on * (2
    // s)", while "on host1 failed" stays.
    if (end == std::string::npos || end == name || text.compare(end, 2, " (") != 0) {
      out.append(text, pos, name - pos);
      pos = name;
      continue;
    }
    out.append(text, pos, name - pos);
    out += "*";
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string MissingInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return p;
    // Continuing behind the match means a part listed twice must occur twice.
    at = found + p.size();
  }
  return "";
}

}  // namespace rigkit::testing
