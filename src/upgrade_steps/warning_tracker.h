// The problems a plan's run tolerated, gathered for one report at its end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/outline/outline.h"

namespace rigkit::upgrade_steps {

class WarningTracker {
 public:
  // The title as an item; non-empty action lines nested right beneath it.
  void AddWarnings(std::string title, const std::vector<std::string>& actions);
  bool HasWarnings() const { return !warnings_.empty(); }
  // The title, with every warning nested one level beneath it.
  std::string Render(std::string_view title) const;

 private:
  util::outline::Tree warnings_;
};

}  // namespace rigkit::upgrade_steps
