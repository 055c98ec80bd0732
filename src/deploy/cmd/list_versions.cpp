/*
 * Lists the installed dravin-server packages of every registered host as one output record. The
 * hosts are connected first, then one package type is detected for all of them and used to query
 * each; the answers, keyed by host ID, are flattened into one row per host and package.
 */
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "rigkit/outputv1/package_records.h"

namespace rigkit::deploy::cmd {

namespace {

Status runListVersions(config::Env& env, const InstallCommands& lowlevel) {
  const Context& ctx = env.BackgroundCtx;
  system::HostList hosts = env.State->Read();
  if (auto st = ConnectHosts(ctx, env, hosts); !st) return st;

  outputv1::ListVersions record;
  // With no registered hosts there is nothing to detect a package manager on, so the empty record
  // is output as a success.
  if (!hosts.empty()) {
    auto type = lowlevel.DetectPackageManager(ctx, env, hosts);
    if (!type) return Fail(type.error());
    auto installed = lowlevel.GetInstalledPackages(ctx, env, hosts, *type);
    if (!installed) return Fail(installed.error());
    // Walking the host list instead of the result map keeps the rows in registration order and
    // exposes hosts that have no answer.
    for (const auto& host : hosts) {
      auto it = installed->find(host->ID());
      if (it == installed->end()) {
        // A listing that silently lacks a host reads as a host without
        // packages; the cause is in the log (-v).
        (void)env.Io->WriteErrorLine(fmt::format(
            "Warning: could not list the installed packages of host {}; it is left out of the listing\n",
            host->Hostname()));
        continue;
      }
      for (const auto& p : it->second) {
        record.Packages.push_back({.Host = host->Hostname(), .Package = p.Name, .Version = p.Version,
                                   .Active = p.Active});
      }
    }
  }
  return env.Io->Output(record);
}

}  // namespace

std::unique_ptr<rigkit::cmd::Command> ListVersions(std::shared_ptr<config::Env> env,
                                                   std::shared_ptr<const InstallCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("list-versions", "List installed versions of dravin-server");
  cmd->App().allow_extras(false);
  cmd->Run = [env, lowlevel]() { return runListVersions(*env, *lowlevel); };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
