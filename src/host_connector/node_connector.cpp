/*
 * Builds connectors that tie a node ID to a client for its host, and runs SQL through them. Both
 * makers settle which host and node are meant before asking for a privileged client, so a failed
 * lookup opens no connection here. Statements then go to the client along with the node's ID.
 */
#include "dravinctl/client/args.h"
#include "host_connector/host_connector.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"

namespace rigkit::host_connector {

Result<dravinctl::outputv1::Query> NodeConnector::Query(const Context& ctx, const std::string& sql) const {
  // Passes a row timeout of zero, so both entry points share the client check and the argument
  // setup.
  return QueryWithTimeout(ctx, sql, std::chrono::nanoseconds{0});
}

Result<dravinctl::outputv1::Query> NodeConnector::QueryWithTimeout(const Context& ctx, const std::string& sql,
                                                                   std::chrono::nanoseconds rowTimeout) const {
  // A default-made connector has a null client; this returns an error naming the node instead of
  // dereferencing it.
  if (!Ctl) return Fail(Errorf("no dravinctl client for node {}", DravinID));
  dravinctl::client::QueryArgs args;
  args.DravinID = DravinID;
  args.SQL = sql;
  args.RowTimeout = rowTimeout;
  return Ctl->Query(ctx, args);
}

Result<NodeConnector> NewNodeConnector(const Context& ctx, config::Env& env, const cluster::Node& node) {
  if (!node.Host) return Fail(Errorf("node {} has no host", node.DravinID));
  auto client = ConnectPrivilegeClient(ctx, env, node.Host, Privilege::DravinctlGroup);
  if (!client) return Fail(Wrapf(client.error(), "failed to connect to host {}", node.Host->Hostname()));
  // The client moves into shared const ownership, so copies of the connector use the same one.
  return NodeConnector{node.DravinID, std::make_shared<const dravinctl::client::Client>(std::move(*client))};
}

Result<NodeConnector> NewMasterConnector(const Context& ctx, config::Env& env, Privilege level) {
  auto host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host) return Fail(Wrap(host.error(), "failed to find host with master"));
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return Fail(listed.error());
  std::string masterID;
  for (const auto& n : nodes) {
    if (n.Role != dravin::role::Role::Master) continue;
    // A non-empty masterID doubles as the mark that a master was seen. With roles master, leaf,
    // master the third node ends the search with an error, before any privilege is raised.
    if (!masterID.empty()) return Fail(Error("found several master aggregators in this cluster"));
    masterID = n.DravinID;
  }
  if (masterID.empty()) return Fail(Error("no master aggregator found in this cluster"));
  auto client = ConnectPrivilegeClient(ctx, env, *host, level);
  if (!client) return Fail(Wrapf(client.error(), "failed to connect to host {}", (*host)->Hostname()));
  return NodeConnector{std::move(masterID), std::make_shared<const dravinctl::client::Client>(std::move(*client))};
}

}  // namespace rigkit::host_connector
