/*
 * Turns a package command's host arguments into a host list, refuses tar hosts whose registered
 * dravinctl path rules out an install, and opens and raises the connections. Names pass through
 * FirstOccurrences before lookup, so the list ChooseHosts builds from them keeps the argument
 * order. Both connection helpers use the connection manager and the parallelism limit held in env.
 */
#include <set>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connect_many.h"
#include "rigkit/iohelper/select.h"

namespace rigkit::deploy::cmd {

using config::connection_manager::Privilege;

std::vector<std::string> FirstOccurrences(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    // The second field is false for a name already in the set, so host2, host1, host2 gives host2,
    // host1.
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

Result<system::HostList> ChooseHosts(config::Env& env, const std::vector<std::string>& names, bool all) {
  // Names win over `all`, which is not looked at when both are given.
  if (!names.empty()) {
    system::HostList hosts;
    for (const auto& name : FirstOccurrences(names)) {
      auto h = env.Snapshot->LookupHost(name);
      // One failed lookup ends the call and drops the hosts found so far.
      if (!h) return Fail(h.error());
      hosts.push_back(*h);
    }
    return hosts;
  }
  if (all) return env.State->Read();
  return iohelper::SelectHosts(env);
}

Status RefusePinnedDravinctl(const system::HostList& hosts) {
  for (const auto& h : hosts) {
    // A package tool's install puts its dravinctl where the package says,
    // which a registered path may well name; a tar install only moves the
    // database's current mark.
    if (h->DravinctlPath().empty() || h->TarInstallDir().empty()) continue;
    // Reached only when both paths are set, and names the first such host in list order.
    return Fail(Errorf(
        "host {} runs the dravinctl at {} (registered with --dravinctl-path); re-register it without "
        "--dravinctl-path to install another version",
        h->Hostname(), h->DravinctlPath()));
  }
  return Ok();
}

Status ConnectHosts(const Context& ctx, config::Env& env, const system::HostList& hosts) {
  return config::connection_manager::ConnectThenRaiseAll(ctx, *env.ConnectionManager, *env.Io, hosts,
                                                         Privilege::None, env.Parallelism);
}

Status RaiseHostsToRoot(const Context& ctx, config::Env& env, const system::HostList& hosts) {
  return config::connection_manager::RaiseAll(ctx, *env.ConnectionManager, *env.Io, hosts, Privilege::Root,
                                              env.Parallelism);
}

}  // namespace rigkit::deploy::cmd
