/*
 * Runs two cluster-wide configuration commands through dravinctl: one sets or resets a single key
 * on chosen nodes, the other works out and executes an optimization plan. Both first gather what
 * is to be done, show it for confirmation, and then act host by host. The key update stops at the
 * first host that fails, while the optimization collects the failed calls and returns them
 * together at the end. The grouping of nodes by host that the update uses also fixes the order in
 * which hosts are shown and contacted.
 */
#include "admin/cmd/config_commands.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

using util::outline::Item;
using util::outline::Outline;

// Picks the nodes to update and may switch on o.Global, so it has to run before the plan text or
// the dravinctl arguments are built from the options. A sync variable goes to the master
// aggregator alone, even when --all was given.
Result<UpdateTargets> updateTargets(const Context& ctx, config::Env& env, UpdateConfigOptions& o) {
  bool sync = false;
  // A failed check is not fatal: the key is then handled as an ordinary variable. A dravinctl API
  // too old for the question is passed over silently, and other errors are reported just to human
  // readers.
  if (auto s = isSyncVar(ctx, env, o.Key); s) {
    sync = *s;
  } else if (!Is(s.error(), dravinctl::client::ErrDravinctlAPIVersionNotSupported) && IsHuman(env)) {
    (void)env.Io->Writef(
        "Failed to check if '{}' is a sync var.  Will attempt to update-config assuming that it is not.  Error is {}\n",
        o.Key, s.error().What());
  }
  if (sync) {
    o.Global = true;
    auto master = env.Snapshot->LookupNodeByMaster(ctx);
    if (!master) return Fail(master.error());
    // The given ID may be a shortened one, so it is compared as a prefix: AB12 fits a master whose
    // ID is AB12CD34, while AB13 is refused. The target below then carries the master's full ID.
    if (o.DravinID.IsSet() && !master->DravinID.starts_with(o.DravinID.ID())) {
      return Fail(Errorf("'{}' is a sync variable so {} must be the id of the Master Aggregator", o.Key,
                         o.DravinID.ID()));
    }
    // The master's own host is the default; --ctl-host replaces the host contacted but not the
    // node updated.
    system::HostPtr host = master->Host;
    if (!o.CtlHost.empty()) {
      auto h = env.Snapshot->LookupHost(o.CtlHost);
      if (!h) return Fail(h.error());
      host = *h;
    }
    return UpdateTargets{{host, {master->DravinID}}};
  }
  if (o.All) {
    auto [nodes, st] = env.Snapshot->ListNodesAllHosts(ctx);
    if (!st) return Fail(st.error());
    return NodesByHost(env, nodes);
  }
  // This rule sits here and not with the other flag checks because it depends on the sync check,
  // which needs the cluster: a sync variable may be updated with neither flag.
  if (!o.DravinID.IsSet()) {
    return Fail(Error("one of --dravin-id or --all is required in order to update non-sync variables"));
  }
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, o.DravinID.ID())
                                : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());
  return UpdateTargets{{*host, {o.DravinID.ID()}}};
}

Status runUpdateConfig(config::Env& env, UpdateConfigOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto targets = updateTargets(ctx, env, o);
  if (!targets) return Fail(targets.error());
  if (Status st = env.Io->CommitChanges(updateConfigCommitMessage(*targets, o)); !st) return st;
  // Hosts are updated in turn and the first error returns, which leaves earlier hosts updated and
  // later ones untouched.
  for (const auto& [host, ids] : *targets) {
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlUser);
    if (!client) return Fail(client.error());
    (void)env.Io->Spin(fmt::format("Updating configuration on {}", host->Hostname()));
    Status st = client->UpdateConfig(
        ctx, {.DravinIDs = ids, .Key = o.Key, .Value = o.Value, .Global = o.Global, .Reset = o.Reset});
    if (!st) {
      (void)env.Io->Fail(fmt::format("Failed to update configuration on {}", host->Hostname()));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Updated configuration on {}", host->Hostname()));
  }
  return env.Io->Output(outputv1::Success());
}

