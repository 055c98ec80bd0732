/*
 * Builds commands and gives them shared steps for finding hosts or nodes, connecting to them and
 * reporting back. Lookups go through the environment's snapshot, full host lists come from its
 * state, and picks by the operator go through iohelper. For connections,
 * connectAndSetPrivilegeHosts records a status per host and the split turns those into ready and
 * unavailable lists, so one bad host does not end the run; ConnectAndRaiseEveryHost gives a single
 * status instead. Failures travel back as Status or Result values for the caller to handle.
 */
#include "admin/cmd/helpers.h"

#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connect_many.h"
#include "rigkit/iohelper/select.h"
#include "rigkit/outputv1/records.h"
#include "util/encrypt.h"
#include "util/outline/outline.h"
#include "util/pflag_cli11.h"

namespace rigkit::admin::cmd {

std::unique_ptr<rigkit::cmd::Command> NewCommand(std::string name, std::string shortHelp, std::string longHelp) {
  auto cmd = std::make_unique<rigkit::cmd::Command>(std::move(name), std::move(shortHelp), std::move(longHelp));
  // No positional arguments: any word left over is the tree's error.
  cmd->App().allow_extras(false);
  cmd->App().positionals_at_end(false);
  return cmd;
}

// The empty group name is what keeps the option out of CLI11's help text. The option writes
// through the reference, so ctlHost must outlive the parsing of cmd.
void AddCtlHostFlag(rigkit::cmd::Command& cmd, std::string& ctlHost) {
  cmd.App().add_option("--ctl-host", ctlHost, "the host on which to run the dravinctl command")->group("");
}

Status AbortIfEnded(const Context& ctx) {
  if (!ctx.Done()) return Ok();
  Status why = ctx.Err();
  // A Status converts to true when it holds no error, and error() may be read only when it does. A
  // context that is done but carries no error therefore falls back to the ErrCanceled text.
  return Fail(Errorf("aborting ({})", why ? ErrCanceled.What() : why.error().What()));
}

CLI::Option* AddValueFlag(rigkit::cmd::Command& cmd, const std::string& name, util::PflagValue& value,
                          const std::string& help) {
  return util::AddPflag(cmd.App(), name, value, help);
}

Status FillPasswordFromEnv(util::PflagRequiredString& password) {
  if (password.IsSet()) return Ok();
  // The test is for a null pointer, not for empty text: DRAVIN_PASSWORD="" still calls Set(""),
  // while an absent variable leaves the flag unset and returns Ok.
  if (const char* v = std::getenv("DRAVIN_PASSWORD"); v != nullptr) return password.Set(v);
  return Ok();
}

Status FillInteractivelyByRole(const Context& ctx, config::Env& env, dravin::role::Role requiredRole,
                               util::PflagDravinID& dravinID) {
  auto node = iohelper::SelectNodeByRole(ctx, env, requiredRole);
  if (!node) return Fail(node.error());
  return dravinID.Set(node->DravinID);
}

Status FillMultinodeInteractively(const Context& ctx, config::Env& env, util::PflagDravinID& dravinID, bool& all) {
  auto nodes = iohelper::SelectNodes(ctx, env);
  if (!nodes) return Fail(nodes.error());
  // With a single node dravinID is filled and `all` keeps the value it came in with; otherwise
  // `all` is set and dravinID is left alone. Callers have to look at both.
  if (nodes->size() == 1) return dravinID.Set(nodes->front().DravinID);
  all = true;
  return Ok();
}

Result<std::string> GetNodeRootPassword(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                        const std::string& dravinID) {
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlGroup);
  if (!client) return Fail(client.error());
  // Two answers from the same host are needed: the node's encrypted password and the key that
  // opens it. Both come over one client, raised to the dravinctl group, and a failure of either
  // ends the call before anything is decrypted.
  auto sealed = client->PrintSecureNodePassword(ctx, {.DravinID = dravinID});
  if (!sealed) return Fail(sealed.error());
  auto key = client->PrintSecureKey(ctx);
  if (!key) return Fail(key.error());
  auto plain = util::Decrypt({.CipherText = *sealed}, *key, util::Cipher::AES256);
  if (!plain) return Fail(plain.error());
  // Masked everywhere from here on, before any caller can print or log it.
  if (!plain->empty()) env.Io->Hide({*plain});
  // An empty password is returned as a valid result but is not registered with Hide, as there is
  // no text to mask.
  return plain;
}

Result<system::HostPtr> GetHostByNameOrDravinID(config::Env& env, const std::string& hostname,
                                                const std::string& dravinID) {
  if (!hostname.empty()) return env.Snapshot->LookupHost(hostname);
  // There is no context parameter here, so the lookup by node runs under the environment's
  // background context. The hostname lookup takes none.
  if (!dravinID.empty()) return env.Snapshot->LookupHostByNode(env.BackgroundCtx, dravinID);
  return Fail(Error("One of host or dravinID must be specified"));
}

