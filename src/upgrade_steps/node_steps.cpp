/*
 * Restarts the nodes of a cluster in the groups an upgrade plan asks for, and detaches or attaches
 * leaves around those restarts. The restart steps collect their nodes in Init, so Init has to
 * succeed before Description or Execute can use them. Restarts by group go through UpgradeNodes,
 * which confirms, stops, starts and waits for recovery. The whole-cluster step shares the stop and
 * start but waits for the nodes together. The detach and attach steps list their leaves during
 * Execute and share one loop that sends a command per leaf.
 */
#include "upgrade_steps/node_steps.h"

#include <set>

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/cluster_ops.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/actions.h"
#include "rigkit/queries/waits.h"
#include "rigkit/wrench/wrench.h"
#include "upgrade_steps/check_helpers.h"
#include "util/dry_run.h"

namespace rigkit::upgrade_steps {

namespace {

using config::connection_manager::Privilege;
using dravin::role::Role;
using util::outline::Outline;
using util::outline::Tree;

std::string address(const cluster::Node& n) { return fmt::format("'{}':{}", n.Host->Hostname(), n.Port); }

// The failure points of a restart, by the role of a node in the set.
wrench::Wrench stopPoint(Role r) {
  if (r == Role::Leaf) return wrench::FailStopLeaf;
  if (r == Role::Aggregator) return wrench::FailStopChild;
  if (r == Role::Master) return wrench::FailStopMaster;
  return {};
}
wrench::Wrench startPoint(Role r) {
  if (r == Role::Leaf) return wrench::FailStartLeaf;
  if (r == Role::Aggregator) return wrench::FailStartChild;
  if (r == Role::Master) return wrench::FailStartMaster;
  return {};
}
// An empty point stands for a role without a failure point, so it is ruled out before the lookup.
bool wrenched(wrench::Wrench point) { return !point.empty() && wrench::Wrenched(point); }

cluster::RoleMap emptyRoleMap() {
  cluster::RoleMap roles;
  // The bare index expression inserts an empty entry, so each role is present in the map even when
  // no node has it.
  for (Role r : {Role::Leaf, Role::Aggregator, Role::Master, Role::Unknown}) roles[r];
  return roles;
}

// Stopping and starting nodes needs the dravinctl user's rights on their
// hosts. A plan's health check raises every host before anything changes;
// a plan without it (or its recovery plan) gets them raised here, which is
// nothing more than a look-up where they are raised already.
Status raiseHosts(const Context& ctx, config::Env& env, const cluster::RoleMap& roles) {
  std::set<system::HostPtr> done;
  std::shared_ptr<io::API> io = env.Io;
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  for (const auto& [role, hosts] : roles) {
    for (const auto& [host, ids] : hosts) {
      // The insertion comes last on purpose: a host with no IDs under one role is not marked as
      // done and can still be raised under another. A host that serves several roles is raised
      // once.
      if (!host || ids.empty() || !done.insert(host).second) continue;
      if (auto st = env.ConnectionManager->Connect(ctx, host); !st) return st;
      if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, Privilege::DravinctlUser, prompt); !st) return st;
    }
  }
  return Ok();
}

// Raises rights, stops the nodes, then starts them, and returns at the first failure. If stopping
// fails, nothing is started again here, so some nodes may be left down.
Status stopAndStart(const Context& ctx, config::Env& env, const cluster::RoleMap& roles, bool disableAutoRestart,
                    const std::vector<cluster::Node>* startPoints) {
  if (auto st = raiseHosts(ctx, env, roles); !st) return st;
  if (auto st = cluster::StopCluster(ctx, env.Io, *env.ConnectionManager, roles, env.Parallelism); !st) return st;
  // Sits between stop and start, so a simulated failure leaves the nodes stopped, as a real start
  // failure could. A null list skips these points.
  if (startPoints != nullptr) {
    for (const cluster::Node& n : *startPoints) {
      if (wrenched(startPoint(n.Role))) return Fail(wrench::ErrSimulatingFailure);
    }
  }
  return cluster::StartCluster(ctx, env.Io, *env.ConnectionManager, roles, env.Parallelism, disableAutoRestart,
                               env.Version, true);
}

