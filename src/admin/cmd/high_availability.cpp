/*
 * Turns a running cluster into one with redundancy 2. The run first gathers the leaves, matches
 * them to running nodes on registered hosts, chooses one leaf of each pair to move and applies the
 * memory, disk and co-location checks. It then shows the plan and, once the operator agrees, sets
 * the redundancy level, removes the chosen leaves, adds them back and restores redundancy on each
 * database. The order matters: the node records gathered at the start are what the re-add uses to
 * find a leaf's host and password. A failing step returns at once and leaves the earlier steps in
 * place.
 */
#include "admin/cmd/high_availability.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "dravin/leaf_pairing.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/records.h"
#include "rigkit/queries/actions.h"
#include "rigkit/queries/lookups.h"
#include "rigkit/queries/reads.h"
#include "util/commander/text.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

using dravin::process_state::ProcessState;
using queries::MVNode;
using util::outline::Item;
using util::outline::Outline;

// Uses the IP address and port the cluster reports for the leaf, the same pair that RemoveLeaf and
// AddLeaf are given, so messages name the leaf as the cluster knows it.
std::string address(const MVNode& l) { return fmt::format("{}:{}", l.IPAddr, l.Port); }
std::string quoted(const std::string& db) { return util::commander::QuoteText(db); }

// The registered hostname of a leaf's node.
const std::string& hostnameOf(const MVNode& leaf, const LeafNodes& nodes) { return nodes.at(leaf.ID).Host->Hostname(); }

// The running nodes of the registered hosts, by node ID.
Result<std::map<std::string, cluster::Node>> runningNodesByID(const Context& ctx, config::Env& env) {
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  // A listing error ends the call even if some nodes were returned, since a partial list would
  // make healthy leaves look unregistered in matchLeaves.
  if (!listed) return Fail(listed.error());
  std::vector<cluster::Node> running;
  for (const auto& n : nodes) {
    // Stopped nodes are dropped before EnsureNodeIDs, so IDs are requested for running nodes only.
    if (n.ProcessState == ProcessState::Running) running.push_back(n);
  }
  auto withIDs = queries::EnsureNodeIDs(ctx, env, running);
  if (!withIDs) return Fail(withIDs.error());
  std::map<std::string, cluster::Node> out;
  // std::move is only a cast here, and the map's pair builds its key before its value, so NodeID
  // is copied before n is moved from. If two nodes had the same ID, the first would stay.
  for (auto& n : *withIDs) out.emplace(n.NodeID, std::move(n));
  return out;
}

// Every online leaf must be a running node of a registered host: its host is
// where the pairing, the co-location count and its stored password come from.
Result<LeafNodes> matchLeaves(const std::vector<MVNode>& leaves, const std::map<std::string, cluster::Node>& byID) {
  LeafNodes out;
  for (const auto& l : leaves) {
    auto it = byID.find(l.ID);
    if (it == byID.end()) {
      return Fail(Errorf(
          "Leaf {} does not match any running node on a registered host. Register its host with "
          "dravin-rigkit-config, or start the node, and run the command again",
          address(l)));
    }
    // On success there is an entry for each leaf passed in. The later at(leaf.ID) calls, in
    // hostnameOf and in the re-add loop, depend on that and would throw without it.
    out.emplace(l.ID, it->second);
  }
  return out;
}

