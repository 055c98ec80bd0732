#include "deploy/cmd/existing_cluster.h"

#include <fmt/core.h>

#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"

namespace rigkit::deploy::cmd {

using dravin::role::Role;
using host_connector::Privilege;

NodesPerHost GetNodesPerHost(const Context& ctx, config::Env& env) {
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
  for (const auto& host : env.State->Read()) {
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlGroup);
    if (!client) continue;
    auto version = client->Version(ctx);
    if (!version) continue;
    return version->Version;
  }
  return "";
}

Result<bool> CheckHighAvailability(const Context& ctx, config::Env& env, const NodesPerHost& nodes) {
  const cluster::Node* master = nullptr;
  for (const auto& [id, list] : nodes) {
    for (const auto& n : list) {
      if (n.Role == Role::Master && n.Host) {
        master = &n;
        break;
      }
    }
    if (master != nullptr) break;
  }
  if (master == nullptr) return Fail(Error("cannot get High Availability status: No MA found in the cluster"));

  constexpr const char* kWrap = "unable to gather if High Availability is enabled from pre existing setup";
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, master->Host, Privilege::DravinctlGroup);
  if (!client) return Fail(Wrap(client.error(), kWrap));
  auto rows = client->Query(ctx, {.DravinID = master->DravinID, .SQL = "SHOW VARIABLES LIKE 'redundancy_level'"});
  if (!rows) return Fail(Wrap(rows.error(), kWrap));
  if (rows->Rows.empty()) return false;
  auto value = rows->Rows.front().find("Value");
  return value != rows->Rows.front().end() && value->second == "2";
}

Host getHostConfig(const system::Host& host) {
  Host out;
  out.Hostname = host.Hostname();
  out.Localhost = host.IsLocal();
  out.DravinctlPath = host.DravinctlPath();
  out.DravinctlConfigPath = host.DravinctlConfigPath();
  out.TarInstallDir = host.TarInstallDir();
  out.TarInstallState = host.TarInstallState();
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
  n.Config.DisableAutoRestart = d.AutoRestartEnabled.has_value() && !*d.AutoRestartEnabled;
  return n;
}

}  // namespace

Result<ClusterConfig> GetClusterConfig(const Context& ctx, config::Env& env, bool quiet) {
  const NodesPerHost nodes = GetNodesPerHost(ctx, env);
  ClusterConfig out;
  for (const auto& host : env.State->Read()) {
    std::vector<Node> described;
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlGroup);
    if (!client) {
      (void)env.Io->Fail(fmt::format("Skipping host: {}\n{}", host->Hostname(), client.error().What()));
    } else if (auto it = nodes.find(host->ID()); it != nodes.end()) {
      for (const auto& n : it->second) {
        auto d = client->DescribeNode(ctx, {.DravinID = n.DravinID, .PropertyWrapper = {}});
        if (!d) return Fail(d.error());
        described.push_back(nodeFromDescription(*d));
      }
    }
    Host h = getHostConfig(*host);
    h.Nodes = std::move(described);
    out.Hosts.push_back(std::move(h));
  }
  if (auto ha = CheckHighAvailability(ctx, env, nodes); ha) {
    out.HighAvailability = *ha;
  } else if (!quiet) {
    (void)env.Io->Fail(ha.error().What());
  }
  out.DravinServerVersion = GetDravinServerVersion(ctx, env);
  return out;
}

}  // namespace rigkit::deploy::cmd
