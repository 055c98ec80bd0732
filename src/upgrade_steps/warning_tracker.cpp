/*
 * Grows an outline tree by reassignment, as Add returns the extended tree, and wraps it in a
 * titled outline only when it is rendered.
 */
#include "upgrade_steps/warning_tracker.h"

namespace rigkit::upgrade_steps {

using util::outline::Outline;
using util::outline::OutlineStrings;

void WarningTracker::AddWarnings(std::string title, const std::vector<std::string>& actions) {
  warnings_ = warnings_.Add(std::move(title));
  if (!actions.empty()) warnings_ = warnings_.Add(OutlineStrings(actions));
}

std::string WarningTracker::Render(std::string_view title) const { return Outline(title, warnings_).Render(); }

}  // namespace rigkit::upgrade_steps
