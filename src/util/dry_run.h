// The text every confirmation of a change shows.
#pragma once

#include <string>
#include <string_view>

#include "util/outline/outline.h"

namespace rigkit::util {

inline constexpr std::string_view kDryRunQuestion = "Would you like to continue?";

// The message flush left, the actions beneath it at the first outline level
// (nested ones deeper), an empty line and "Would you like to continue?",
// with no line end after the question. With no actions the message is
// followed directly by the empty line.
std::string DryRunMessage(std::string_view message, const outline::Tree& actions);

}  // namespace rigkit::util
