// Runs a program as a terminal runs a foreground job: in a process group of
// its own, which a test can interrupt as a whole (Ctrl-C reaches the
// program and every child it started).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace rigkit::testing {

// Runs `path` with `args` (argv[0] is the path) to its end, with
// `options` as RunProcess takes them, in a new process group whose ID is the
// program's pid. `whileRunning` is called with that pid once the program
// has started; it may signal the group (kill(-pid, ...)), and the program's
// end is waited for when it returns.
ProcessResult RunProcessGroup(const std::string& path, const std::vector<std::string>& args,
                              const ProcessOptions& options, const std::function<void(pid_t)>& whileRunning);

}  // namespace rigkit::testing