Status runEnableHighAvailability(config::Env& env, EnableHighAvailabilityOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto master = env.Snapshot->LookupNodeByMaster(ctx);
  if (!master) return Fail(master.error());
  auto conn = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlUser);
  if (!conn) return Fail(conn.error());
  auto leaves = queries::GetLeaves(ctx, *conn);
  if (!leaves) return Fail(leaves.error());

  // The comparison is exact, so a leaf in any other state counts as not online. From here on only
  // the online leaves are paired, checked and moved.
  auto [online, notOnline] = partitionLeaves(*leaves, [](const MVNode& l) { return l.State == "online"; });
  if (!notOnline.empty()) {
    std::vector<std::string> names;
    for (const auto& l : notOnline) names.push_back(address(l));
    std::string question = Outline("The following leaves are not online:", names,
                                   "Would you like to enable high availability using the remaining leaf nodes?")
                               .Render();
    // If the operator declines, or the question fails, the status is returned as it is and the run
    // ends.
    if (Status st = env.Io->CommitChanges(question); !st) return st;
  }
  // Leaves are handled in pairs, so the count is taken after the others are set aside: 5 leaves
  // with 1 offline leave 4 and pass, while 4 with 1 offline leave 3 and are refused.
  if (online.size() % 2 != 0) {
    return Fail(Errorf(
        "An even number of online leaves is required to enable high availability. This cluster has {} online leaf "
        "nodes",
        online.size()));
  }

  auto byID = runningNodesByID(ctx, env);
  if (!byID) return Fail(byID.error());
  auto leafNodes = matchLeaves(online, *byID);
  if (!leafNodes) return Fail(leafNodes.error());
  // Only one leaf of each pair is in this list. Its partner is neither removed nor re-added.
  std::vector<MVNode> toMove = getLeavesToRemove(online, *leafNodes);

  auto databases = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *conn);
  if (!databases) return Fail(databases.error());

  // The memory check has no flag to skip it, unlike the disk and co-location checks below.
  if (Status st = memoryCheck(ctx, online); !st) return st;
  if (!o.SkipDiskCheck) {
    if (Status st = diskCheck(ctx, online); !st) return st;
  }
  if (!o.SkipColocateCheck) {
    if (Status st = colocateCheck(online, *leafNodes); !st) return st;
  }

  auto text = enableHighAvailabilityCommitMessage(
      {.Master = *master, .LeavesToMove = toMove, .Databases = *databases, .Options = &o});
  if (!text) return Fail(text.error());
  // This is the last point at which the operator can stop the run without a change to the cluster
  // configuration; the calls below it alter the cluster.
  if (Status st = env.Io->CommitChanges(*text); !st) return st;

  const dravinctl::client::Client& ctl = *conn->Ctl;
  (void)env.Io->Spin("Setting cluster redundancy level to 2");
  // The level is set before any leaf is moved, so the removals and re-adds run with redundancy 2
  // already configured. If this fails, no leaf has been touched.
  if (Status st = ctl.UpdateConfig(ctx, {.Key = "redundancy_level", .Value = "2", .Global = true}); !st) {
    (void)env.Io->Fail("Failed to set cluster redundancy level to 2");
    return st;
  }
  (void)env.Io->Succeed("Set cluster redundancy level to 2");

  // All of them out first, then back in: each re-add lands in the group
  // the cluster fills next, which after the removals is group 2.
  for (const auto& l : toMove) {
    (void)env.Io->Spin(fmt::format("Removing leaf {} from cluster", address(l)));
    if (Status st = ctl.RemoveLeaf(ctx, {.Host = l.IPAddr, .Port = l.Port, .Force = true}); !st) {
      (void)env.Io->Fail(fmt::format("Failed to remove leaf {} from cluster", address(l)));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Removed leaf {} from cluster", address(l)));
  }
  for (const auto& l : toMove) {
    (void)env.Io->Spin(fmt::format("Re-adding leaf {} to cluster", address(l)));
    // The node record was collected before the removals, so finding it does not depend on the leaf
    // still being in the cluster. The entry exists because the leaves to move are a subset of the
    // online leaves that matchLeaves accepted.
    const cluster::Node& node = leafNodes->at(l.ID);
    auto password = GetNodeRootPassword(ctx, env, node.Host, node.DravinID);
    if (!password) {
      (void)env.Io->Fail(fmt::format("Failed to get password for leaf {}", address(l)));
      return Fail(password.error());
    }
    // The leaf comes back under the address and port it was removed with; only the password is
    // looked up through the node's registered host.
    if (Status st = ctl.AddLeaf(ctx, {.Host = l.IPAddr, .Port = l.Port, .Password = *password}); !st) {
      (void)env.Io->Fail(fmt::format("Failed to re-add leaf {} to cluster", address(l)));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Re-added leaf {} to cluster", address(l)));
  }
  // Restoring starts only after the last leaf is back, so that each database can use the leaves of
  // both groups. The names are those read before the confirmation, so the work matches the plan
  // shown.
  for (const auto& db : *databases) {
    (void)env.Io->Spin(fmt::format("Executing `RESTORE REDUNDANCY ON {}`", quoted(db)));
    if (Status st = queries::RestoreRedundancy(ctx, *conn, db); !st) {
      (void)env.Io->Fail(fmt::format("Failed to execute `RESTORE REDUNDANCY ON {}`", quoted(db)));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Executed `RESTORE REDUNDANCY ON {}`", quoted(db)));
  }
  return env.Io->Output(outputv1::Success());
}

}  // namespace

std::pair<std::vector<MVNode>, std::vector<MVNode>> partitionLeaves(const std::vector<MVNode>& leaves,
                                                                    const std::function<bool(const MVNode&)>& pred) {
  std::pair<std::vector<MVNode>, std::vector<MVNode>> out;
  for (const auto& l : leaves) (pred(l) ? out.first : out.second).push_back(l);
  return out;
}

std::vector<MVNode> getLeavesToRemove(const std::vector<MVNode>& leaves, const LeafNodes& nodes) {
  std::vector<dravin::HostPort> identities;
  std::vector<std::pair<dravin::HostPort, const MVNode*>> byIdentity;
  for (const auto& l : leaves) {
    // Pairing identifies a leaf by registered hostname and port, not by IP address. Two leaves on
    // one registered host thus count as co-located even if the cluster reports different addresses
    // for them.
    dravin::HostPort id{hostnameOf(l, nodes), std::to_string(l.Port)};
    identities.push_back(id);
    byIdentity.emplace_back(id, &l);
  }
  std::vector<MVNode> out;
  // The selection returns only host and port pairs, so each pick is searched for among the saved
  // identities to get its full leaf record back. For leaves a:3306 and b:3306, a pick of b:3306
  // returns the record of b. The result follows the order of the picks, and the saved pointers
  // stay valid because they point into the caller's vector.
  for (const auto& picked : dravin::SelectLeavesForAvailabilityGroup2(identities)) {
    for (const auto& [id, leaf] : byIdentity) {
      if (id == picked) {
        out.push_back(*leaf);
        // Stops at the first match, so one pick adds at most one leaf.
        break;
      }
    }
  }
  return out;
}

Status memoryCheck(const Context& /*ctx*/, const std::vector<MVNode>& leaves) {
  for (const auto& l : leaves) {
    if (l.State != "online") continue;
    // A value of -1 means the figure could not be read. It has to be caught before the comparison,
    // where a usage of -1 would double to -2 and pass as almost no memory in use.
    if (l.TableMemoryUsedMB == -1) return Fail(Errorf("failed to get TABLE_MEMORY_USED_MB for {}", address(l)));
    if (l.MaxTableMemoryMB == -1) return Fail(Errorf("failed to get MAX_TABLE_MEMORY_MB for {}", address(l)));
    // Doubling the usage avoids the rounding of an integer division. Exactly half is accepted: 512
    // of 1024 gives 1024 > 1024, which is false, while 513 gives 1026 and fails. The first leaf
    // over the limit ends the check.
    if (2 * l.TableMemoryUsedMB > l.MaxTableMemoryMB) {
      return Fail(Errorf(
          "Leaf {} is using more than 50% of its configured maximum table memory. Each leaf must have at least 50% "
          "of its memory free in order to enable high availability",
          address(l)));
    }
  }
  return Ok();
}

Status diskCheck(const Context& /*ctx*/, const std::vector<MVNode>& leaves) {
  std::vector<std::string> lacking;
  for (const auto& l : leaves) {
    if (l.State != "online") continue;
    if (l.AvailableDataDiskMB == -1) return Fail(Errorf("failed to get AVAILABLE_DATA_DISK_MB for {}", address(l)));
    // Without this test an unknown total of -1 would let the leaf through, as twice its free space
    // is not below -1.
    if (l.TotalDataDiskMB == -1) return Fail(Errorf("failed to get TOTAL_DATA_DISK_MB for {}", address(l)));
    // Leaves short of space are collected so that one error can name them all. Exactly half free
    // passes: with a total of 1000, 500 gives 1000 < 1000, which is false, while 499 gives 998 and
    // is listed.
    if (2 * l.AvailableDataDiskMB < l.TotalDataDiskMB) lacking.push_back(address(l));
  }
  if (lacking.empty()) return Ok();
  std::string list;
  for (const auto& a : lacking) list += (list.empty() ? "" : ", ") + a;
  return Fail(Errorf(
      "The following leaves have less than 50% of their disk space free: {}.\n\nEach leaf will use twice as much "
      "disk space after upgrading to high availability. Re-run the command with the --skip-disk-check flag to skip "
      "this check if you are sure that each leaf node has enough space.",
      list));
}

Status colocateCheck(const std::vector<MVNode>& leaves, const LeafNodes& nodes) {
  std::map<std::string, size_t> perHost;
  for (const auto& l : leaves) {
    const std::string& host = hostnameOf(l, nodes);
    // The leaf is counted first and then compared with the total, so the check stops at the leaf
    // that tips its host over half. With 4 leaves, a second on one host gives 4 > 4 and passes; a
    // third gives 6 > 4 and fails. No state is tested here, so the caller must pass only the
    // leaves that take part in the pairing.
    if (++perHost[host] * 2 > leaves.size()) {
      return Fail(Errorf(
          "Host {} has more than half of the total number of leaves, so co-located leaves will have to be "
          "paired.\n\nThis means that this host would become a single point of failure. If you are running a test "
          "cluster and want to proceed with pairing co-located leaves, re-run the command with the "
          "--skip-colocate-check flag to skip this check.",
          host));
    }
  }
  return Ok();
}

Result<std::string> enableHighAvailabilityCommitMessage(const EnableHighAvailabilityPlan& plan) {
  std::vector<Item> actions{"Configure the cluster to enable redundancy"};
  // Without leaves to move, or further down without databases, the whole section is left out, so
  // the plan shows no heading with an empty list.
  if (!plan.LeavesToMove.empty()) {
    std::vector<std::string> removes, adds;
    for (const auto& l : plan.LeavesToMove) {
      removes.push_back(fmt::format("remove leaf {}", address(l)));
      adds.push_back(fmt::format("add leaf {} into availability group 2", address(l)));
    }
    // The empty strings separate the sections, and each heading is followed by its own list.
    // Removals are listed together ahead of the re-adds, as they are carried out.
    actions.insert(actions.end(), {"", "Remove leaves that will be re-assigned to availability group 2", removes, "",
                                   "Re-add leaves to be assigned to availability group 2", adds});
  }
  if (!plan.Databases.empty()) {
    std::vector<std::string> restores;
    for (const auto& db : plan.Databases) restores.push_back(fmt::format("Restore redundancy on database {}", quoted(db)));
    actions.insert(actions.end(), {"", "Restore redundancy on each database", restores});
  }
  return util::DryRunMessage("rigkit will perform the following actions to upgrade the cluster to redundancy 2",
                             util::outline::Tree(std::move(actions)));
}

std::unique_ptr<rigkit::cmd::Command> EnableHighAvailability(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("enable-high-availability", "Enable high availability",
                        "Enable high availability.\n\n"
                        "The command raises the master aggregator's 'redundancy_level' from 1 to 2 and spreads the "
                        "leaves evenly over availability groups 1 and 2 by removing and re-adding them.");
  // The options are shared because the parser writes into their fields and both callbacks read
  // them later, after this function has returned.
  auto o = std::make_shared<EnableHighAvailabilityOptions>();
  cmd->App().add_flag("--skip-disk-check", o->SkipDiskCheck,
                      "do not check that each leaf node has at least half of its disk space free");
  cmd->App().add_flag("--skip-colocate-check", o->SkipColocateCheck,
                      "do not check whether colocation of a leaf pair is necessary");
  cmd->App()
      .add_option("--user", o->User, "(deprecated and ignored) the SQL user for re-adding the leaves")
      ->group("");
  AddValueFlag(*cmd, "-p,--password", o->Password, "(deprecated and ignored) the SQL password for re-adding the leaves")
      ->group("");
  cmd->PreRun = [env, o]() -> Status {
    // The password is masked before the format test, so it is hidden in JSON output as well,
    // although its value is otherwise ignored.
    if (o->Password.IsSet() && !o->Password.Value().empty()) env->Io->Hide({o->Password.Value()});
    // The deprecation notes are plain text, so they are written only in human format and stay out
    // of JSON.
    if (!IsHuman(*env)) return Ok();
    if (!o->User.empty()) (void)env->Io->Writef("The user flag is deprecated. It will be ignored.\n");
    if (o->Password.IsSet()) (void)env->Io->Writef("The password flag is deprecated. It will be ignored.\n");
    return Ok();
  };
  cmd->Run = [env, o]() { return runEnableHighAvailability(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