// The nodes of the snapshot that `keep` selects, in the listing's order.
Result<std::vector<cluster::Node>> listNodes(const Context& ctx, config::Env& env,
                                             const std::function<bool(const cluster::Node&)>& keep) {
  // The listing carries its own status, which must be checked before the nodes are used. Otherwise
  // a failed listing could look like a group with no nodes.
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<cluster::Node> out;
  for (const cluster::Node& n : nodes) {
    if (keep(n)) out.push_back(n);
  }
  return out;
}

bool isLeafOf(const cluster::Node& n, int64_t group) { return n.Role == Role::Leaf && n.AvailabilityGroup == group; }

// "Stop <kind> <node>" for each node, then "Start <kind> <node>" for each.
Tree stopStartLines(std::string_view kind, const std::vector<cluster::Node>& nodes) {
  // The verb is the outer loop, so nodes A and B give Stop A, Stop B, Start A, Start B. This
  // matches the real order, in which the whole set is stopped before any of it starts.
  Tree lines;
  for (const char* verb : {"Stop", "Start"}) {
    for (const cluster::Node& n : nodes) lines = lines.Add(fmt::format("{} {} {}", verb, kind, address(n)));
  }
  return lines;
}

// The detach and attach steps have nothing to do without a master
// aggregator, and the plan goes on. That must not end as a clean success:
// leaves would be restarted without being detached, or stay detached.
void warnNoMaster(WarningTracker& warnings, const std::string& step, const Error& why) {
  warnings.AddWarnings(
      Wrapf(why, "\"{}\" sent nothing, because the master aggregator could not be reached", step).What(), {});
}

}  // namespace

// Returns only once each given node has finished its local recovery, which is what lets a caller
// move on to the next batch. A refused confirmation returns before any node is touched.
Status UpgradeNodes(const Context& ctx, config::Env& env, bool disableAutoRestart,
                    const std::vector<cluster::Node>& nodes) {
  Tree list;
  for (const cluster::Node& n : nodes) list = list.Add(address(n));
  if (auto st = env.Io->MustConfirm(
          util::DryRunMessage("Rigkit is about to restart the following nodes:", Outline(list)));
      !st) {
    return st;
  }

  cluster::RoleMap roles = emptyRoleMap();
  for (const cluster::Node& n : nodes) {
    // Groups the IDs by role and then by host, the shape that the stop and start calls take.
    roles[n.Role][n.Host].push_back(n.DravinID);
    // Checked while the map is still being built, so a simulated stop failure leaves the whole set
    // running.
    if (wrenched(stopPoint(n.Role))) return Fail(wrench::ErrSimulatingFailure);
  }
  if (auto st = stopAndStart(ctx, env, roles, disableAutoRestart, &nodes); !st) return st;

  // The waits run one after another, but the nodes recover side by side, so the total is governed
  // by the slowest. A new connector is made for each node after its restart.
  for (const cluster::Node& n : nodes) {
    auto conn = host_connector::NewNodeConnector(ctx, env, n);
    if (!conn) return Fail(conn.error());
    if (auto st = queries::WaitForLocalRecovery(ctx, *conn, n.Role); !st) return st;
  }
  return env.Io->Println("");
}

// Leaves of one availability group.

std::string StepUpgradeLeaves::Name() const { return fmt::format("Restart leaves on availability group {}", Group); }

std::optional<Tree> StepUpgradeLeaves::Description() const { return stopStartLines("leaf", leaves); }

Status StepUpgradeLeaves::Init(const Context& ctx, config::Env& env) {
  // Group must be set before Init, since it selects the leaves. A group with no leaves gives an
  // empty list, not an error.
  auto found = listNodes(ctx, env, [&](const cluster::Node& n) { return isLeafOf(n, Group); });
  if (!found) return Fail(found.error());
  leaves = std::move(*found);
  return Ok();
}

Status StepUpgradeLeaves::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  if (auto st = env.Io->Println(fmt::format("Restarting leaves on availability group {}", Group)); !st) return st;
  return UpgradeNodes(ctx, env, DisableAutoRestart, leaves);
}

// Child aggregators, half of them at a time.

std::optional<Tree> StepUpgradeAggregators::Description() const { return stopStartLines("aggregator", aggs); }

Status StepUpgradeAggregators::Init(const Context& ctx, config::Env& env) {
  auto found = listNodes(ctx, env, [](const cluster::Node& n) { return n.Role == Role::Aggregator; });
  if (!found) return Fail(found.error());
  aggs = std::move(*found);
  return Ok();
}

