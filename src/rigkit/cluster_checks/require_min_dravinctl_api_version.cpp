#include "rigkit/cluster_checks/require_min_dravinctl_api_version.h"

#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "rigkit/config/env.h"

namespace rigkit::cluster_checks {

Status RequireMinDravinctlAPIVersion(const Context& ctx, config::Env& env, uint64_t minimum) {
  for (const auto& host : env.State->Read()) {
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, host_connector::Privilege::DravinctlGroup);
    if (!client) return Fail(client.error());
    if (client->APIVersion(ctx) < minimum) return Fail(dravinctl::client::ErrDravinctlAPIVersionNotSupported);
  }
  return Ok();
}

}  // namespace rigkit::cluster_checks
