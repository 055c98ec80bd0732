#include "io/sensitive_filter.h"

#include <vector>

namespace rigkit::io {

void SensitiveDataFilter::Add(std::string_view secret) {
  if (!secret.empty()) secrets_.emplace(secret);
}

std::string SensitiveDataFilter::Hide(std::string_view text) const {
  if (secrets_.empty() || text.empty()) return std::string(text);
  // Replacing members one after the other would leave the tail of a member
  // that overlaps one replaced before it; marking every covered byte first
  // hides all of them.
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const auto& s : secrets_) {
    for (auto pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1)) {
      for (std::size_t i = pos; i < pos + s.size(); ++i) covered[i] = true;
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    out += kMask;
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

}  // namespace rigkit::io