Status StepUpgradeAggregators::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  if (auto st = env.Io->Println("Restarting child aggregators"); !st) return st;
  // Rounds up, so the first batch takes the odd node: 5 aggregators are split into 3 and 2. A
  // single one gives 1 and 0, and none gives two empty batches.
  const size_t first = (aggs.size() + 1) / 2;
  const auto split = aggs.begin() + static_cast<std::ptrdiff_t>(first);
  for (std::vector<cluster::Node> batch : {std::vector<cluster::Node>(aggs.begin(), split),
                                           std::vector<cluster::Node>(split, aggs.end())}) {
    // Skips an empty half, which would otherwise ask the operator to confirm a restart of nothing.
    // Each other half is confirmed separately and has recovered before the next is stopped, so the
    // two are not down together.
    if (batch.empty()) continue;
    if (auto st = UpgradeNodes(ctx, env, DisableAutoRestart, batch); !st) return st;
  }
  return Ok();
}

// The master aggregator, last.

std::optional<Tree> StepUpgradeMaster::Description() const {
  // Before Init there is no node to name, so the description is an empty tree.
  if (!master) return Tree();
  return Outline(fmt::format("Stop master aggregator {}", address(*master)),
                 fmt::format("Start master aggregator {}", address(*master)));
}

Status StepUpgradeMaster::Init(const Context& ctx, config::Env& env) {
  auto found = listNodes(ctx, env, [](const cluster::Node& n) { return n.Role == Role::Master; });
  if (!found) return Fail(found.error());
  // Failing here guarantees that `master` is set once Init has succeeded. Execute relies on that
  // and dereferences it without a test.
  if (found->empty()) return Fail(Error("the cluster has no master aggregator"));
  master = found->front();
  return Ok();
}

Status StepUpgradeMaster::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  if (auto st = env.Io->Println("Restarting master aggregator"); !st) return st;
  return UpgradeNodes(ctx, env, DisableAutoRestart, {*master});
}

// Every node at once, for offline plans.

std::optional<Tree> StepUpgradeCluster::Description() const { return Outline("Stop all nodes", "Start all nodes"); }

Status StepUpgradeCluster::Init(const Context& ctx, config::Env& env) {
  auto roleMap = env.Snapshot->GetRoleMap(ctx);
  if (!roleMap) return Fail(roleMap.error());
  roles = std::move(*roleMap);
  auto [listed, status] = env.Snapshot->ListNodesAllHosts(ctx);
  // Emptied first, so a repeated Init does not list a node twice.
  nodes.clear();
  for (const cluster::Node& n : listed) {
    auto conn = host_connector::NewNodeConnector(ctx, env, n);
    if (!conn) return Fail(conn.error());
    nodes.push_back(std::move(*conn));
  }
  // The status of the listing is returned last, after connectors were made for the nodes that came
  // with it. The step counts as initialised only if this is ok.
  return status;
}

Status StepUpgradeCluster::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  // Passes no start points and asks for no confirmation, unlike UpgradeNodes. The roles are the
  // map that Init took from the snapshot.
  if (auto st = stopAndStart(ctx, env, roles, DisableAutoRestart, nullptr); !st) return st;
  SpinScope spin(env);
  if (auto st = env.Io->Spin("Waiting for cluster to come back online"); !st) return st;
  // Uses the connectors made in Init, before the restart, and waits for the nodes as one set
  // instead of node by node.
  if (auto st = queries::WaitForNodesToBeOnline(ctx, nodes); !st) {
    return Fail(Wrap(st.error(), "Cluster did not come back online"));
  }
  return Ok();
}

// Leaf rotation.

