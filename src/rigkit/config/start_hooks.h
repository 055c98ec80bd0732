// The last steps of the start-up that bind the environment to services of
// other packages: the downloader, the background context and failure
// injection.
#pragma once

#include "rigkit/config/env.h"

namespace rigkit::config {

[[nodiscard]] Status StartHooks(Env& env, const EnvOptions& opts);

}  // namespace rigkit::config
