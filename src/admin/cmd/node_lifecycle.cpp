/*
 * Builds start-node, stop-node and restart-node, which act on one node, on one role (start and
 * stop only) or on the whole cluster. PreRun checks that the scope flags fit together; the runner
 * then turns the scope into a RoleMap, from role to host to node IDs, for StartCluster and
 * StopCluster. A single stop calls the client directly, and an online restart runs the upgrade
 * steps instead. Each path passes a plan to CommitChanges before it starts or stops a node. In
 * whole-cluster runs an interrupt is checked for before missing hosts or errors are judged.
 */
#include "admin/cmd/node_lifecycle.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "deploy/lowlevel/commands.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/cluster_ops.h"
#include "rigkit/cluster/semantic_version.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/cluster_checks/check_cluster_view.h"
#include "rigkit/outputv1/records.h"
#include "upgrade_steps/plan.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

using dravin::process_state::ProcessState;
using dravin::role::Role;

constexpr const char* kClusterHeading = "Rigkit is about to perform the following actions:";
constexpr const char* kForceHint = "If you would like to ignore the error, re-run this command with the --force flag";

// Parsed once, on first use. The result is dereferenced without a test, so the literal has to stay
// a version that Parse accepts.
const cluster::SemanticVersion& minVersionForRetartLeafMessage() {
  static const cluster::SemanticVersion v = *cluster::SemanticVersion::Parse("7.0.0");
  return v;
}

std::string hostHeading(const std::string& hostname) {
  return fmt::format("Rigkit is about to perform the following actions on host {}:", hostname);
}

// Takes the actions by value and moves them on, so callers can pass a brace list of strings, each
// of which becomes an Item.
std::string plan(const std::string& heading, std::vector<util::outline::Item> actions) {
  return util::DryRunMessage(heading, util::outline::Tree(std::move(actions)));
}

// Meant for plan lines about many nodes, where no single command is quoted: 'Start all nodes in
// the cluster' becomes 'Start all nodes in the cluster (with --disable-auto-restart)'.
std::string withAutoRestartNote(std::string text, bool disableAutoRestart) {
  return disableAutoRestart ? text + " (with --disable-auto-restart)" : text;
}

// Text for the plan; the start itself goes through startCluster. ID 0123ABCDEF with the switch on
// gives "Run 'dravinctl start-node --dravin-id 0123ABCDEF --disable-auto-restart'".
std::string startNodeCall(const std::string& id, bool disableAutoRestart) {
  std::string call = "dravinctl start-node --dravin-id " + id;
  if (disableAutoRestart) call += " --disable-auto-restart";
  return fmt::format("Run '{}'", call);
}

std::string stopNodeCall(const std::string& id) { return fmt::format("Run 'dravinctl stop-node --dravin-id {}'", id); }

// A line the operator reads in text format only.
void note(config::Env& env, const std::string& line) {
  if (IsHuman(env)) (void)env.Io->Writef("{}\n", line);
}

// verb completes the sentence, so callers pass start, stop or restart. They return this error only
// without --force, which is why the text can offer that flag.
Error unavailableHosts(const char* verb, const system::HostList& hosts) {
  return Errorf(
      "Failed to {} all nodes because the following hosts are unavailable:\n{}\nIf you would like to ignore "
      "unavailable hosts, re-run this command with the --force flag",
      verb, HostListString(hosts));
}

// The cluster-view check of a whole-cluster stop or restart: a dravinctl too
// old to answer is said and passed over; anything else ends the command.
Status checkClusterView(const Context& ctx, config::Env& env) {
  Status st = cluster_checks::CheckMAClusterView(ctx, env);
  if (st) return st;
  if (Is(st.error(), dravinctl::client::ErrDravinctlAPIVersionNotSupported)) {
    note(env,
         "Failed to check that all nodes in the cluster are visible because the target version of dravinctl does "
         "not support this feature");
    return Ok();
  }
  // The hint holds because the callers leave out this whole check under --force.
  return Fail(Errorf("{}\n{}", st.error().What(), kForceHint));
}

