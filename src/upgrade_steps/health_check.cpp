// The health check every plan starts with, and the lockdown of an online
// upgrade across 7.0.
#include <array>

#include <fmt/core.h>

#include "dravinctl/client/client.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster_checks/check_cluster_view.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/actions.h"
#include "rigkit/queries/reads.h"
#include "upgrade_steps/check_steps.h"

namespace rigkit::upgrade_steps {

namespace {

using config::connection_manager::Privilege;
using dravin::process_state::ProcessState;
using dravin::recovery_state::RecoveryState;
using dravin::role::Role;

// The leaves per availability group, once every node passed.
Result<std::array<int64_t, 3>> checkNodes(const std::vector<cluster::Node>& nodes) {
  // Indexed by the availability group itself, so slots 1 and 2 are counted and slot 0 stays zero.
  std::array<int64_t, 3> leaves{0, 0, 0};
  for (const cluster::Node& n : nodes) {
    const std::string& host = n.Host->Hostname();
    // Tested before the recovery state, so a stopped node is reported as not online rather than as
    // still recovering.
    if (n.ProcessState != ProcessState::Running) {
      return Fail(Errorf("All nodes must be online, but '{}':{} is not", host, n.Port));
    }
    if (n.RecoveryState != RecoveryState::Online) {
      return Fail(Errorf("Node '{}':{} has not finished recovering. Inspect SHOW DATABASES EXTENDED on that node to "
                         "see the recovery progress, or if any database is unrecoverable",
                         host, n.Port));
    }
    if (n.Role == Role::Leaf) {
      // Also keeps the index below within the array. It applies to offline plans too, so a leaf in
      // group 3 fails the check even where groups are not otherwise looked at.
      if (n.AvailabilityGroup != 1 && n.AvailabilityGroup != 2) {
        return Fail(Errorf("Invalid availability group {} for leaf '{}':{}, expected 1 or 2", n.AvailabilityGroup,
                           host, n.Port));
      }
      ++leaves[static_cast<size_t>(n.AvailabilityGroup)];
    }
  }
  return leaves;
}

}  // namespace

std::optional<util::outline::Tree> StepHealthCheck::Description() const {
  return Online ? util::outline::Outline("Check that all nodes are online and healthy",
                                         "Check that all availability groups are fully available",
                                         "Check that all partitions are healthy")
                : util::outline::Outline("Check that all nodes are online and healthy",
                                         "Check that all partitions are healthy");
}

// Goes from nodes to availability groups, cluster view, partitions and finally host privileges,
// and returns at the first failure. Each stage except the last queries or inspects without
// changing anything.
Status StepHealthCheck::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  if (auto st = env.Io->Println("Checking cluster status before performing operations:"); !st) return st;
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return listed;
  auto leaves = checkNodes(nodes);
  if (!leaves) return Fail(leaves.error());
  if (Online) {
    auto redundancy = queries::GetVariableAsString(ctx, *master, "redundancy_level");
    if (!redundancy) return Fail(redundancy.error());
    // An online plan restarts one group while the other serves its partitions, which needs a
    // second copy of the data. The value arrives as text and is compared as text.
    if (*redundancy != "2") return Fail(Error("Redundancy_level must be 2 to perform this operation"));
    // A group without leaves could not take over when the other is detached. The group number is
    // used directly as the index into the counts.
    for (size_t group : {1, 2}) {
      if ((*leaves)[group] == 0) return Fail(Errorf("Availability group {} has no leaves", group));
    }
    if (auto st = env.Io->Succeed("Nodes are online and availability groups are healthy."); !st) return st;
  } else if (auto st = env.Io->Succeed("Nodes are online."); !st) {
    return st;
  }

  if (auto st = cluster_checks::CheckMAClusterView(ctx, env); !st) {
    // Only a dravinctl that lacks this feature is tolerated, with a note to the operator. Any
    // other failure of the view check stops the plan.
    if (!Is(st.error(), dravinctl::client::ErrDravinctlAPIVersionNotSupported)) return st;
    if (auto p = env.Io->Println("Failed to check that that all nodes in the cluster are visible because the target "
                                 "version of dravinctl does not support this feature");
        !p) {
      return p;
    }
  }

  if (auto st = env.Io->Spin("Checking health of all partitions"); !st) return st;
  auto status = queries::ShowClusterStatus(ctx, *master);
  // Stopped before the result is examined, so the spinner is gone on both the error path and the
  // success path.
  env.Io->StopSpin();
  if (!status) return Fail(status.error());
  for (const queries::ClusterStatus& row : *status) {
    // One orphan or offline partition is enough to fail. Other states pass this loop.
    if (row.MetadataRole == "Orphan") return Fail(Errorf("Partition {} is orphan", row.Database));
    if (row.State == "offline") return Fail(Errorf("Partition {} is offline", row.Database));
  }
  if (auto st = env.Io->Succeed("Partitions are healthy"); !st) return st;

  // Any sudo password is asked for now, before anything changes.
  std::shared_ptr<io::API> io = env.Io;
  // The lambda holds its own shared pointer to the terminal, so the prompt does not depend on the
  // lifetime of `env`.
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  // Each host is connected before its privilege is raised. Raising them all here means that a
  // wrong or missing password stops the plan while the cluster is still untouched.
  for (const system::HostPtr& host : env.State->Read()) {
    if (auto st = env.ConnectionManager->Connect(ctx, host); !st) return st;
    if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, Privilege::DravinctlUser, prompt); !st) return st;
  }
  return env.Io->Println("");
}

// Sends the lockdown to the master aggregator. Undo is its counterpart and lifts the lock again.
Status StepPrepareForOnlineUpgrade::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  if (auto st = env.Io->Spin("Locking down most DDL and clustering operations to prepare for online upgrade"); !st) {
    return st;
  }
  // The status is kept until the spinner has stopped, and only then wrapped and returned.
  auto st = queries::PrepareForOnlineUpgrade(ctx, *master);
  env.Io->StopSpin();
  if (!st) return Fail(Wrap(st.error(), "Could not prepare for upgrade. The last error was"));
  return Ok();
}

// Opens a new master connection instead of relying on one from Execute. If the master cannot be
// reached or refuses the unlock, the cluster may stay locked, so both errors carry the command to
// run by hand.
Status StepPrepareForOnlineUpgrade::Undo(const Context& ctx, config::Env& env) {
  constexpr const char* kUnlockByHand =
      "Could not unlock cluster after upgrade, please run UNLOCK UPGRADE FORCE in the master aggregator";
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(Wrap(master.error(), kUnlockByHand));
  if (auto st = env.Io->Spin("Unlocking cluster"); !st) return st;
  auto st = queries::UnlockUpgrade(ctx, *master);
  env.Io->StopSpin();
  if (!st) return Fail(Wrap(st.error(), kUnlockByHand));
  return Ok();
}

}  // namespace rigkit::upgrade_steps
