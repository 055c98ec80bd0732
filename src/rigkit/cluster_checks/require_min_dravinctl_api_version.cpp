#include "rigkit/cluster_checks/require_min_dravinctl_api_version.h"

#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "rigkit/config/env.h"
#include "util/parallel.h"

namespace rigkit::cluster_checks {

// The hosts are asked at once; the answer is still the one the first
// failing host in registry order gives, as if they had been asked in turn.
Status RequireMinDravinctlAPIVersion(const Context& ctx, config::Env& env, uint64_t minimum) {
  const system::HostList hosts = env.State->Read();
  Status first = Ok();
  util::ParallelInOrder<Status>(
      ctx, hosts.size(), env.Parallelism,
      [&](const Context& uctx, std::size_t i) -> Status {
        auto client =
            host_connector::ConnectPrivilegeClient(uctx, env, hosts[i], host_connector::Privilege::DravinctlGroup);
        if (!client) return Fail(client.error());
        if (client->APIVersion(uctx) < minimum) return Fail(dravinctl::client::ErrDravinctlAPIVersionNotSupported);
        return Ok();
      },
      [&](std::size_t, Status st) {
        if (first && !st) first = std::move(st);
      },
      [&](std::size_t) -> Status {
        if (Status why = ctx.Err(); !why) return why;
        return Fail(Error("cancelled before the host was asked"));
      });
  return first;
}

}  // namespace rigkit::cluster_checks