Status connectHost(const Context& ctx, config::Env& env, const system::HostPtr& host, Privilege level) {
  if (Status st = env.ConnectionManager->Connect(ctx, host); !st) return st;
  // The callback below captures a copy of this shared pointer, so Io stays alive for as long as
  // the connection manager keeps the callback.
  std::shared_ptr<io::Manager> io = env.Io;
  return env.ConnectionManager->SetPrivilege(ctx, host, level,
                                             [io](std::string_view text) { return io->PromptPassword(text); });
}

// The host a single-node command works on: --ctl-host, else the node's.
Result<system::HostPtr> nodeHost(const Context& ctx, config::Env& env, const std::string& ctlHost,
                                 const std::string& id) {
  if (!ctlHost.empty()) return env.Snapshot->LookupHost(ctlHost);
  return env.Snapshot->LookupHostByNode(ctx, id);
}

// A role without an entry gives an empty map, not an error, so the cluster call that follows gets
// no nodes to work on.
cluster::RoleMap onlyRole(const cluster::RoleMap& full, Role role) {
  cluster::RoleMap out;
  if (auto it = full.find(role); it != full.end()) out[role] = it->second;
  return out;
}

// Gathers the settings from env that every start here shares, so a caller gives just the role map
// and the auto-restart switch.
Status startCluster(const Context& ctx, config::Env& env, const cluster::RoleMap& roles, bool disableAutoRestart) {
  return cluster::StartCluster(ctx, env.Io, *env.ConnectionManager, roles, env.Parallelism, disableAutoRestart,
                               env.Version, false);
}

Status stopCluster(const Context& ctx, config::Env& env, const cluster::RoleMap& roles) {
  return cluster::StopCluster(ctx, env.Io, *env.ConnectionManager, roles, env.Parallelism);
}

// --dravin-id, --all and --role (the last absent from restart-node), with
// the --ctl-host rules that every command shares.
template <class Options>
void addScopeFlags(rigkit::cmd::Command& cmd, Options& o, const char* allHelp) {
  // stop-node binds these same flags by hand, so a change to them here has to be made there as
  // well.
  AddCtlHostFlag(cmd, o.CtlHost);
  AddValueFlag(cmd, "--dravin-id", o.DravinID, "the Dravin ID of the node");
  cmd.App().add_flag("-a,--all", o.All, allHelp);
}

void addRoleFlag(rigkit::cmd::Command& cmd, util::PflagEnum& role) {
  // Not given is no role at all; the help shows no default.
  AddValueFlag(cmd, "-r,--role", role, "Filter the nodes using this role")->default_str("");
}

template <class Options>
Status checkStartStopFlags(const char* name, const Options& o) {
  // Unspecified is how Role says that --role was not given. The first three tests leave at most
  // one of ID, --all and --role, and the last three allow --ctl-host only next to an ID. No scope
  // at all passes, because the runners then prompt for one.
  const bool id = o.DravinID.IsSet(), role = o.Role != Role::Unspecified, ctl = !o.CtlHost.empty();
  if (id && o.All) return Fail(Errorf("{}: argument --dravin-id may not be used with argument --all", name));
  if (id && role) return Fail(Errorf("{}: argument --dravin-id may not be used with argument --role", name));
  if (o.All && role) return Fail(Errorf("{}: argument --all may not be used with argument --role", name));
  if (ctl && o.All) {
    return Fail(Errorf("{}: argument --ctl-host may not be used with argument --all (use --dravin-id instead)", name));
  }
  if (ctl && role) {
    return Fail(Errorf("{}: argument --ctl-host may not be used with argument --role (use --dravin-id instead)", name));
  }
  // Neither --all nor --role can be set by now, so this catches --ctl-host standing alone.
  if (ctl && !id) return Fail(Errorf("{}: argument --ctl-host must be used with argument --dravin-id", name));
  return Ok();
}

