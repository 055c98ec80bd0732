// Checks of the texts that name an SSH peer before they reach a command line.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::ssh {

// A host address, user name or host name handed to ssh or scp: refused when
// empty (for hosts), when it begins with "-" (ssh would read it as an
// option) or holds white space or control characters.
[[nodiscard]] Status CheckHostText(std::string_view what, std::string_view text);

// A path handed to ssh as an option value (control socket, identity file):
// refused when it holds control characters, which no ssh option survives,
// or "${", which ssh replaces by an environment variable and cannot escape.
[[nodiscard]] Status CheckPathText(std::string_view what, std::string_view text);

// The argument "-o<key>=<path>" for an ssh or scp option that names a file
// (ControlPath, IdentityFile), written so that ssh reads the path as it is:
// ssh splits an option value at blanks and takes quotes and backslashes as
// syntax, and expands "%" tokens in these options; the value is
// double-quoted where it needs it and every "%" is doubled. The master, the
// commands over its socket and the file copies all name the socket through
// this, so the path they use is the one the master made.
std::string PathOption(std::string_view key, std::string_view path);

}  // namespace rigkit::ssh