std::vector<std::pair<system::HostPtr, Status>> connectAndSetPrivilegeHosts(const Context& ctx, config::Env& env,
                                                                            Privilege level,
                                                                            const system::HostList& hosts) {
  std::vector<std::pair<system::HostPtr, Status>> out;
  out.reserve(hosts.size());
  io::Manager& io = *env.Io;
  // The callback appends to `out` without a lock and captures locals by reference. It therefore
  // relies on being called for one host at a time, in index order, and not after ConnectAndRaise
  // has returned.
  config::connection_manager::ConnectAndRaise(
      ctx, *env.ConnectionManager, io, hosts, level, env.Parallelism,
      [&](std::size_t i, const config::connection_manager::HostOutcome& got) {
        const system::HostPtr& host = hosts[i];
        // Connected is tested before Raised, so a host that could not be reached is reported with
        // its connection error and not as a privilege failure.
        if (!got.Connected) {
          (void)io.Fail(fmt::format("Failed to connect to host {}", host->Hostname()));
          out.emplace_back(host, got.Connected);
        } else if (!got.Raised) {
          (void)io.Fail(fmt::format("Failed to update privileges on host {}", host->Hostname()));
          out.emplace_back(host, got.Raised);
        } else {
          (void)io.Succeed(fmt::format("Successfully connected to host {}", host->Hostname()));
          out.emplace_back(host, Ok());
        }
      });
  return out;
}

Status ConnectAndRaiseEveryHost(const Context& ctx, config::Env& env, Privilege level) {
  return config::connection_manager::ConnectThenRaiseAll(ctx, *env.ConnectionManager, *env.Io, env.State->Read(), level,
                                                 env.Parallelism);
}

HostSplit splitHostsOnAvailableAndUnavailable(const std::vector<std::pair<system::HostPtr, Status>>& results) {
  HostSplit split;
  // The conditional picks the list to append to: a Status without error sends the host to
  // Available, one with an error to Unavailable.
  for (const auto& [host, st] : results) (st ? split.Available : split.Unavailable).push_back(host);
  return split;
}

HostSplit ConnectHosts(const Context& ctx, config::Env& env, Privilege level, const system::HostList& hosts) {
  return splitHostsOnAvailableAndUnavailable(connectAndSetPrivilegeHosts(ctx, env, level, hosts));
}

HostSplit ConnectAllHosts(const Context& ctx, config::Env& env, Privilege level) {
  return ConnectHosts(ctx, env, level, env.State->Read());
}

std::string HostListString(const system::HostList& hosts) {
  std::vector<std::string> names;
  names.reserve(hosts.size());
  for (const auto& h : hosts) names.push_back(h->Hostname());
  // Returning early keeps an empty outline from being rendered, so callers can test the result for
  // emptiness.
  if (names.empty()) return "";
  return util::outline::Tree({util::outline::Item(names)}).Render();
}

std::pair<system::HostList, std::map<std::string, Error>> EnvFetchHostsFromOptions(
    config::Env& env, bool allHosts, const std::vector<std::string>& hostnames) {
  // allHosts is tested first, so any hostnames passed along with it are ignored and no lookup can
  // fail.
  if (allHosts) return {env.State->Read(), {}};
  if (!hostnames.empty()) {
    system::HostList found;
    std::map<std::string, Error> failed;
    for (const auto& name : hostnames) {
      auto h = env.Snapshot->LookupHost(name);
      if (h) {
        found.push_back(*h);
      } else {
        // A name that fails does not stop the others. If the same unknown name is typed twice,
        // emplace keeps the first error and the map has one entry; a known name typed twice puts
        // its host in the found list twice.
        failed.emplace(name, h.error());
      }
    }
    return {found, failed};
  }
  auto picked = iohelper::SelectHosts(env);
  if (!picked) {
    (void)env.Io->Fail(picked.error().What());
    // The caller gets an empty host list and an empty error map, so the printed line is the only
    // sign that the pick failed.
    return {};
  }
  return {*picked, {}};
}

system::HostList RemoveLocalHosts(const system::HostList& hosts) {
  system::HostList out;
  for (const auto& h : hosts) {
    if (!h->IsLocal()) out.push_back(h);
  }
  return out;
}

bool IsHuman(const config::Env& env) { return env.Io->GetFormat() == io::output::Format::Human; }

Status OutputSuccess(config::Env& env) { return env.Io->Output(outputv1::Success()); }

}  // namespace rigkit::admin::cmd