Status runStartNode(config::Env& env, StartNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // The prompt writes its answer into DravinID or All by reference, which is why o is not const
  // and why the branches below come after it.
  if (!o.DravinID.IsSet() && !o.All && o.Role == Role::Unspecified) {
    if (Status st = FillMultinodeInteractively(ctx, env, o.DravinID, o.All); !st) return st;
  }
  if (o.All) {
    // The plan of a start does not depend on the state of the nodes, so it is shown before any
    // host is connected and a refusal costs nothing.
    std::string text = plan(kClusterHeading, {withAutoRestartNote("Start all nodes in the cluster", o.DisableAutoRestart)});
    if (Status st = env.Io->CommitChanges(text); !st) return st;
    HostSplit split = ConnectAllHosts(ctx, env, Privilege::DravinctlUser);
    if (Status st = AbortIfEnded(ctx); !st) return st;
    // Without --force one unavailable host ends the run. With it, only split.Available goes on: of
    // three hosts with one down, the nodes of the other two are started.
    if (!split.Unavailable.empty() && !o.Force) return Fail(unavailableHosts("start", split.Unavailable));
    auto roles = env.Snapshot->GetRoleMapOnHosts(ctx, split.Available);
    // A role listing the interrupt cut short ends as the interrupt, not as
    // the failure of the host it was asking.
    if (Status st = AbortIfEnded(ctx); !st) return st;
    if (!roles) return Fail(roles.error());
    if (Status st = startCluster(ctx, env, *roles, o.DisableAutoRestart); !st) return st;
  } else if (o.Role != Role::Unspecified) {
    std::string text = plan(kClusterHeading, {withAutoRestartNote(
                                                  fmt::format("Start all {} nodes in the cluster", o.Role.String()),
                                                  o.DisableAutoRestart)});
    if (Status st = env.Io->CommitChanges(text); !st) return st;
    // Unlike the --all branch, there is no split into available and unavailable hosts here: an
    // error from this call ends the command.
    if (Status st = ConnectAndRaiseEveryHost(ctx, env, Privilege::DravinctlUser); !st) return st;
    auto roles = env.Snapshot->GetRoleMap(ctx);
    if (!roles) return Fail(roles.error());
    if (Status st = startCluster(ctx, env, onlyRole(*roles, o.Role), o.DisableAutoRestart); !st) return st;
  } else {
    const std::string& id = o.DravinID.ID();
    // Looked up before the plan because the heading names the host.
    auto host = nodeHost(ctx, env, o.CtlHost, id);
    if (!host) return Fail(host.error());
    std::string text = plan(hostHeading((*host)->Hostname()), {startNodeCall(id, o.DisableAutoRestart)});
    if (Status st = env.Io->CommitChanges(text); !st) return st;
    if (Status st = connectHost(ctx, env, *host, Privilege::DravinctlUser); !st) return st;
    // Filed under Unknown: the progress lines carry no role word.
    cluster::RoleMap roles{{Role::Unknown, {{*host, {id}}}}};
    if (Status st = startCluster(ctx, env, roles, o.DisableAutoRestart); !st) return st;
  }
  return OutputSuccess(env);
}

// Also true if no node matches the role, so the callers report an empty set as already stopped.
// With role Leaf a running aggregator is passed over, while one leaf in any state but Stopped
// gives false.
bool allStopped(const std::vector<cluster::Node>& nodes, Role role) {
  for (const auto& n : nodes) {
    if (role != Role::Unspecified && n.Role != role) continue;
    if (n.ProcessState != ProcessState::Stopped) return false;
  }
  return true;
}

