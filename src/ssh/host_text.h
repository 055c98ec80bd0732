// Checks of the texts that name an SSH peer before they reach a command line.
#pragma once

#include <string_view>

#include "util/error.h"

namespace rigkit::ssh {

// A host address, user name or host name handed to ssh or scp: refused when
// empty (for hosts), when it begins with "-" (ssh would read it as an
// option) or holds white space or control characters.
[[nodiscard]] Status CheckHostText(std::string_view what, std::string_view text);

// A path handed to ssh as an option value (control socket, identity file):
// refused when it holds control characters, which no ssh option survives.
[[nodiscard]] Status CheckPathText(std::string_view what, std::string_view text);

}  // namespace rigkit::ssh
