/*
 * Deletes one node, or all nodes of the cluster, through dravinctl on each node's host. A run
 * lists the nodes, has choose build a plan of what to delete and what to detach, and lets
 * trimRemovals empty the detach list where that step does not apply. After the confirmation,
 * detaching goes through the master aggregator's host and must succeed before the first deletion.
 * Deletions then go host by host, with the snapshot updated after each host.
 */
#include "admin/cmd/delete_node.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>

#include "admin/cmd/helpers.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/doc_links.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

using dravin::process_state::ProcessState;
using dravin::role::Role;
using util::outline::Item;
using util::outline::Outline;

const char* nodeOrNodes(size_t count) { return count > 1 ? "nodes" : "node"; }

// Prints for human output only, which keeps this prose out of other output formats. It does not
// stop anything: the run goes on to the confirmation, where the operator can still decline.
void masterWarning(config::Env& env) {
  if (!IsHuman(env)) return;
  (void)env.Io->Writef(
      "You are deleting the Master Aggregator. Reference tables and DDL will not be available until a new Master "
      "Aggregator is bootstrapped.\n"
      "If you want them to be available bootstrap an existing Child Aggregator as master.\n"
      "If you do not already have one, create an Aggregator before deleting the Master Aggregator.\n"
      "See the following link for reference: {}\n",
      config::doclinks::kPromoteAggregator);
}

// The lists are separate because a node can be deleted without being detached. toDelete groups IDs
// by host, as the dravinctl delete call takes them, while toRemove keeps whole nodes because
// detaching needs role, host and port.
struct Plan {
  UpdateTargets toDelete;
  std::vector<cluster::Node> toRemove;
};

// The nodes a run deletes, under their hosts in registry order, and the
// nodes it first detaches from the master aggregator.
Result<Plan> choose(const Context& ctx, config::Env& env, const DeleteNodeOptions& o,
                    const std::vector<cluster::Node>& nodes) {
  Plan p;
  if (o.All) {
    std::vector<std::string> running;
    for (const auto& n : nodes) {
      // Every state other than Stopped counts as possibly running. This check covers --all only;
      // for a single node the Stop flag is just passed on to dravinctl.
      if (n.ProcessState != ProcessState::Stopped) running.push_back(n.DravinID);
    }
    if (!running.empty() && !o.Stop) {
      return Fail(Errorf(
          "some nodes may still be running: {}\nTo stop the nodes before deleting, use the argument --stop.",
          fmt::join(running, ", ")));
    }
    // toRemove stays empty here, since a run over the whole cluster detaches nothing.
    p.toDelete = NodesByHost(env, nodes);
    return p;
  }
  const std::string& id = o.DravinID.ID();
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());
  p.toDelete = {{*host, {id}}};
  auto matching = env.Snapshot->FilterByDravinIDPrefix(nodes, id);
  if (!matching) return Fail(matching.error());
  // Only the nodes that this run deletes: a prefix may match nodes on other
  // hosts too (--ctl-host skips the unique lookup), and those must stay in
  // the cluster.
  for (const auto& n : *matching) {
    if (n.Host->ID() == (*host)->ID()) p.toRemove.push_back(n);
  }
  return p;
}

// What is left to detach once the master aggregator's own fate is known.
void trimRemovals(config::Env& env, const DeleteNodeOptions& o, const std::vector<cluster::Node>& listed,
                  std::vector<cluster::Node>& toRemove) {
  // With --all no cluster remains for the nodes to be detached from.
  if (o.SkipRemove || o.All) {
    toRemove.clear();
  } else if (hasMA(toRemove)) {
    // Warns only when other nodes stay behind without their master. If the master is the sole
    // pick, or the picks are the whole cluster, nothing needs detaching. For example, with 4 nodes
    // listed, picking just the master warns and clears the list, while picking the master and one
    // leaf warns and keeps the list, so the leaf is still detached.
    if (toRemove.size() < listed.size()) masterWarning(env);
    if (toRemove.size() == 1 || toRemove.size() == listed.size()) toRemove.clear();
  } else if (!hasMA(listed)) {
    toRemove.clear();  // no master to detach from
  }
}

Status runDeleteNode(config::Env& env, const DeleteNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return listed;
  auto plan = choose(ctx, env, o, nodes);
  if (!plan) return Fail(plan.error());
  trimRemovals(env, o, nodes, plan->toRemove);
  // With --dravin-id there is always one host entry, so this concerns --all on a cluster without
  // nodes. It counts as success, and only human output gets a message.
  if (plan->toDelete.empty()) {
    if (IsHuman(env)) return env.Io->Output(outputv1::Text("There are no nodes to delete"));
    return Ok();
  }
  if (Status st = env.Io->CommitChanges(deleteNodeCommitMessage(plan->toDelete, plan->toRemove, o)); !st) return st;
  // A failure here returns before any node is deleted. Running again with --skip-remove gets past
  // this step because trimRemovals then clears the list.
  if (!plan->toRemove.empty()) {
    if (Status st = removeNodeFromMaster(ctx, env, plan->toRemove); !st) {
      return Fail(Wrapf(st.error(),
                        "Unable to remove {} from the cluster. If you want to proceed without removing re-run the "
                        "command with --skip-remove flag.",
                        nodeOrNodes(plan->toRemove.size())));
    }
  }
  for (const auto& [host, ids] : plan->toDelete) {
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlUser);
    if (!client) return Fail(client.error());
    // All IDs of one host go in a single call, and the snapshot drops them only once it succeeds.
    // A failure returns at once: hosts already handled stay deleted, and later ones are not
    // touched.
    if (Status st = client->DeleteNode(ctx, {.DravinIDs = ids, .Stop = o.Stop}); !st) return st;
    for (const auto& id : ids) env.Snapshot->DeleteNode(id);
  }
  (void)env.Io->Succeed("Successfully deleted the nodes");
  return env.Io->Output(outputv1::Success());
}

}  // namespace

