// The program's own open-files limit, and the one its children get.
#pragma once

#include <sys/resource.h>

namespace rigkit::util {

// Takes every descriptor the process is allowed (the soft limit up to the
// hard one) for the process itself. The limit it had before is kept for the
// programs it starts: a child sees the limit the operator's session gave,
// not the raised one, so what a child reports or inherits is the host's.
void RaiseOpenFileLimit();

// The soft limit a child is to run with when the process raised its own,
// for the child's set-up between fork and exec; false when the child keeps
// the process's current limit. The hard limit is never changed.
// Async-signal-safe.
bool OpenFileLimitForChildren(rlim_t& soft);

}  // namespace rigkit::util
