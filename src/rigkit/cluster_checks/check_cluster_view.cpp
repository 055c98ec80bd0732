/*
 * Compares the nodes the master reports with those found by listing every registered host, and
 * fails with the ones only the master knows. The comparison is by NodeID and goes one way: a node
 * that a host reports but the master does not is passed over. Any failed connection, listing or
 * query ends the check with that error, so a partial view is never compared.
 */
#include "rigkit/cluster_checks/check_cluster_view.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "dravin/role/role.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster_checks/require_min_dravinctl_api_version.h"
#include "rigkit/config/env.h"
#include "util/invariant.h"
#include "util/outline/outline.h"
#include "util/string_set.h"

namespace rigkit::cluster_checks {

namespace {

// Node IDs in the master's answers come from dravinctl API 9 on.
constexpr uint64_t kClusterViewAPIVersion = 9;

// A node as the master describes it. NodeID is the key for the comparison; the other fields only
// make up the line shown to the operator.
struct nodeInfo {
  std::string NodeID;
  std::string Host;
  std::string Port;
  dravin::role::Role Role;
};

}  // namespace

Status CheckMAClusterView(const Context& ctx, config::Env& env) {
  if (auto st = RequireMinDravinctlAPIVersion(ctx, env, kClusterViewAPIVersion); !st) return st;
  auto masterHost = env.Snapshot->LookupHostByMaster(ctx);
  if (!masterHost) return Fail(masterHost.error());
  auto client =
      host_connector::ConnectPrivilegeClient(ctx, env, *masterHost, host_connector::Privilege::DravinctlGroup);
  if (!client) return Fail(client.error());
  // A host that could not be listed would make its nodes look missing.
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return Fail(listed.error());
  // Empty IDs stay out of the set; otherwise a master's entry with an empty NodeID would pass as
  // seen instead of being reported.
  util::StringSet seen;
  for (const auto& n : nodes) {
    if (!n.NodeID.empty()) seen.Add(n.NodeID);
  }

  std::vector<nodeInfo> known;
  auto aggregators = client->ShowAggregators(ctx);
  if (!aggregators) return Fail(aggregators.error());
  for (const auto& a : *aggregators) {
    util::Invariant(!a.NodeID.empty(), "ShowAggregators must return non-empty NodeID");
    known.push_back({a.NodeID, a.Host, a.Port, dravin::role::Role::Aggregator});
  }
  auto leaves = client->ShowLeaves(ctx);
  if (!leaves) return Fail(leaves.error());
  for (const auto& l : *leaves) {
    util::Invariant(!l.NodeID.empty(), "ShowLeaves must return non-empty NodeID");
    known.push_back({l.NodeID, l.Host, l.Port, dravin::role::Role::Leaf});
  }

  // With A1, L1 and L2 known and A1 and L1 seen, only L2 is listed.
  std::vector<std::string> missing;
  for (const auto& k : known) {
    if (!seen.Has(k.NodeID)) missing.push_back(fmt::format("{}:{} [{}]", k.Host, k.Port, k.Role.String()));
  }
  if (missing.empty()) return Ok();
  // Sorted as text, so port 13306 precedes 3306 on the same host.
  std::ranges::sort(missing);
  auto text = util::outline::Outline(
                  fmt::format("Discovered {} Dravin nodes in the cluster which do not appear in 'dravin-admin "
                              "list-nodes'.",
                              missing.size()),
                  "Make sure all nodes in the cluster are visible and online.",
                  "The following nodes need to be added to the rigkit:", missing)
                  .Render();
  return Fail(Error(text));
}

}  // namespace rigkit::cluster_checks