// Exactly one of --dravin-id and --all gets through, which lets choose branch on All alone.
// --ctl-host names the host of a single node, so it is refused together with --all.
Status CheckDeleteNodeFlags(const DeleteNodeOptions& o) {
  if (o.DravinID.IsSet() && o.All) {
    return Fail(Error("delete-node: argument --dravin-id may not be used with argument --all"));
  }
  if (!o.DravinID.IsSet() && !o.All) return Fail(Error("delete-node: one of --dravin-id or --all is required"));
  if (!o.CtlHost.empty() && o.All) {
    return Fail(Error("delete-node: argument --ctl-host may not be used with argument --all"));
  }
  return Ok();
}

bool hasMA(const std::vector<cluster::Node>& nodes) {
  return std::ranges::any_of(nodes, [](const cluster::Node& n) { return n.Role == Role::Master; });
}

std::vector<std::string> getRemoveNodeTree(const std::vector<cluster::Node>& nodes) {
  std::vector<std::string> lines;
  // One pass per role puts the leaves first whatever the list order. The master matches neither
  // pass and gets no line, so a list of aggregator, leaf, master yields one remove-leaf line and
  // then one remove-aggregator line.
  for (Role role : {Role::Leaf, Role::Aggregator}) {
    const char* sub = role == Role::Leaf ? "remove-leaf" : "remove-aggregator";
    for (const auto& n : nodes) {
      if (n.Role != role) continue;
      lines.push_back(fmt::format("Run dravinctl {} --host {} --port {}", sub, n.Host->Hostname(), n.Port));
    }
  }
  return lines;
}

std::string deleteNodeCommitMessage(const UpdateTargets& toDelete, const std::vector<cluster::Node>& toRemove,
                                    const DeleteNodeOptions& o) {
  // Host lines at the first level, their node IDs beneath.
  std::vector<Item> hosts;
  for (const auto& [host, ids] : toDelete) {
    hosts.emplace_back(fmt::format("On host {}:", host->Hostname()));
    hosts.emplace_back(ids);
  }
  std::string deletion = util::DryRunMessage(o.Stop ? "Rigkit is about to stop and then delete the following nodes:"
                                                    : "Rigkit is about to delete the following nodes:",
                                             util::outline::Tree(std::move(hosts)));
  std::vector<std::string> removals = getRemoveNodeTree(toRemove);
  // Tests the rendered lines and not toRemove, because a list without leaves or child aggregators
  // has no lines and would leave the heading with nothing under it.
  if (removals.empty()) return deletion;
  return Outline("Rigkit is about to perform the following actions:", Item(removals)).Render() + "\n" + deletion;
}

// One connection to the master aggregator's host serves all the nodes. The first failure stops the
// loop, and nodes detached before it stay detached.
Status removeNodeFromMaster(const Context& ctx, config::Env& env, const std::vector<cluster::Node>& nodes) {
  auto master = env.Snapshot->LookupHostByMaster(ctx);
  if (!master) return Fail(Wrap(master.error(), "Unable to delete nodes from Master"));
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *master, Privilege::DravinctlGroup);
  if (!client) {
    return Fail(Wrapf(client.error(), "failed to connect to host {}\n unable to delete nodes from Master",
                      (*master)->Hostname()));
  }
  for (const auto& n : nodes) {
    const std::string& hostname = n.Host->Hostname();
    if (n.Role == Role::Leaf) {
      if (Status st = client->RemoveLeaf(ctx, {.Host = hostname, .Port = n.Port}); !st) {
        // The operator's message names the node; the cause goes to the log.
        env.Io->Logf("remove-leaf of {}: {}", n.DravinID, st.error().What());
        return Fail(Errorf("Failed to remove Leaf {} from master", n.DravinID));
      }
    } else if (n.Role == Role::Aggregator) {
      if (Status st = client->RemoveAggregator(ctx, {.Host = hostname, .Port = n.Port}); !st) {
        env.Io->Logf("remove-aggregator of {}: {}", n.DravinID, st.error().What());
        return Fail(Errorf("Failed to remove Aggregator {} from master", n.DravinID));
      }
    }
  }
  (void)env.Io->Succeed(fmt::format("Successfully removed the {}", nodeOrNodes(nodes.size())));
  return Ok();
}

std::unique_ptr<rigkit::cmd::Command> DeleteNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("delete-node", "Delete a Dravin node on a specific host");
  auto o = std::make_shared<DeleteNodeOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the Dravin ID of the node");
  cmd->App().add_flag("-a,--all", o->All, "delete all nodes in the cluster");
  cmd->App().add_flag("--stop", o->Stop, "stop each node before deletion");
  cmd->App().add_flag("--skip-remove", o->SkipRemove, "skip removing the leaves and aggregators");
  cmd->PreRun = [o]() { return CheckDeleteNodeFlags(*o); };
  cmd->Run = [env, o]() { return runDeleteNode(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