Status runOptimize(config::Env& env, const OptimizeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // Connections to the hosts come first, before the role map and the plan are worked out.
  if (Status st = ConnectAndRaiseEveryHost(ctx, env, Privilege::DravinctlUser); !st) return st;
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles) return Fail(roles.error());
  dravinctl::client::OptimizeArgs args{.NoNuma = o.NoNuma};
  // Copied just when the flag was given, so that an absent percentage stays unset in the arguments
  // instead of turning into a number.
  if (o.MemoryPercentage.IsSet()) args.MemoryPercentage = o.MemoryPercentage.Value();
  auto plan = optimize::dryOptimize(ctx, env, *roles, args);
  if (!plan) return Fail(plan.error());
  // An empty plan is a success without a confirmation prompt, and it returns before the success
  // record is output.
  if (plan->empty()) {
    if (IsHuman(env)) (void)env.Io->Writef("rigkit found nothing to do\n");
    return Ok();
  }
  // The same host list serves the plan text and the execution, so both work from one view of the
  // registry.
  const system::HostList hosts = env.State->Read();
  if (Status st = env.Io->CommitChanges(optimizeCommitMessage(*plan, hosts)); !st) return st;

  // Every planned call runs; the ones that failed are the command's error.
  std::vector<std::string> failures;
  // Called with the outcome of a planned call. It prints the result at once and keeps the text of
  // a failure, which lets the remaining calls go on while the command can still end in an error.
  auto report = [&](const std::string& call, const system::HostPtr& host, const Status& st) {
    if (st) {
      (void)env.Io->Succeed(fmt::format("Ran '{}' on host {}", call, host->Hostname()));
      return;
    }
    std::string line = fmt::format("Failed to run '{}' on host {}: {}", call, host->Hostname(), st.error().What());
    (void)env.Io->Fail(line);
    failures.push_back(std::move(line));
  };
  // An error returned here is one of the execution as a whole and ends the command directly;
  // failures of single calls arrive through report instead.
  if (Status st = optimize::ExecutePlan(ctx, env, *plan, hosts, report); !st) return st;
  if (!failures.empty()) {
    std::string text;
    // The separator is added just when text already holds something, so two failures a and b
    // become two lines with no blank line before or after.
    for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f;
    return Fail(Error(text));
  }
  return env.Io->Output(outputv1::Success());
}

}  // namespace

// Groups by host ID first, then walks the registry to set the order. With nodes n1 on h2, n2 on h1
// and n3 on h2, and a registry of h1, h2, the result is h1 with n2, then h2 with n1 and n3.
// Registry hosts without nodes get no entry, and a node whose host is not in the registry is left
// out.
UpdateTargets NodesByHost(config::Env& env, const std::vector<cluster::Node>& nodes) {
  std::map<system::HostID, UpdateTargets::value_type> byID;
  for (const auto& n : nodes) {
    auto& entry = byID[n.Host->ID()];
    entry.first = n.Host;
    entry.second.push_back(n.DravinID);
  }
  UpdateTargets out;
  for (const auto& h : env.State->Read()) {
    if (auto it = byID.find(h->ID()); it != byID.end()) out.push_back(it->second);
  }
  return out;
}

// Checks what the flags alone can tell. Whether a node must be named is left to updateTargets.
Status CheckUpdateConfigFlags(const UpdateConfigOptions& o) {
  if (o.DravinID.IsSet() && o.All) {
    return Fail(Error("update-config: argument --dravin-id may not be used with argument --all"));
  }
  if (!o.CtlHost.empty() && o.All) {
    return Fail(Error("update-config: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"));
  }
  if (o.Key.empty()) return Fail(Error("update-config: the --key argument is required"));
  // An empty --value counts as not given, so a key cannot be set to the empty string this way.
  if (!o.Reset && o.Value.empty()) return Fail(Error("update-config: one of --value or --reset is required"));
  if (o.Reset && !o.Value.empty()) {
    return Fail(Error("update-config: argument --reset may not be used with argument --value"));
  }
  return Ok();
}

