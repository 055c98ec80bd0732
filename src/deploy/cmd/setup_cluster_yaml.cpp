/*
 * Brings the hosts to the state that a cluster file asks for. setupClusterYAML reads what exists,
 * checks the request against it, has a plan made and confirmed, and hands it to ExecuteActionPlan,
 * whose steps run in sequence and pass on the first error. The steps share the environment:
 * env.State gives the registered hosts, env.ConnectionManager their connections and privileges,
 * and env.Snapshot the nodes. Order matters, because later steps find the master and the roles
 * through the snapshot, which host registration reloads and node registration and creation add to.
 * PostProcessing prints the result from the registry and the snapshot.
 */
#include "deploy/cmd/setup_cluster_yaml.h"

#include <mutex>

#include <fmt/core.h>

#include "deploy/cmd/action_plan_text.h"
#include "deploy/cmd/existing_cluster.h"
#include "deploy/cmd/precheck_cluster.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/cluster_ops.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connect_many.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/optimize/optimize.h"
#include "rigkit/outputv1/host_records.h"
#include "rigkit/outputv1/node_records.h"
#include "rigkit/package_utils/install.h"
#include "rigkit/system/registration.h"

namespace rigkit::deploy::cmd {

namespace {

namespace client = dravinctl::client;
using config::connection_manager::Privilege;

// Absent metadata or a missing type counts as not tar, so a plan without a package ends on the
// Root side of installPrivilege. The null checks must stay ahead of EQ, which is called through
// the Type pointer.
bool isTar(const std::optional<system::pkg::Metadata>& meta) {
  return meta && meta->Type && meta->Type->EQ(*system::pkg::Tar());
}

// What a tar install needs (nothing) or any other package format (root).
Privilege installPrivilege(const std::optional<system::pkg::Metadata>& meta) {
  return isTar(meta) ? Privilege::None : Privilege::Root;
}

// Connecting comes first because the privilege is set on the host's connection. The prompt
// callback captures the shared I/O manager by value, so it stays alive for as long as the callback
// does.
Status connectAndRaise(const Context& ctx, config::Env& env, const system::HostPtr& host, Privilege level) {
  if (auto st = env.ConnectionManager->Connect(ctx, host); !st) return st;
  std::shared_ptr<io::Manager> io = env.Io;
  return env.ConnectionManager->SetPrivilege(ctx, host, level,
                                             [io](std::string_view text) { return io->PromptPassword(text); });
}

// The text in failed is a format string that takes host and port in that order: "Failed to add
// leaf {}:{}" with node1 and 3306 gives "Failed to add leaf node1:3306". addMembers sees it only
// at run time, so a wrong number of placeholders is not caught by the compiler.
struct AddTexts {
  const char* none;
  const char* progress;
  const char* failed;
  const char* done;
};

// Adds the members one after the other through the master's host; the
// first failure ends it.
template <class Args, class Add>
Status addMembers(const Context& ctx, config::Env& env, const std::vector<Args>& members, const AddTexts& texts,
                  Add add) {
  auto& io = *env.Io;
  // Returning here, before the master is looked up, lets an empty list succeed even when no master
  // can be found.
  if (members.empty()) return io.Succeed(texts.none);
  auto master = env.Snapshot->LookupHostByMaster(ctx);
  if (!master) return Fail(Wrap(master.error(), "unable to assign role to the nodes. Please check if an MA is defined"));
  auto ctl = host_connector::ConnectPrivilegeClient(ctx, env, *master, Privilege::DravinctlGroup);
  if (!ctl) return Fail(ctl.error());
  (void)io.Spin(texts.progress);
  // Members added before a failure stay added: with three leaves and an error on the second, the
  // first is in the cluster and the third is never tried.
  for (const auto& m : members) {
    if (auto st = add(*ctl, m); !st) {
      (void)io.Fail(fmt::format(fmt::runtime(texts.failed), m.Host, m.Port));
      return st;
    }
  }
  return io.Succeed(texts.done);
}

}  // namespace

// Registers the hosts one by one, then connects to every host in the registry, old and new, and
// reloads the snapshot over that full list. With nothing to register it returns early and leaves
// both the connections and env.Snapshot as they were.
Status registerHosts(config::Env& env, const HostRegistrar& registrar, const system::HostList& hosts,
                     const std::optional<system::pkg::Metadata>& meta) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  if (hosts.empty()) return io.Succeed("No hosts to register");
  (void)io.Spin("Registering hosts");
  for (const auto& host : hosts) {
    // The registry is read again for each host, so the check compares with the entries as they are
    // now and not with a copy taken before the loop.
    auto checked = system::CheckNewHost(ctx, io, env.Exec, env.Parallelism, host, env.State->Read());
    if (!checked) return Fail(checked.error());
    if (auto r = registrar.RegisterHost(env, *checked); !r) {
      (void)io.Fail(fmt::format("Failed to register host {}", host->Hostname()));
      return Fail(r.error());
    }
  }
  (void)io.Succeed("Registered hosts");
  const system::HostList all = env.State->Read();
  // The package format decides the privilege: a tar package needs none, while any other format, or
  // a plan without a package, raises each connection to root.
  for (const auto& host : all) {
    if (auto st = connectAndRaise(ctx, env, host, installPrivilege(meta)); !st) return st;
  }
  // The old snapshot was made for the earlier host list. Without this replacement, the later steps
  // would look for the master and the roles without the hosts just registered.
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io, env.ConnectionManager, all,
                                               env.Parallelism);
  return Ok();
}

