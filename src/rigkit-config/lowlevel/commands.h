// The two changes of the host registry, each one state-file transaction.
#pragma once

#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "rigkit/system/registration.h"
#include "util/error.h"

namespace rigkit::rigkit_config::lowlevel {

// Stateless; held by value.
struct Commands {
  // Appends the checked host to the registry, unless the check, run again
  // under the registry's lock, finds it there now (an error carrying
  // system::DuplicateHost). The host must be reachable through the
  // connection manager already (for a remote host: connected in this run).
  [[nodiscard]] Result<system::HostPtr> RegisterHost(config::Env& env, const system::CheckedHost& checked) const;

  // Removes every registered host that shares a hostname with one of
  // `hosts`, keeping the order of the rest.
  // A wait for another program's change of the registry ends with `ctx`.
  [[nodiscard]] Status UnregisterHosts(const Context& ctx, config::Env& env, const system::HostList& hosts) const;
};

}  // namespace rigkit::rigkit_config::lowlevel
