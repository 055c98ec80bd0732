// Program look-up and environment reads that work through any runner, and
// so on whatever host the runner reaches.
#pragma once

#include <string>

#include "util/commander/commander.h"

namespace rigkit::util::commander_util {

// The path of an executable program as the host behind `exec` finds it:
// a name with "/" is checked with `test -f P -a -x P`; a bare name is asked
// of `which` when the host has it, else searched along the host's PATH.
[[nodiscard]] Result<std::string> CmdLookPath(const Context& ctx, const commander::Commander& exec,
                                              const std::string& file);

// The value of an environment variable on the host behind `exec`.
[[nodiscard]] Result<std::string> CmdPrintenv(const Context& ctx, const commander::Commander& exec,
                                              const std::string& key);

}  // namespace rigkit::util::commander_util