// Raises every target host before the first install unit starts, so a host that can't be reached
// or raised ends the step with no package installed by it. The installs then run in parallel and
// PrintInstallReports gathers their reports.
Status installDravinServer(config::Env& env, const SetupCommands& lowlevel, const ActionPlan& plan) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  const auto& install = plan.Install;
  if (install.ServerHosts.empty() || !install.PkgMeta) return io.Succeed("All hosts satisfy Dravin server requirement");
  const system::pkg::Metadata& meta = *install.PkgMeta;
  for (const auto& host : install.ServerHosts) {
    if (auto st = connectAndRaise(ctx, env, host, installPrivilege(meta)); !st) return st;
  }
  const InstallCommands* pk = &lowlevel.Packages();
  auto installer = [pk](const Context& c, config::Env& en, const system::HostPtr& h, const system::pkg::TypePtr& t,
                        const std::string& p) { return pk->Install(c, en, h, t, p); };
  util::Channel<package_utils::InstallReport> reports;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(install.ServerHosts.size());
  for (const auto& host : install.ServerHosts) {
    // The null argument means that no record of hosts already holding the package is handed over;
    // the flag road passes such a record at the same place.
    units.push_back(package_utils::InstallHelper(env, host, meta, installer, reports, nullptr, install.PkgPath));
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  if (auto st = package_utils::PrintInstallReports(env, meta, reports, done,
                                                   static_cast<int>(install.ServerHosts.size()));
      !st) {
    (void)io.Fail(fmt::format("Failed to install Dravin {} on some host", meta.Version));
    return st;
  }
  return Ok();
}

// Reads the role map once and uses it for both the stop and the start, so the nodes started are
// the ones that were stopped. The hosts are all connected and raised beforehand, so a connection
// failure returns while the cluster is still running.
Status restartIfRequired(const Context& ctx, config::Env& env, bool restart) {
  if (!restart) return Ok();
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles) return Fail(roles.error());
  for (const auto& host : env.State->Read()) {
    if (auto st = connectAndRaise(ctx, env, host, Privilege::DravinctlUser); !st) return st;
  }
  if (auto st = cluster::StopCluster(ctx, env.Io, *env.ConnectionManager, *roles, env.Parallelism); !st) return st;
  return cluster::StartCluster(ctx, env.Io, *env.ConnectionManager, *roles, env.Parallelism, false, env.Version,
                               false);
}

Status registerNodes(const Context& ctx, config::Env& env, const HostArgsMap<client::RegisterNodeArgs>& nodes) {
  auto& io = *env.Io;
  if (nodes.empty()) return io.Succeed("No nodes to register");
  (void)io.Spin("Registering Nodes");
  // One client serves all the nodes of a host. Each returned ID goes into the snapshot at once, so
  // nodes registered before a later failure are still known there.
  for (const auto& [host, list] : nodes) {
    auto ctl = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlUser);
    if (!ctl) return Fail(ctl.error());
    for (const auto& args : list) {
      auto id = ctl->RegisterNode(ctx, args);
      if (!id) return Fail(id.error());
      env.Snapshot->AddNode(*id, host->Hostname());
    }
  }
  return io.Succeed("Successfully registered nodes");
}

// Handles two kinds of master: one to be created here, and one whose node exists and comes with
// ready bootstrap arguments. With neither set, there is nothing to bootstrap and the step succeeds
// silently.
Status performMasterActions(const Context& ctx, config::Env& env, const MasterNode& master) {
  auto& io = *env.Io;
  auto ctl = host_connector::ConnectPrivilegeClient(ctx, env, master.Host, Privilege::DravinctlUser);
  if (!ctl) return Fail(ctl.error());
  client::BootstrapAggregatorArgs bootstrap;
  if (master.CreateNode) {
    auto id = ctl->CreateNode(ctx, *master.CreateNode);
    if (!id) {
      (void)io.Fail("Failed to create master node");
      return Fail(id.error());
    }
    (void)io.Succeed("Created master node");
    env.Snapshot->AddNode(*id, master.Host->Hostname());
    // The ID exists only once CreateNode has returned, so the bootstrap arguments for a new node
    // are built here and can't come from the plan.
    bootstrap = {.Host = master.Host->Hostname(), .DravinID = *id};
  } else if (master.BootstrapArgs) {
    bootstrap = *master.BootstrapArgs;
  } else {
    return Ok();
  }
  (void)io.Spin("Bootstrapping master aggregator");
  if (auto st = ctl->BootstrapAggregator(ctx, bootstrap); !st) {
    (void)io.Fail("Failed to bootstrap master aggregator");
    return st;
  }
  return io.Succeed("Bootstrapped master aggregator");
}

