/*
 * Asks the cluster about its nodes and partitions, and tests a file repository by experiment.
 * VerifyAccessibility writes an empty marker through the backend's bucket, hostsMissingMarker
 * looks for it on the hosts that getHostsWithMasterPartitions returns, and the marker is deleted
 * before the outcome is judged. Those hosts are found by querying the leaves one after another
 * with hasMasterPartition. A query that fails is returned as an error and does not count as "no
 * partition" or "marker missing".
 */
#include "backup/lowlevel/checks.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/core.h>

#include "host_connector/host_connector.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster_checks/check_cluster_view.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/reads.h"
#include "rigkit/system/connection/connection.h"
#include "util/invariant.h"
#include "util/outline/outline.h"
#include "util/path.h"
#include "util/signal_context.h"
#include "util/uuid.h"

namespace rigkit::backup::lowlevel {

using config::connection_manager::Privilege;

// The first node that is not running ends the check and is named in the error. The master
// aggregator's view is compared only after all nodes in the snapshot have passed.
Status CheckClusterHealth(const Context& ctx, config::Env& env) {
  auto [nodes, st] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!st) return st;
  for (const auto& n : nodes) {
    if (n.ProcessState != dravin::process_state::ProcessState::Running) {
      return Fail(Errorf("All nodes must be running, but {}:{} is in {} state", n.Host->Hostname(), n.Port,
                         n.ProcessState.String()));
    }
  }
  return cluster_checks::CheckMAClusterView(ctx, env);
}

// Connects to the node itself and goes through its databases one by one, stopping at the first
// master partition. A node that reports no databases gives false.
Result<bool> hasMasterPartition(const Context& ctx, config::Env& env, const cluster::Node& node) {
  auto conn = host_connector::NewNodeConnector(ctx, env, node);
  if (!conn) return Fail(conn.error());
  auto dbs = queries::GetDistributedDatabasesFromInfoSchema(ctx, *conn);
  if (!dbs) return Fail(dbs.error());
  for (const auto& db : *dbs) {
    auto parts = queries::ShowPartitions(ctx, *conn, db.DatabaseName);
    if (!parts) return Fail(parts.error());
    for (const auto& p : *parts) {
      if (p.Role == queries::MasterPartitions) return true;
    }
  }
  return false;
}

Result<system::HostList> getHostsWithMasterPartitions(const Context& ctx, config::Env& env) {
  auto [nodes, st] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!st) return Fail(st.error());
  // ShowLeaves yields node IDs, while connecting needs the snapshot's node with its host, so this
  // map joins the two lists by NodeID.
  std::map<std::string, cluster::Node> byID;
  for (const auto& n : nodes) byID[n.NodeID] = n;
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto leaves = master->Ctl->ShowLeaves(ctx);
  if (!leaves) return Fail(leaves.error());
  system::HostList out;
  std::set<const system::Host*> seen;
  for (const auto& leaf : *leaves) {
    auto it = byID.find(leaf.NodeID);
    if (it == byID.end()) continue;
    auto has = hasMasterPartition(ctx, env, it->second);
    if (!has) return Fail(has.error());
    // Several leaves can run on one host. The set compares the addresses of the Host objects, so
    // leaves on A, A and B give the list A, B.
    if (*has && seen.insert(it->second.Host.get()).second) out.push_back(it->second.Host);
  }
  return out;
}

namespace {

// Removing one empty file takes a moment; a repository that takes longer is
// not waited for.
constexpr auto kMarkerRemovalLimit = std::chrono::seconds(10);

Result<std::vector<std::string>> hostsMissingMarker(const Context& ctx, config::Env& env, const std::string& marker) {
  auto hosts = getHostsWithMasterPartitions(ctx, env);
  if (!hosts) return Fail(hosts.error());
  std::vector<std::string> missing;
  for (const auto& host : *hosts) {
    auto conn = env.ConnectionManager->Connection(host);
    if (!conn) return Fail(conn.error());
    auto exists = (*conn)->Fs()->Exists(ctx, marker);
    if (!exists) return Fail(exists.error());
    if (!*exists) missing.push_back(host->Hostname());
  }
  return missing;
}

}  // namespace

Status VerifyAccessibility(const Context& ctx, config::Env& env, const repository::Backend& backend) {
  // The test looks for the marker in the hosts' own file systems, which only makes sense for a
  // repository that is a directory.
  util::Invariant(backend.GetScheme() == repository::kSchemeFile, "VerifyAccesibility function is used only for file backend");
  auto wrap = [](const Error& e) { return Fail(Wrap(e, "failed to check accessibility")); };
  auto bucket = backend.PrefixedBucket(ctx);
  if (!bucket) return wrap(bucket.error());
  // A new UUID for each call keeps two checks of the same directory from finding or deleting each
  // other's marker.
  const std::string key = ".well-known/dravin-" + util::NewUUID();
  if (auto st = (*bucket)->WriteAll(ctx, key, "", {}); !st) {
    (void)(*bucket)->Close();
    return wrap(st.error());
  }
  // A failure is kept here and not returned at once, so that the deletion below also runs when a
  // host could not be asked.
  auto missing = hostsMissingMarker(ctx, env, util::JoinPath(backend.Path(), key));
  // The marker goes whatever the outcome, even after an interrupt: under a
  // context of its own that a short limit or the operator's next interrupt
  // ends, so that a store that hangs does not hold the run.
  {
    auto [cleanup, end] = util::CleanupContext(ctx, kMarkerRemovalLimit);
    (void)(*bucket)->Delete(cleanup, key);
    end();
  }
  (void)(*bucket)->Close();
  if (!missing) return wrap(missing.error());
  if (missing->empty()) return Ok();
  return Fail(Error(util::outline::Outline(
                        fmt::format("The directory {} is not accessible from the following hosts:", backend.Path()),
                        util::outline::OutlineStrings(*missing),
                        "If you are unable to use network attached storage, we also support AWS S3, Azure Storage, "
                        "and Google Cloud Storage.")
                        .Render()));
}

}  // namespace rigkit::backup::lowlevel
