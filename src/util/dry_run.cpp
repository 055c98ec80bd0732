/*
 * Lays out the confirmation text through outline::Outline, ending with the fixed question.
 */
#include "util/dry_run.h"

namespace rigkit::util {

std::string DryRunMessage(std::string_view message, const outline::Tree& actions) {
  return outline::Outline(message, actions, "", kDryRunQuestion).Render();
}

}  // namespace rigkit::util