Status parallelCreateAllNodes(const Context& ctx, config::Env& env, const HostArgsMap<client::CreateNodeArgs>& nodes) {
  (void)ctx;
  util::Channel<Error> errors;
  std::mutex snapshotLock;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(nodes.size());
  for (const auto& entry : nodes) {
    // The units hold references to env and the lock, which is sound because runCreateUnits returns
    // only after the executor has finished. The channel is captured by value, and every copy feeds
    // the queue that runCreateUnits reads.
    units.push_back([&env, &snapshotLock, errors, host = entry.Host, list = entry.Args](const Context& c) {
      auto ctl = host_connector::ConnectPrivilegeClient(c, env, host, Privilege::DravinctlUser);
      if (!ctl) {
        errors.Send(ctl.error());
        return;
      }
      // Held for every creation of this host: the snapshot is not safe for
      // several tasks, and creations run one host at a time by design.
      std::lock_guard lock(snapshotLock);
      // Creation uses the background context and not the unit's own, which keeps the unit's
      // context out of a creation already under way. An error skips the remaining nodes of this
      // host and, on return, releases the lock for the next one.
      for (const auto& args : list) {
        auto id = ctl->CreateNode(env.BackgroundCtx, args);
        if (!id) {
          errors.Send(id.error());
          return;
        }
        env.Snapshot->AddNode(*id, host->Hostname());
      }
    });
  }
  return runCreateUnits(env, std::move(units), errors);
}

// The master is created and bootstrapped before the other nodes. A plan with only a master passes
// through the parallel step with no units, which succeeds; the early message needs both parts to
// be empty.
Status deployNodesAcrossCluster(config::Env& env, const NodeActions& actions) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  if (actions.NodesToCreate.empty() && !actions.Master) return io.Succeed("No Nodes to Create");
  if (actions.Master) {
    if (auto st = performMasterActions(ctx, env, *actions.Master); !st) return st;
  }
  (void)io.Spin("Creating other nodes");
  if (auto st = parallelCreateAllNodes(ctx, env, actions.NodesToCreate); !st) {
    (void)io.Fail("Failed to create nodes");
    return st;
  }
  return io.Succeed("Created All Nodes");
}

// Needs a master that the snapshot can find, so it must come after the nodes are registered or
// created. Without arguments it succeeds and prints nothing.
Status enableHA(config::Env& env, const std::optional<client::EnableHighAvailabilityArgs>& args) {
  if (!args) return Ok();
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  (void)io.Spin("Enabling High Availability");
  auto master = env.Snapshot->LookupHostByMaster(ctx);
  if (!master) return Fail(master.error());
  auto ctl = host_connector::ConnectPrivilegeClient(ctx, env, *master, Privilege::DravinctlUser);
  if (!ctl) return Fail(Wrapf(ctl.error(), "failed to connect to host {}", (*master)->Hostname()));
  if (auto st = ctl->EnableHighAvailability(ctx, *args); !st) return st;
  return io.Succeed("High Availability Enabled");
}

Status addLeavesToCluster(const Context& ctx, config::Env& env, const std::vector<client::AddLeafArgs>& leaves) {
  return addMembers(ctx, env, leaves,
                    {"No Leaves to add", "Adding Leaves to cluster", "Failed to add leaf {}:{}",
                     "Added Leaves to the Cluster"},
                    [&ctx](const client::Client& ctl, const client::AddLeafArgs& a) { return ctl.AddLeaf(ctx, a); });
}

Status addAggregatorsToCluster(const Context& ctx, config::Env& env,
                               const std::vector<client::AddAggregatorArgs>& aggregators) {
  return addMembers(ctx, env, aggregators,
                    {"No Aggregators to add", "Adding Aggregators to cluster", "Failed to add aggregator {}:{}",
                     "Added Aggregators to cluster"},
                    [&ctx](const client::Client& ctl, const client::AddAggregatorArgs& a) {
                      return ctl.AddAggregator(ctx, a);
                    });
}

