// Strings kept out of what the suite shows and logs.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace rigkit::io {

inline constexpr std::string_view kMask = "*****";

class SensitiveDataFilter {
 public:
  // Adds each non-empty string, with the forms the suite's quoting gives it
  // in command lines and their errors.
  void Add(std::string_view secret);

  // `text` with every stretch covered by an occurrence of any member
  // replaced by kMask. Occurrences that overlap or touch form one stretch,
  // so no character of any member survives, whatever the order of members.
  [[nodiscard]] std::string Hide(std::string_view text) const;

  [[nodiscard]] bool Empty() const { return secrets_.empty(); }

 private:
  std::set<std::string, std::less<>> secrets_;
};

}  // namespace rigkit::io