// In each scope the nodes are listed before the plan, unlike in runStartNode, so that a run with
// nothing left to stop ends in success without a CommitChanges step.
Status runStopNode(config::Env& env, StopNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  if (!o.DravinID.IsSet() && !o.All && o.Role == Role::Unspecified) {
    if (Status st = FillMultinodeInteractively(ctx, env, o.DravinID, o.All); !st) return st;
  }
  if (o.All) {
    HostSplit split = ConnectAllHosts(ctx, env, Privilege::DravinctlUser);
    // Hosts the interrupt cut short are not the unavailable hosts --force
    // passes over.
    if (Status st = AbortIfEnded(ctx); !st) return st;
    if (!split.Unavailable.empty() && !o.Force) return Fail(unavailableHosts("stop", split.Unavailable));
    // This map, limited to the hosts that were reached, decides which nodes are stopped. The
    // listing below only decides whether there is anything to stop.
    auto roles = env.Snapshot->GetRoleMapOnHosts(ctx, split.Available);
    if (Status st = AbortIfEnded(ctx); !st) return st;
    if (!roles) return Fail(roles.error());
    auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
    // Nor is a listing cut short the failed listing --force lets go on: the
    // nodes it missed would count as stopped.
    if (Status st = AbortIfEnded(ctx); !st) return st;
    if (!listed && !o.Force) {
      (void)env.Io->Fail("Failed to list nodes on all hosts");
      return Fail(Errorf("{}\n{}", listed.error().What(), kForceHint));
    }
    // Checked before the cluster view: with the master aggregator stopped
    // (or no node at all) the master cannot be asked, and a cluster that is
    // already down would otherwise never reach this answer.
    if (allStopped(nodes, Role::Unspecified)) {
      (void)env.Io->Succeed("All nodes are already stopped");
      return OutputSuccess(env);
    }
    // The error of checkClusterView tells the operator to use --force, so the flag has to skip the
    // check here.
    if (!o.Force) {
      if (Status st = checkClusterView(ctx, env); !st) return st;
    }
    if (Status st = env.Io->CommitChanges(plan(kClusterHeading, {"Stop all nodes in the cluster"})); !st) return st;
    if (Status st = stopCluster(ctx, env, *roles); !st) return st;
  } else if (o.Role != Role::Unspecified) {
    // Connecting comes first, as both the role map and the listing are then asked of the hosts.
    if (Status st = ConnectAndRaiseEveryHost(ctx, env, Privilege::DravinctlUser); !st) return st;
    auto roles = env.Snapshot->GetRoleMap(ctx);
    if (!roles) return Fail(roles.error());
    auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
    if (!listed) {
      (void)env.Io->Fail("Failed to list nodes on all hosts");
      return listed;
    }
    const std::string role = o.Role.String();
    if (allStopped(nodes, o.Role)) {
      (void)env.Io->Succeed(fmt::format("All {} nodes are already stopped", role));
      return OutputSuccess(env);
    }
    std::string text = plan(kClusterHeading, {fmt::format("Stop all {} nodes in the cluster", role)});
    if (Status st = env.Io->CommitChanges(text); !st) return st;
    // The stopped test above and this map both keep to o.Role, so nodes of other roles are neither
    // tested nor stopped.
    if (Status st = stopCluster(ctx, env, onlyRole(*roles, o.Role)); !st) return st;
  } else {
    const std::string& id = o.DravinID.ID();
    auto host = nodeHost(ctx, env, o.CtlHost, id);
    if (!host) return Fail(host.error());
    const std::string& hostname = (*host)->Hostname();
    // Only this one host is asked, so a single stop does not depend on the other hosts being able
    // to list their nodes.
    auto nodes = env.Snapshot->ListNodesOnHost(ctx, *host);
    if (!nodes) {
      (void)env.Io->Fail(fmt::format("Failed to list nodes on {}", hostname));
      return Fail(nodes.error());
    }
    // Only the exact ID: a prefix goes on to dravinctl, which reads it.
    for (const auto& n : *nodes) {
      if (n.DravinID == id && n.ProcessState == ProcessState::Stopped) {
        (void)env.Io->Succeed(fmt::format("Node {} is already stopped", n.DravinID));
        return OutputSuccess(env);
      }
    }
    if (Status st = env.Io->CommitChanges(plan(hostHeading(hostname), {stopNodeCall(id)})); !st) return st;
    // Goes straight to the client and not through stopCluster. The ID is passed on as typed, so a
    // prefix that matched nothing in the loop above still reaches dravinctl.
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlUser);
    if (!client) return Fail(client.error());
    (void)env.Io->Spin(fmt::format("Stopping node on {}", hostname));
    if (Status st = client->StopNode(ctx, {.DravinIDs = {id}}); !st) {
      (void)env.Io->Fail(fmt::format("Failed to stop node on {}", hostname));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Stopped node on {}", hostname));
  }
  return OutputSuccess(env);
}

// The rolling restart: the upgrade plan without a package.
Status runOnlineRestart(const Context& ctx, config::Env& env, const RestartNodeOptions& o) {
  // Just two of the upgrade options are set, and the rest keep their defaults.
  upgrade_steps::UpgradeOptions options;
  options.Online = true;
  options.DisableAutoRestart = o.DisableAutoRestart;
  // This local hides the plan function above. The text to commit comes from the same steps object
  // that is run afterwards, so both have one source.
  auto plan = upgrade_steps::GetSteps(ctx, env, options, std::make_shared<deploy::lowlevel::Commands>(), false,
                                      std::nullopt);
  if (!plan) return Fail(plan.error());
  if (Status st = env.Io->CommitChanges((*plan)->DryRunMessage()); !st) return st;
  if (Status st = (*plan)->Run(ctx, env); !st) return st;
  return OutputSuccess(env);
}