// Raises all registered hosts first, then computes the calls with dryOptimize and runs them.
// Failures up to that point are returned as errors; failures of single calls go to the report
// callback.
Status optimizeCluster(config::Env& env, const std::optional<client::OptimizeArgs>& args) {
  if (!args) return Ok();
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  const system::HostList hosts = env.State->Read();
  if (auto st = config::connection_manager::ConnectThenRaiseAll(ctx, *env.ConnectionManager, io, hosts,
                                                                Privilege::DravinctlUser, env.Parallelism);
      !st) {
    return st;
  }
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles) return Fail(roles.error());
  auto plan = optimize::dryOptimize(ctx, env, *roles, *args);
  if (!plan) return Fail(plan.error());
  if (plan->empty()) return io.Println("There is nothing to optimize");

  const bool json = io.GetFormat() == io::output::Format::JSON;
  auto report = [&](const std::string& call, const system::HostPtr& host, const Status& st) {
    if (st) {
      (void)io.Succeed(fmt::format("Ran '{}' on host {}", call, host->Hostname()));
      return;
    }
    std::string line = fmt::format("Failed to run '{}' on host {}: {}", call, host->Hostname(), st.error().What());
    (void)io.Fail(line);
    // The step stays best effort, but a JSON run would otherwise report a
    // failed tuning as plain success.
    if (json) (void)io.WriteErrorLine(line);
  };
  return optimize::ExecutePlan(ctx, env, *plan, hosts, report);
}

// Each step relies on those before it: installing needs registered hosts, creating nodes needs the
// installed server, and adding members needs both the nodes and a bootstrapped master. High
// availability is enabled before the new leaves are added.
Status ExecuteActionPlan(config::Env& env, const SetupCommands& lowlevel, const ActionPlan& plan) {
  const Context& ctx = env.BackgroundCtx;
  if (auto st = registerHosts(env, lowlevel, plan.HostsToRegister, plan.Install.PkgMeta); !st) return st;
  if (auto st = installDravinServer(env, lowlevel, plan); !st) return st;
  if (auto st = restartIfRequired(ctx, env, plan.RestartCluster); !st) return st;
  if (auto st = registerNodes(ctx, env, plan.Nodes.NodesToRegister); !st) return st;
  if (auto st = deployNodesAcrossCluster(env, plan.Nodes); !st) return st;
  if (auto st = enableHA(env, plan.EnableHA); !st) return st;
  if (auto st = addLeavesToCluster(ctx, env, plan.Nodes.LeavesToAdd); !st) return st;
  if (auto st = addAggregatorsToCluster(ctx, env, plan.Nodes.AggregatorsToAdd); !st) return st;
  // The roles changed: the optimisation must list them afresh.
  env.Snapshot->ClearCache();
  return optimizeCluster(env, plan.OptimizationArgs);
}

Status PostProcessing(config::Env& env, const ActionPlan& plan) {
  (void)plan;
  auto& io = *env.Io;
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx);
  if (!listed) return listed;
  outputv1::ListHosts hostRec;
  for (const auto& h : env.State->Read()) hostRec.Hosts.push_back(outputv1::Host::From(*h));
  outputv1::ListNodes nodeRec;
  for (const auto& n : nodes) {
    auto rec = outputv1::Node::From(n);
    // Blanking the ID keeps it out of the printed node list; only this output record is changed,
    // not the snapshot's node.
    rec.NodeID.clear();
    nodeRec.Nodes.push_back(std::move(rec));
  }
  (void)io.Println("The Final Cluster State");
  (void)io.Println("Hosts");
  if (auto st = io.Output(hostRec); !st) return st;
  (void)io.Println("Nodes");
  return io.Output(nodeRec);
}

// The request is taken by value because the precheck may fill in its root password, which must not
// reach the caller's copy.
Status setupClusterYAML(config::Env& env, const SetupCommands& lowlevel, ClusterConfig requested) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  (void)io.Spin("Generating an action plan for setting up the cluster");
  auto existing = GetClusterConfig(ctx, env, true);
  if (!existing) return Fail(existing.error());
  if (auto st = PreCheckCluster(requested, *existing); !st) return st;
  // DRAVIN_PASSWORD may have supplied it just now.
  if (requested.RootPassword && !requested.RootPassword->empty()) io.Hide({*requested.RootPassword});

  // A release downloaded while planning goes on every way out: after the
  // execution, and also when planning fails or the plan is declined.
  std::function<void()> cleanup;
  // Declared after cleanup, so it is destroyed first and the function it refers to still exists.
  // If planning downloads nothing, cleanup stays empty and nothing runs.
  RunOnReturn removeDownload{cleanup};
  auto plan = CreateActionPlan(env, lowlevel.Packages(), requested, *existing, cleanup);
  if (!plan) return Fail(plan.error());
  if (auto st = CommitActionPlan(io, *plan, *existing); !st) return st;
  if (auto st = ExecuteActionPlan(env, lowlevel, *plan); !st) return st;
  return PostProcessing(env, *plan);
}

}  // namespace rigkit::deploy::cmd
