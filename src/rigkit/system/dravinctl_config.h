// Where dravinctl and its configuration file live on a host.
#pragma once

#include <string>
#include <utility>

#include "rigkit/system/host.h"
#include "rigkit/system/pkg/tar/package_db.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::system {

struct DravinctlPaths {
  std::string BinaryPath;  // empty: "dravinctl" on the host's search path
  std::string ConfigPath;  // empty: dravinctl's own default
};

// Resolves the paths over the host's file operations and command runner.
// For a tar installation with a path missing, the current package of the
// tar install database supplies dravinctl, and dravinctl.hcl in the tar
// install directory the configuration when dravinctl names none itself.
// On a database failure the registered paths come back with the error.
std::pair<DravinctlPaths, Status> DravinctlConfig(const Context& ctx, pkg::tar::ContextFs& fs,
                                                  const util::commander::Commander& runner, const Host& host);

}  // namespace rigkit::system