Result<bool> isSyncVar(const Context& ctx, config::Env& env, const std::string& key) {
  auto host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host) return Fail(host.error());
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlGroup);
  if (!client) return Fail(client.error());
  auto vars = client->PrintSyncVars(ctx);
  if (!vars) return Fail(vars.error());
  // The comparison is exact, upper and lower case included.
  return std::ranges::find(*vars, key) != vars->end();
}

// Rebuilds the dravinctl arguments for display, for example "--key k --value 5 --set-global". It
// must see the options after updateTargets, or the global flag added for a sync variable would be
// missing from the text.
std::string updateConfigCommitMessage(const UpdateTargets& targets, const UpdateConfigOptions& o) {
  std::string line = "--key " + o.Key;
  line += o.Reset ? " --reset" : " --value " + o.Value;
  if (o.Global) line += " --set-global";
  std::vector<Item> actions;
  for (const auto& [host, ids] : targets) {
    actions.emplace_back(Outline(fmt::format("On host {}:", host->Hostname()), Item(ids)));
  }
  return util::DryRunMessage(
      fmt::format("Rigkit is about to run 'dravinctl update-config {}' on the following nodes:", line),
      util::outline::Tree(std::move(actions)));
}

std::string optimizeCommitMessage(const optimize::Plan& plan, const system::HostList& hosts) {
  std::vector<Item> actions;
  for (const auto& host : hosts) {
    // The plan is keyed by host ID, so walking the hosts and looking each one up gives registry
    // order; hosts without planned work are skipped.
    auto it = plan.find(host->ID());
    if (it == plan.end()) continue;
    std::vector<std::string> calls;
    // The two parts are independent: a host may have either call or both, and the optimize call is
    // listed first.
    if (it->second.OptimizeArgs) {
      calls.push_back(fmt::format("Run '{}'", optimize::makeOptimizeCommandString(*it->second.OptimizeArgs)));
    }
    if (it->second.DefaultPartitionsPerLeaf) {
      calls.push_back(fmt::format("Run '{}'", optimize::partitionsCommandString(*it->second.DefaultPartitionsPerLeaf)));
    }
    actions.emplace_back(Outline(fmt::format("On host {}:", it->first), Item(calls)));
  }
  return util::DryRunMessage("rigkit will perform the following actions:", util::outline::Tree(std::move(actions)));
}

std::unique_ptr<rigkit::cmd::Command> UpdateConfig(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("update-config", "Update configuration for one or all Dravin nodes in the cluster");
  // Shared by the parser bindings and both closures. The run changes it when the key proves to be
  // a sync variable.
  auto o = std::make_shared<UpdateConfigOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the Dravin ID of the node");
  cmd->App().add_flag("-a,--all", o->All, "update all nodes in the cluster");
  cmd->App().add_option("--key", o->Key, "the configuration key to update");
  cmd->App().add_option("--value", o->Value, "the value to set for the key");
  cmd->App().add_flag("--set-global", o->Global, "execute the associated SET GLOBAL statement");
  cmd->App().add_flag("--reset", o->Reset, "reset the key to the default value");
  cmd->PreRun = [o]() { return CheckUpdateConfigFlags(*o); };
  cmd->Run = [env, o]() { return runUpdateConfig(*env, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> Optimize(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("optimize", "Optimize settings");
  auto o = std::make_shared<OptimizeOptions>();
  cmd->App().add_flag("--no-numa", o->NoNuma, "don't change NUMA settings on any Dravin nodes");
  AddValueFlag(*cmd, "--memory-percentage", o->MemoryPercentage,
               "percentage of memory on each machine to use for Dravin")
      ->default_str("");
  cmd->Run = [env, o]() { return runOptimize(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
