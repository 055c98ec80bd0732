// The two changes of the host registry, each one state-file transaction.
#pragma once

#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "util/error.h"

namespace rigkit::rigkit_config::lowlevel {

// Stateless; held by value.
struct Commands {
  // Appends the host to the registry. The host must be reachable through
  // the connection manager already (for a remote host: connected in this
  // run). No duplicate check: callers run system::HostExists first.
  [[nodiscard]] Result<system::HostPtr> RegisterHost(config::Env& env, const system::HostPtr& host) const;

  // Removes every registered host that shares a hostname with one of
  // `hosts`, keeping the order of the rest.
  [[nodiscard]] Status UnregisterHosts(config::Env& env, const system::HostList& hosts) const;
};

}  // namespace rigkit::rigkit_config::lowlevel
