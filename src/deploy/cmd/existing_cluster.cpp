/*
 * Reads the running cluster back by asking each registered host through dravinctl.
 * GetClusterConfig drives the work: the snapshot supplies the nodes grouped by host ID, each
 * registered host becomes one entry with its nodes described, and the high-availability flag and
 * server version are filled in last. One Clients cache runs through those steps so that they share
 * connections. The exported single-question functions wrap the same helpers with a cache of their
 * own.
 */
#include "deploy/cmd/existing_cluster.h"

#include <fmt/core.h>

#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"

namespace rigkit::deploy::cmd {

using dravin::role::Role;
using host_connector::Privilege;

namespace {

// The dravinctl clients of one read, by host: every raise of a host's
// privilege asks the host again, so a host is raised once per read.
class Clients {
 public:
  Clients(const Context& ctx, config::Env& env) : ctx_(ctx), env_(env) {}

  // A failed connection is cached just like a client, so a host that could not be raised gives the
  // same error for the rest of the read instead of being asked again.
  Result<dravinctl::client::Client> For(const system::HostPtr& host) {
    auto it = made_.find(host->ID());
    if (it == made_.end()) {
      it = made_.emplace(host->ID(), host_connector::ConnectPrivilegeClient(ctx_, env_, host, Privilege::DravinctlGroup))
               .first;
    }
    return it->second;
  }

 private:
  // Both are references, so a Clients must not outlive the context and environment it was built
  // with.
  const Context& ctx_;
  config::Env& env_;
  std::map<system::HostID, Result<dravinctl::client::Client>> made_;
};

std::string dravinServerVersion(const Context& ctx, config::Env& env, Clients& clients) {
  for (const auto& host : env.State->Read()) {
    auto client = clients.For(host);
    if (!client) continue;
    auto version = client->Version(ctx);
    if (!version) continue;
    return version->Version;
  }
  return "";
}

Result<bool> checkHighAvailability(const Context& ctx, const NodesPerHost& nodes, Clients& clients) {
  // Points into `nodes`, which has to stay unchanged until the query below is done.
  const cluster::Node* master = nullptr;
  for (const auto& [id, list] : nodes) {
    for (const auto& n : list) {
      if (n.Role == Role::Master && n.Host) {
        master = &n;
        break;
      }
    }
    // The inner break leaves only the node loop; without this one a later host's master would
    // replace the first.
    if (master != nullptr) break;
  }
  if (master == nullptr) return Fail(Error("cannot get High Availability status: No MA found in the cluster"));

  constexpr const char* kWrap = "unable to gather if High Availability is enabled from pre existing setup";
  auto client = clients.For(master->Host);
  if (!client) return Fail(Wrap(client.error(), kWrap));
  auto rows = client->Query(ctx, {.DravinID = master->DravinID, .SQL = "SHOW VARIABLES LIKE 'redundancy_level'"});
  if (!rows) return Fail(Wrap(rows.error(), kWrap));
  // An empty result counts as "not enabled", not as an error.
  if (rows->Rows.empty()) return false;
  auto value = rows->Rows.front().find("Value");
  // The value is compared as text: "2" gives true, while "1" or a row without a "Value" column
  // gives false.
  return value != rows->Rows.front().end() && value->second == "2";
}

}  // namespace

NodesPerHost GetNodesPerHost(const Context& ctx, config::Env& env) {
  // An error here does not discard the nodes that came with it: those that were listed are still
  // grouped below.
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) {
    (void)env.Io->Println(fmt::format("{}\n Assuming dravin-server is not installed on these nodes and proceeding",
                                      listed.error().What()));
  }
  NodesPerHost out;
  for (auto& n : nodes) {
    if (!n.Host) continue;
    out[n.Host->ID()].push_back(std::move(n));
  }
  return out;
}

std::string GetDravinServerVersion(const Context& ctx, config::Env& env) {
  Clients clients(ctx, env);
  return dravinServerVersion(ctx, env, clients);
}

Result<bool> CheckHighAvailability(const Context& ctx, config::Env& env, const NodesPerHost& nodes) {
  Clients clients(ctx, env);
  return checkHighAvailability(ctx, nodes, clients);
}

Host getHostConfig(const system::Host& host) {
  Host out;
  out.Hostname = host.Hostname();
  out.Localhost = host.IsLocal();
  out.DravinctlPath = host.DravinctlPath();
  out.DravinctlConfigPath = host.DravinctlConfigPath();
  out.TarInstallDir = host.TarInstallDir();
  out.TarInstallState = host.TarInstallState();
  // Ssh is filled only for a host that has credentials; otherwise it keeps its default.
  if (auto c = host.GetCredentials()) {
    out.Ssh = SSH{.User = c->Username, .Host = c->Host, .Port = c->Port, .PrivateKey = c->IdentityFile};
  }
  return out;
}

namespace {

Node nodeFromDescription(const dravinctl::outputv1::DescribeNode& d) {
  Node n;
  n.DravinID = d.DravinID;
  n.Role = d.Role;
  n.Config.AuditlogsDir = d.Auditlogsdir;
  n.Config.DataDir = d.Datadir;
  n.Config.PlancacheDir = d.Plancachedir;
  n.Config.TracelogsDir = d.Tracelogsdir;
  n.Config.Port = d.Port;
  n.Config.BindAddress = d.BindAddress;
  n.Config.ConfigPath = d.DravinConfig;
  // Only an explicit false disables the restart; an absent value is treated like true.
  n.Config.DisableAutoRestart = d.AutoRestartEnabled.has_value() && !*d.AutoRestartEnabled;
  return n;
}

}  // namespace

Result<ClusterConfig> GetClusterConfig(const Context& ctx, config::Env& env, bool quiet) {
  const NodesPerHost nodes = GetNodesPerHost(ctx, env);
  ClusterConfig out;
  Clients clients(ctx, env);
  for (const auto& host : env.State->Read()) {
    std::vector<Node> described;
    auto client = clients.For(host);
    // A host without a client stays in the record with an empty node list, so the result still has
    // one entry per registered host.
    if (!client) {
      (void)env.Io->Fail(fmt::format("Skipping host: {}\n{}", host->Hostname(), client.error().What()));
    } else if (auto it = nodes.find(host->ID()); it != nodes.end()) {
      for (const auto& n : it->second) {
        auto d = client->DescribeNode(ctx, {.DravinID = n.DravinID, .PropertyWrapper = {}});
        // Unlike an unreachable host, a node that cannot be described ends the whole read.
        if (!d) return Fail(d.error());
        described.push_back(nodeFromDescription(*d));
      }
    }
    Host h = getHostConfig(*host);
    h.Nodes = std::move(described);
    out.Hosts.push_back(std::move(h));
  }
  // A failed check leaves HighAvailability at its default and does not fail the read.
  if (auto ha = checkHighAvailability(ctx, nodes, clients); ha) {
    out.HighAvailability = *ha;
  } else if (!quiet) {
    (void)env.Io->Fail(ha.error().What());
  }
  out.DravinServerVersion = dravinServerVersion(ctx, env, clients);
  return out;
}

}  // namespace rigkit::deploy::cmd
