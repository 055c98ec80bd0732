// Gate for operations that rely on what newer dravinctl programs report.
#pragma once

#include <cstdint>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::cluster_checks {

// Every registered host's dravinctl must offer at least `minimum`. A host
// below it gives dravinctl::client::ErrDravinctlAPIVersionNotSupported itself,
// unwrapped, so callers can tell it apart and only warn; a host that cannot
// be connected ends the check with its own error.
[[nodiscard]] Status RequireMinDravinctlAPIVersion(const Context& ctx, config::Env& env, uint64_t minimum);

}  // namespace rigkit::cluster_checks
