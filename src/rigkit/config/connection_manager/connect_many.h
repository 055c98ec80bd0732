// Connecting a list of hosts at once, for commands that report each host.
#pragma once

#include <cstddef>
#include <functional>

#include "rigkit/config/connection_manager/connection_manager.h"

namespace rigkit::config::connection_manager {

// What bringing one host up came to: the connect, and (only once connected)
// the raise to the wanted rights.
struct HostOutcome {
  Status Connected = Ok();
  Status Raised = Ok();
  bool Up() const { return Connected.has_value() && Raised.has_value(); }
};

// Connects every host and raises it to `level`, up to `parallelism` hosts at
// a time (the manager keeps questions to the operator one at a time).
// `report` runs on the calling thread, once per host in list order, as soon
// as that host and every host before it are done; it runs inside the I/O
// manager's interactive section, so its lines never cut into a question.
void ConnectAndRaise(const Context& ctx, ConnectionManager& cm, io::API& io, const system::HostList& hosts,
                     Privilege level, int parallelism,
                     const std::function<void(std::size_t index, const HostOutcome&)>& report);

// Connects every host, then raises every host, each phase across the hosts
// at once; the first failure in list order, or Ok. No host is raised (and
// so no password asked for) unless every host connected.
[[nodiscard]] Status ConnectThenRaiseAll(const Context& ctx, ConnectionManager& cm, io::API& io,
                                         const system::HostList& hosts, Privilege level, int parallelism);

// Raises every (connected) host to `level`, across the hosts at once; the
// first failure in list order, or Ok.
[[nodiscard]] Status RaiseAll(const Context& ctx, ConnectionManager& cm, io::API& io, const system::HostList& hosts,
                              Privilege level, int parallelism);

}  // namespace rigkit::config::connection_manager
