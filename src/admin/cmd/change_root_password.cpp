/*
 * Changes the Dravin root password on one node or on all, or has dravinctl on one host fix its
 * secure key, by calling dravinctl over a privileged connection to each host concerned. The flags
 * are checked first, and that check may also fill in the password from the environment, so the run
 * step depends on it having gone before. The run then resolves the flags to hosts with node IDs,
 * shows the plan for confirmation, and works through the hosts one after another. The plan text
 * and the calls are built from the same target list, so what is confirmed is what is run.
 */
#include "admin/cmd/change_root_password.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstdlib>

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

// Turns the flags into hosts with node IDs. A given --ctl-host decides which host is contacted;
// without it the host is found from the node ID. With --fix-secure-key no node ID is set, so the
// ID placed in the single entry means nothing and the caller reads just the host.
Result<UpdateTargets> nodeMap(const Context& ctx, config::Env& env, const ChangeRootPasswordOptions& o) {
  if (o.All) {
    auto [nodes, st] = env.Snapshot->ListNodesAllHosts(ctx);
    if (!st) return Fail(st.error());
    return NodesByHost(env, nodes);
  }
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, o.DravinID.ID())
                                : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());
  return UpdateTargets{{*host, {o.DravinID.ID()}}};
}

Status runChangeRootPassword(config::Env& env, const ChangeRootPasswordOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // The password is registered for hiding before any lookup, prompt or remote call, so that output
  // from those later steps is covered too. An empty password leaves no text to hide.
  if (!o.Password.Value().empty()) env.Io->Hide({o.Password.Value()});
  auto nodes = nodeMap(ctx, env, o);
  if (!nodes) return Fail(nodes.error());
  // Nothing on the hosts has been changed up to here; a status that is not ok from the
  // confirmation ends the run.
  if (Status st = env.Io->CommitChanges(changeRootPasswordCommitMessage(*nodes, o)); !st) return st;
  if (o.FixSecureKey) {
    // Taking the first entry is valid because the flag check demands --ctl-host and refuses --all
    // here, which makes nodeMap return exactly one entry or an error.
    const system::HostPtr& host = nodes->front().first;
    const std::string& name = host->Hostname();
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlUser);
    if (!client) return Fail(client.error());
    (void)env.Io->Spin(fmt::format("Fixing secure key on host {}", name));
    if (Status st = client->ChangeRootPassword(ctx, {.FixSecureKey = true}); !st) {
      (void)env.Io->Fail(fmt::format("Failed to fix secure key on host {}", name));
      return st;
    }
    (void)env.Io->Succeed(fmt::format(
        "Fixed secure key on host {0}. To restore dravinctl's ability to connect to nodes, run 'dravin-admin "
        "change-root-password --password {{CURRENT PASSWORD}}' for each node on {0}.",
        name));
    return env.Io->Output(outputv1::Success());
  }
  // One call per host carries all of that host's node IDs. The first failure ends the loop: with
  // hosts A, B and C and a failure on B, A keeps the new password and C is not contacted.
  for (const auto& [host, ids] : *nodes) {
    const std::string& name = host->Hostname();
    auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlUser);
    if (!client) return Fail(client.error());
    (void)env.Io->Spin(fmt::format("Changing password for nodes on host {}", name));
    if (Status st = client->ChangeRootPassword(ctx, {.DravinIDs = ids, .Password = o.Password.Value()}); !st) {
      (void)env.Io->Fail(fmt::format("Failed to change password for nodes on host {}", name));
      return st;
    }
    (void)env.Io->Succeed(fmt::format("Changed password for nodes on host {}", name));
  }
  return env.Io->Output(outputv1::Success());
}

}  // namespace

// Takes the options by reference to non-const because it can store the environment's password in
// them. The secure key branch returns early, so the environment is not consulted there and a set
// DRAVIN_PASSWORD does not clash with --fix-secure-key.
Status CheckChangeRootPasswordFlags(ChangeRootPasswordOptions& o) {
  const bool id = o.DravinID.IsSet(), ctl = !o.CtlHost.empty();
  if (o.FixSecureKey) {
    if (!ctl) return Fail(Error("change-root-password: the --ctl-host argument is required when using --fix-secure-key"));
    if (o.Password.IsSet()) {
      return Fail(Error("change-root-password: argument --fix-secure-key may not be used while specifying a password"));
    }
    if (id) return Fail(Error("change-root-password: argument --fix-secure-key may not be used with argument --dravin-id"));
    // The fix acts on the --ctl-host host alone; a whole-cluster scope
    // would only mislead.
    if (o.All) return Fail(Error("change-root-password: argument --fix-secure-key may not be used with argument --all"));
    return Ok();
  }
  if (!o.Password.IsSet()) {
    const char* v = std::getenv("DRAVIN_PASSWORD");
    if (v == nullptr) {
      return Fail(Errorf("change-root-password: must be run with the --password argument or with the {} variable set",
                         "DRAVIN_PASSWORD"));
    }
    // Going through Set makes the password look to the run step just as if the flag had been
    // given.
    if (Status st = o.Password.Set(v); !st) return st;
  }
  // A --ctl-host alone is not enough, since it says where to connect but not which node to change.
  if (!id && !o.All) return Fail(Error("change-root-password: one of --dravin-id or --all is required"));
  if (id && o.All) return Fail(Error("change-root-password: argument --dravin-id may not be used with argument --all"));
  if (ctl && o.All) {
    return Fail(Error(
        "change-root-password: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"));
  }
  return Ok();
}

// For the secure key the text names the host alone, as no node is involved; otherwise each host is
// listed with its node IDs. The empty check keeps front() from being called on an empty list.
std::string changeRootPasswordCommitMessage(const UpdateTargets& nodes, const ChangeRootPasswordOptions& o) {
  if (o.FixSecureKey) {
    const std::string host = nodes.empty() ? "" : nodes.front().first->Hostname();
    return util::DryRunMessage(fmt::format("Rigkit is about to perform the following actions on host {}:", host),
                               Outline("Run 'dravinctl change-root-password --fix-secure-key'"));
  }
  std::vector<Item> actions;
  for (const auto& [host, ids] : nodes) {
    actions.emplace_back(Outline(fmt::format("On host {}:", host->Hostname()), Item(ids)));
  }
  return util::DryRunMessage(
      "Rigkit is about to run 'dravinctl change-root-password --password ●●●●●●' on the following nodes:",
      util::outline::Tree(std::move(actions)));
}

std::unique_ptr<rigkit::cmd::Command> ChangeRootPassword(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("change-root-password", "Change the Dravin root password for a Dravin node on a host",
                        "Change the Dravin root password for a Dravin node on a host (executes GRANT... SQL command), "
                        "or correct dravinctl's record of an existing password (does not execute GRANT... SQL "
                        "command)");
  // Both closures below share these options with the parser's flag bindings, so they outlive this
  // function and a password stored by the check is visible to the run.
  auto o = std::make_shared<ChangeRootPasswordOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the Dravin ID of the node");
  cmd->App().add_flag("-a,--all", o->All, "change the Dravin root password of all nodes in the cluster");
  AddValueFlag(*cmd, "--password", o->Password, "the new Dravin root password for the node");
  cmd->App().add_flag("--fix-secure-key", o->FixSecureKey, "reset the secure key");
  cmd->PreRun = [o]() { return CheckChangeRootPasswordFlags(*o); };
  cmd->Run = [env, o]() { return runChangeRootPassword(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