namespace {

// What one rotation step does to each leaf of its group.
struct Rotation {
  std::string_view doing, done, verb;  // "Detaching", "Detached", "detach"
  wrench::Wrench point;
  // A plain function pointer, so detach and attach can share one loop and differ only in the data
  // of this struct.
  Status (*send)(const Context&, const host_connector::NodeConnector&, const cluster::Node&);
  // An attach failure comes back wrapped in its failure line; a detach
  // failure as it is.
  bool wrapFailure;
};

// The master connector and the group's leaves; no connector (with a
// warning) when there is no master to talk to.
Result<std::optional<host_connector::NodeConnector>> rotationTargets(const Context& ctx, config::Env& env,
                                                                     WarningTracker& warnings,
                                                                     const std::string& step, int64_t group,
                                                                     std::vector<cluster::Node>& leaves) {
  // There are three outcomes: an error, an empty optional that means nothing is to be done, and a
  // connector. `leaves` is written only in the last case.
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) {
    warnNoMaster(warnings, step, master.error());
    return std::nullopt;
  }
  auto found = listNodes(ctx, env, [&](const cluster::Node& n) { return isLeafOf(n, group); });
  if (!found) return Fail(found.error());
  leaves = std::move(*found);
  return std::optional(std::move(*master));
}

// Handles the leaves one at a time and stops at the first failure. Leaves already handled keep
// their new state, since nothing is rolled back here.
Status rotate(const Context& ctx, config::Env& env, const host_connector::NodeConnector& master,
              const std::vector<cluster::Node>& leaves, const Rotation& r) {
  for (const cluster::Node& leaf : leaves) {
    SpinScope spin(env);
    if (auto st = env.Io->Spin(fmt::format("{} leaf {}", r.doing, address(leaf))); !st) return st;
    // Comes before the command is sent, so a simulated failure leaves this leaf as it was.
    if (wrenched(r.point)) return Fail(wrench::ErrSimulatingFailure);
    if (auto st = r.send(ctx, master, leaf); !st) {
      // The spinner has to stop before the failure line is printed. That line's own result is
      // dropped so it cannot hide the real error.
      env.Io->StopSpin();
      const std::string failed = fmt::format("Failed to {} leaf {}", r.verb, address(leaf));
      (void)env.Io->Fail(failed);
      return r.wrapFailure ? Fail(Wrap(st.error(), failed)) : st;
    }
    env.Io->StopSpin();
    if (auto st = env.Io->Succeed(fmt::format("{} leaf {}", r.done, address(leaf))); !st) return st;
  }
  return Ok();
}

}  // namespace

std::string StepDetachLeaves::Name() const { return fmt::format("Detach leaves on availability group {}", Group); }

Status StepDetachLeaves::Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  std::vector<cluster::Node> leaves;
  auto master = rotationTargets(ctx, env, warnings, Name(), Group, leaves);
  if (!master) return Fail(master.error());
  // The outer result was checked above, and this tests the optional inside it. The step ends ok
  // without a master, and the warning already recorded tells the operator that nothing was sent.
  if (!*master) return Ok();
  if (TestPrompt) {
    if (auto st = env.Io->MustConfirm(util::DryRunMessage(
            fmt::format("Rigkit is about to detach the leaves on availability group {}", Group), Tree()));
        !st) {
      return st;
    }
  }
  // The failure point follows the group, so a test can fail the first or the second rotation
  // separately.
  if (auto st = rotate(ctx, env, **master, leaves,
                       {"Detaching", "Detached", "detach", Group == 1 ? wrench::FailDetach1 : wrench::FailDetach2,
                        queries::DetachLeaf, false});
      !st) {
    return st;
  }
  SpinScope spin(env);
  if (auto st = env.Io->Spin(fmt::format("Waiting for partitions in availability group {} to be promoted", Group));
      !st) {
    return st;
  }
  // Waits on the other group: after detaching group 1 it waits for group 2, and the reverse. Until
  // the promotions are through, restarting the detached leaves could leave partitions without a
  // serving copy.
  return queries::WaitForPromotions(ctx, env, Group == 1 ? 2 : 1);
}

std::string StepAttachLeaves::Name() const { return fmt::format("Attach leaves on availability group {}", Group); }

// Mirrors the detach step but asks no confirmation and waits for no promotions. A failure comes
// back wrapped with the leaf's address, and the remaining leaves are then not attached by this
// step.
Status StepAttachLeaves::Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  std::vector<cluster::Node> leaves;
  auto master = rotationTargets(ctx, env, warnings, Name(), Group, leaves);
  if (!master) return Fail(master.error());
  if (!*master) return Ok();
  return rotate(ctx, env, **master, leaves,
                {"Attaching", "Attached", "attach", Group == 1 ? wrench::FailAttach1 : wrench::FailAttach2,
                 queries::AttachLeaf, true});
}

}  // namespace rigkit::upgrade_steps
