/*
 * Checks a cluster description for conflicting package sources, missing or refused node fields,
 * and an existing cluster without a master. PreCheckCluster settles the root password first,
 * because the check on nodes to be created accepts it in place of a node's own. The environment
 * lookup and the resolver are passed in as functions, with the process environment and getaddrinfo
 * as defaults. The loopback check is a separate step that PreCheckCluster does not call.
 */
#include "deploy/cmd/precheck_cluster.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include <fmt/core.h>

namespace rigkit::deploy::cmd {

using dravin::role::Role;

std::optional<std::string> LookupProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable gives null and one set to nothing gives an empty string; the optional keeps
  // the two apart.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status checkCreateNodeFields(const Node& node, const std::string& hostname,
                             const std::optional<std::string>& rootPassword) {
  const HostPort where{hostname, node.Config.Port};
  if (node.Role == Role::Unspecified) {
    return Fail(Errorf("please specify a Role for requested node {}", where.String()));
  }
  // Only the presence of rootPassword is tested, so an empty one counts as given.
  if (!node.Config.Password && !rootPassword) {
    return Fail(Errorf("please specify a password for requested node {} or specify a common root password",
                       where.String()));
  }
  return Ok();
}

Status checkRegisterNodeFields(const Node& node, const std::string& hostname) {
  if (node.Config.ConfigPath.empty()) {
    return Fail(Errorf("a node that is requested to be registered at host {} has a required field configpath missing",
                       hostname));
  }
  // Each pair holds the key to name in the error and whether the node sets it. A value equal to
  // the default passes like a missing one, for example no_start set to false.
  const std::pair<const char*, bool> refused[] = {
      {"role", node.Role != Role::Unspecified},
      {"no_start", node.NoStart},
      {"baseinstalldir", !node.Config.BaseInstallDir.empty()},
      {"bind_address", !node.Config.BindAddress.empty()},
      {"disable_auto_restart", node.Config.DisableAutoRestart},
  };
  for (const auto& [key, given] : refused) {
    if (given) {
      return Fail(Errorf("{} is an invalid option for registering a Node(config_path: {})", key,
                         node.Config.ConfigPath));
    }
  }
  return Ok();
}

Status PreCheckCluster(ClusterConfig& requested, const ClusterConfig& existing, const EnvLookup& lookupEnv) {
  if (!requested.DravinServerFilePath.empty() && !requested.DravinServerVersion.empty()) {
    return Fail(Error("cannot specify both dravin_server_file_path and dravin_server_version"));
  }
  // Has to run before the node loop, which hands RootPassword to checkCreateNodeFields.
  if (!requested.RootPassword) {
    if (auto fromEnv = lookupEnv("DRAVIN_PASSWORD")) requested.RootPassword = std::move(*fromEnv);
  }
  bool registers = false;
  for (const auto& host : requested.Hosts) {
    if (host.Hostname.empty()) return Fail(Error("requested a host with an empty hostname"));
    for (const auto& node : host.Nodes) {
      if (node.Register) {
        registers = true;
        if (auto st = checkRegisterNodeFields(node, host.Hostname); !st) return st;
      } else if (auto st = checkCreateNodeFields(node, host.Hostname, requested.RootPassword); !st) {
        return st;
      }
    }
  }
  // A node to be registered carries no role in the request, so it may be the missing master; one
  // such node is enough to skip this check.
  const auto roles = GetRoleNodeMap(existing);
  if (!roles.contains(Role::Master) && !registers &&
      (roles.contains(Role::Aggregator) || roles.contains(Role::Leaf))) {
    return Fail(Error(
        "the cluster contains Leaf/Aggregator nodes without a Master node, the cluster is in an inconsistent state"));
  }
  return Ok();
}

Result<std::vector<std::string>> SystemResolve(const std::string& hostname) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo can return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Error(::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits, the form the loopback check compares. An address
    // that cannot be converted is skipped and the rest are kept.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (seen.insert(text).second) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

Status checkForLoopbackAddress(const std::vector<Host>& hosts, const Resolver& resolve) {
  // Returns before any lookup, so a single local host need not resolve at all.
  if (hosts.size() == 1 && hosts.front().Localhost) return Ok();
  for (const auto& host : hosts) {
    auto addrs = resolve(host.Hostname);
    if (!addrs) return Fail(Wrapf(addrs.error(), "Error looking up address {}", host.Hostname));
    for (const auto& a : *addrs) {
      if (a.starts_with("127") || a == "::1") {
        return Fail(Errorf("{} is a loopback address to the local host. Host names must be addressable from other hosts",
                           host.Hostname));
      }
    }
  }
  return Ok();
}

}  // namespace rigkit::deploy::cmd
