// The number of processors of the host on which a runner starts commands,
// so that it works alike locally and over SSH.
#pragma once

#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::util::cpu {

// `nproc --all`, else the "processor" lines of /proc/cpuinfo.
[[nodiscard]] Result<int> CountCores(const Context& ctx, const commander::Commander& exec);

}  // namespace rigkit::util::cpu
