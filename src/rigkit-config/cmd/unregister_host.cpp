/*
 * Builds the unregister-host command and the texts it shows. Run collects the chosen hosts, asks
 * for confirmation, looks for hosts that still have nodes and asks a second time if it finds some.
 * Only then does the unregistrar change the registry. The same host list serves the prompts, the
 * removal and the closing hint with the commands for registering the hosts again.
 */
#include "rigkit-config/cmd/unregister_host.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/shell_quote.h"

namespace rigkit::rigkit_config::cmd {

namespace {

const char* hostWord(std::size_t n) { return n == 1 ? "host" : "hosts"; }

}  // namespace

std::string unregisterHostCommitMessage(const system::HostList& hosts) {
  std::vector<util::outline::Item> items;
  for (const auto& h : hosts) items.emplace_back(fmt::format("Unregister host {}", h->Hostname()));
  return util::DryRunMessage("Rigkit will perform the following actions:", util::outline::Tree(items));
}

// Keeps the input order and returns the hosts with at least one node. A host whose nodes cannot be
// listed is logged and left out, so an empty result does not prove that there are no nodes.
system::HostList listHostsWithNodes(config::Env& env, const system::HostList& hosts) {
  system::HostList out;
  for (const auto& h : hosts) {
    auto nodes = env.Snapshot->ListNodesOnHost(env.BackgroundCtx, h);
    if (!nodes) {
      env.Io->Logf("Unable to list nodes on host {}, error occurred: {}", h->Hostname(), nodes.error().What());
      continue;
    }
    if (!nodes->empty()) out.push_back(h);
  }
  return out;
}

std::string unregisterHostsWithNodesCommitMessage(const system::HostList& hosts) {
  std::vector<std::string> names;
  for (const auto& h : hosts) names.push_back(h->Hostname());
  return util::outline::Outline("The following hosts have one or more nodes:", names, "",
                                "Are you sure you would like to unregister these hosts?")
      .Render();
}

// Must stay in step with CheckRegisterHostOptions, since the printed command has to pass those
// rules and lead back to the same host.
std::vector<std::string> GetRegisterHostArgs(const system::Host& host) {
  std::vector<std::string> args;
  if (auto c = host.GetCredentials()) {
    args.insert(args.end(), {"--host", c->GetSSHConnectionString()});
    // Left out when it equals the SSH host, because register-host derives it from --host. A host
    // node1 reached through gw1 needs both flags, or it would come back as gw1.
    if (host.Hostname() != c->Host) args.insert(args.end(), {"--cluster-hostname", host.Hostname()});
    if (!c->IdentityFile.empty()) args.insert(args.end(), {"--identity-file", c->IdentityFile});
  } else {
    // Without credentials the registered name itself goes into --host. Together with --localhost
    // the flag rules copy it to the cluster hostname; adding --cluster-hostname as well would be
    // refused.
    args.insert(args.end(), {"--host", host.Hostname()});
  }
  if (host.IsLocal()) args.emplace_back("--localhost");
  if (!host.DravinctlPath().empty()) args.insert(args.end(), {"--dravinctl-path", host.DravinctlPath()});
  if (!host.DravinctlConfigPath().empty()) {
    args.insert(args.end(), {"--dravinctl-config-path", host.DravinctlConfigPath()});
  }
  if (!host.TarInstallDir().empty()) args.insert(args.end(), {"--tar-install-dir", host.TarInstallDir()});
  if (auto state = host.TarInstallState(); !state.empty()) args.insert(args.end(), {"--tar-install-state", state});
  return args;
}

std::unique_ptr<rigkit::cmd::Command> UnregisterHost(std::shared_ptr<config::Env> env, Unregistrar unregistrar) {
  auto cmd = std::make_unique<rigkit::cmd::Command>(
      "unregister-host", "Unregister a host",
      "Unregister a host.\n"
      "\n"
      "Delete a host from the state file. This command will not connect to the host or\n"
      "perform any operations on the nodes there.");
  auto o = std::make_shared<UnregisterHostOptions>();
  cmd->App().add_option("--host", o->Host, "the host to unregister");
  cmd->App().add_flag("-a,--all", o->All, "unregister all hosts");

  // Exactly one of the two flags must be given, so Run can choose its branch by All alone.
  cmd->PreRun = [o]() -> Status {
    if (o->Host.empty() && !o->All) return Fail(Errorf("one of --host or --all is required"));
    if (!o->Host.empty() && o->All) return Fail(Errorf("argument --host may not be used with --all"));
    return Ok();
  };

  cmd->Run = [env, o, unregistrar]() -> Status {
    auto& io = *env->Io;
    const bool human = io.GetFormat() == io::output::Format::Human;
    system::HostList hosts;
    if (o->All) {
      hosts = env->State->Read();
    } else {
      // A failed lookup ends the command before the user is asked anything.
      auto h = env->Snapshot->LookupHost(o->Host);
      if (!h) return Fail(h.error());
      hosts.push_back(*h);
    }

    if (auto s = io.CommitChanges(unregisterHostCommitMessage(hosts)); !s) return s;
    auto withNodes = listHostsWithNodes(*env, hosts);
    // An interrupt while the hosts were listed ends the command: a host
    // whose nodes were never seen must not be unregistered as if it had none.
    if (auto s = env->BackgroundCtx.Err(); !s) return s;
    // The second question appears only for hosts seen to have nodes; refusing it leaves the
    // registry unchanged.
    if (!withNodes.empty()) {
      if (auto s = io.CommitChanges(unregisterHostsWithNodesCommitMessage(withNodes)); !s) return s;
    }

    (void)io.Spin(fmt::format("Removing {} {}", hosts.size(), hostWord(hosts.size())));
    // The first argument is the whole list, so one call covers every chosen host, and on failure
    // the hint below is not printed.
    if (auto s = unregistrar(*env, hosts); !s) {
      if (human) (void)io.Fail(fmt::format("Failed to unregister {}", hostWord(hosts.size())));
      return s;
    }
    if (human) {
      (void)io.Succeed(fmt::format("Successfully unregistered {} {}", hosts.size(), hostWord(hosts.size())));
      std::string text = "If you want to re-register the hosts use the following commands:\n\n";
      // The host objects in this list still hold their paths and credentials after the removal,
      // which is what makes the commands possible.
      for (const auto& h : hosts) {
        text += "dravin-rigkit-config register-host " + util::ShellJoin(GetRegisterHostArgs(*h)) + "\n";
      }
      text += "\n";
      (void)io.Writef("{}", text);
    }
    return io.Output(outputv1::Success());
  };
  return cmd;
}

}  // namespace rigkit::rigkit_config::cmd