Status runRestartNode(config::Env& env, RestartNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // Has to be tested before All: CheckRestartNodeFlags allows --online only together with --all,
  // so the plain whole-cluster restart would otherwise take it.
  if (o.Online) return runOnlineRestart(ctx, env, o);
  if (!o.DravinID.IsSet() && !o.All && o.CtlHost.empty()) {
    if (Status st = FillMultinodeInteractively(ctx, env, o.DravinID, o.All); !st) return st;
  }
  if (o.All) {
    // The hostname is empty because the message for --all names no host.
    if (Status st = env.Io->CommitChanges(restartNodeCommitMessage("", o)); !st) return st;
    HostSplit split = ConnectAllHosts(ctx, env, Privilege::DravinctlUser);
    if (Status st = AbortIfEnded(ctx); !st) return st;
    // --force skips both tests at once, the one for unavailable hosts and the cluster view.
    if (!o.Force) {
      if (!split.Unavailable.empty()) return Fail(unavailableHosts("restart", split.Unavailable));
      if (Status st = checkClusterView(ctx, env); !st) return st;
    }
    // One map, read before anything is stopped, serves both calls, so the start works on the same
    // nodes as the stop. A failed stop returns before the start is tried.
    auto roles = env.Snapshot->GetRoleMapOnHosts(ctx, split.Available);
    if (Status st = AbortIfEnded(ctx); !st) return st;
    if (!roles) return Fail(roles.error());
    if (Status st = stopCluster(ctx, env, *roles); !st) return st;
    if (Status st = startCluster(ctx, env, *roles, o.DisableAutoRestart); !st) return st;
    return OutputSuccess(env);
  }
  const std::string& id = o.DravinID.ID();
  auto host = nodeHost(ctx, env, o.CtlHost, id);
  if (!host) return Fail(host.error());
  auto node = env.Snapshot->LookupNodeByDravinID(ctx, id);
  if (!node) return Fail(node.error());
  auto warn = needLeafWarning(ctx, env, *node);
  if (!warn) return Fail(warn.error());
  // The note does not hold up the command; whether the restart goes on is settled by CommitChanges
  // below.
  if (*warn) {
    note(env,
         "You are about to restart a Leaf node when the Master Aggregator is not online.\n"
         "This will cause the partitions on that leaf to be offline until the Master Aggregator is online\n");
  }
  // Connected here, not only raised: the node lookup may have found the
  // node through another host's cache hint and left this one unconnected.
  if (Status st = connectHost(ctx, env, *host, Privilege::DravinctlUser); !st) return st;
  if (Status st = env.Io->CommitChanges(restartNodeCommitMessage((*host)->Hostname(), o)); !st) return st;
  // Uses the ID and role of the record that was found instead of the typed text, where a single
  // start files its node under Unknown.
  cluster::RoleMap roles{{node->Role, {{*host, {node->DravinID}}}}};
  if (Status st = stopCluster(ctx, env, roles); !st) return st;
  if (Status st = startCluster(ctx, env, roles, o.DisableAutoRestart); !st) return st;
  return OutputSuccess(env);
}

}  // namespace

// The name passed on serves only as the prefix of the error texts.
Status CheckStartNodeFlags(const StartNodeOptions& o) { return checkStartStopFlags("start-node", o); }
Status CheckStopNodeFlags(const StopNodeOptions& o) { return checkStartStopFlags("stop-node", o); }

Status CheckRestartNodeFlags(const RestartNodeOptions& o) {
  const bool id = o.DravinID.IsSet(), ctl = !o.CtlHost.empty();
  // Nothing given at all is allowed, because runRestartNode then prompts. --ctl-host or --online
  // alone is not, and the next test asks for an ID or --all.
  if (!id && !o.All && !o.Online && !ctl) return Ok();
  if (!id && !o.All) return Fail(Error("restart-node: one of --dravin-id or --all is required"));
  if (id && o.All) return Fail(Error("restart-node: argument --dravin-id may not be used with argument --all"));
  // Reached by --online next to an ID; --online alone was already turned away above.
  if (o.Online && !o.All) return Fail(Error("restart-node: argument --online must used with argument --all"));
  if (ctl && o.All) {
    return Fail(Error("restart-node: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"));
  }
  return Ok();
}

// For a single node the plan lists the stop and then the start, the order in which runRestartNode
// does them, and the auto-restart switch appears on the start alone. With --all the hostname is
// not read.
std::string restartNodeCommitMessage(const std::string& hostname, const RestartNodeOptions& o) {
  if (o.All) {
    return plan(kClusterHeading, {withAutoRestartNote("Restart all nodes in the cluster", o.DisableAutoRestart)});
  }
  const std::string& id = o.DravinID.ID();
  return plan(hostHeading(hostname), {stopNodeCall(id), startNodeCall(id, o.DisableAutoRestart)});
}

// Any role but Leaf is answered at once, without contacting the master's host. For a leaf the
// version reported by the client there decides: 7.0.0 and above give true, 6.9.9 gives false. A
// failure on the way is returned as an error, not as false.
Result<bool> needLeafWarning(const Context& ctx, config::Env& env, const cluster::Node& node) {
  if (node.Role != Role::Leaf) return false;
  auto master = env.Snapshot->LookupNodeByMaster(ctx);
  if (!master) return Fail(master.error());
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, master->Host, Privilege::None);
  if (!client) return Fail(client.error());
  auto version = client->Version(ctx);
  if (!version) return Fail(version.error());
  auto parsed = cluster::SemanticVersion::Parse(version->Version);
  if (!parsed) return Fail(parsed.error());
  return *parsed >= minVersionForRetartLeafMessage();
}

// The options object is filled by parsing, checked by PreRun and then possibly completed by the
// prompt in Run, so all three must share one instance.
std::unique_ptr<rigkit::cmd::Command> StartNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("start-node", "Start one or all Dravin nodes on a host");
  auto o = std::make_shared<StartNodeOptions>();
  addScopeFlags(*cmd, *o, "start all nodes in the cluster");
  addRoleFlag(*cmd, o->RoleFlag);
  cmd->App().add_flag("--disable-auto-restart", o->DisableAutoRestart, "disable automatic restarting of dravind on error");
  cmd->App().add_flag("--force", o->Force, "skip restarting nodes on unavailable hosts");
  cmd->PreRun = [o]() { return CheckStartNodeFlags(*o); };
  cmd->Run = [env, o]() { return runStartNode(*env, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> StopNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("stop-node", "Stop one or all Dravin nodes on a host");
  auto o = std::make_shared<StopNodeOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the Dravin ID of the node");
  addRoleFlag(*cmd, o->RoleFlag);
  cmd->App().add_flag("-a,--all", o->All, "stop all nodes in the cluster");
  cmd->App().add_flag("--force", o->Force,
                      "skip stopping nodes on unavailable hosts and ignore nodes which do not appear in `dravin-admin "
                      "list-nodes`");
  // Runs before runStopNode, which tests All, then Role, then the ID, and counts on at most one of
  // them being given.
  cmd->PreRun = [o]() { return CheckStopNodeFlags(*o); };
  cmd->Run = [env, o]() { return runStopNode(*env, *o); };
  return cmd;
}

// No --role is offered here, so the scope is one ID or the whole cluster, and --online only
// changes how the whole cluster is restarted.
std::unique_ptr<rigkit::cmd::Command> RestartNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("restart-node", "Restart one or all Dravin nodes on a host");
  auto o = std::make_shared<RestartNodeOptions>();
  addScopeFlags(*cmd, *o, "restart all nodes on the host");
  cmd->App().add_flag("--disable-auto-restart", o->DisableAutoRestart, "disable automatic restarting of dravind on error");
  cmd->App().add_flag("--online", o->Online,
                      "do a rolling restart of the cluster. The workload can still run while the restart is "
                      "performed.");
  cmd->App().add_flag("--force", o->Force,
                      "skip restarting nodes on unavailable hosts and ignore nodes which do not appear in `dravin-admin "
                      "list-nodes`");
  cmd->PreRun = [o]() { return CheckRestartNodeFlags(*o); };
  cmd->Run = [env, o]() { return runRestartNode(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
