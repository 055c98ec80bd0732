/*
 * Removes one version, or every version, of dravin-server from a chosen set of hosts, working on
 * the hosts in parallel. The command's options are validated first; the run then selects and
 * connects the hosts, detects their package type and checks each host before asking for the change
 * to be committed. Only after that does it build one work unit per host. The units share a
 * channel: each sends one report when its uninstall returns, and the calling thread drains the
 * channel, prints progress and turns the reports into the final status.
 */
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/channel.h"
#include "util/dry_run.h"
#include "util/parallel.h"

namespace rigkit::deploy::cmd {

namespace {

constexpr const char* kTitle = "Rigkit will perform the following actions:";

using Reports = util::Channel<uninstallReport>;

util::ParallelWorkUnit uninstallAllHelper(config::Env& env, system::HostPtr host, system::pkg::TypePtr type,
                                          const UninstallCommands& ops, Reports reports) {
  // The unit returns nothing, so a failure reaches the caller only through its report. env and ops
  // are held by reference and must outlive the run; host, type and the channel handle are copied
  // into the unit.
  return [&env, host, type, &ops, reports](const Context& ctx) {
    Status st = ops.UninstallAll(ctx, env, host, type);
    reports.Send({st ? std::nullopt : std::optional<Error>(st.error()), host->Hostname()});
  };
}

util::ParallelWorkUnit uninstallOneHelper(config::Env& env, system::HostPtr host, system::pkg::TypePtr type,
                                          const UninstallCommands& ops, Reports reports, std::string version) {
  return [&env, host, type, &ops, reports, version](const Context& ctx) {
    Status st = ops.UninstallOne(ctx, env, host, type, version);
    reports.Send({st ? std::nullopt : std::optional<Error>(st.error()), host->Hostname()});
  };
}

}  // namespace

// Reports are handled in order of arrival, so the counter shows progress, not host position: with
// three hosts, the second to finish prints (2/3) whether it succeeded or failed. An empty version
// selects the all-versions wording.
Status printUninstallReports(config::Env& env, const Reports& reports, const util::ParallelDoneChan& finished,
                             int hosts, const std::string& version) {
  auto& io = *env.Io;
  std::optional<Error> last;
  int received = 0;
  int uninstalled = 0;
  while (auto r = reports.Receive(finished.Token())) {
    ++received;
    if (r->err) {
      (void)io.Fail(fmt::format("Failed to uninstall on host {} ({}/{})", r->hostname, received, hosts));
      // A later failure replaces an earlier one, so the returned error is that of the last failure
      // to arrive; each failing host still gets its own line.
      last = r->err;
    } else {
      (void)io.Succeed(fmt::format("Uninstalled on host {} ({}/{})", r->hostname, received, hosts));
      ++uninstalled;
    }
  }
  const char* word = uninstalled == 1 ? "host" : "hosts";
  if (version.empty()) {
    (void)io.Succeed(fmt::format("Successfully uninstalled all versions of dravin-server on {} {}", uninstalled, word));
  } else {
    (void)io.Succeed(fmt::format("Successfully uninstalled dravin-server {} on {} {}", version, uninstalled, word));
  }
  const auto reported = static_cast<std::size_t>(received);
  // Checked before the host errors, so a bad status from the run as a whole takes precedence over
  // a single host's failure.
  if (auto st = util::AllReported(finished, reported, static_cast<std::size_t>(hosts)); !st) return st;
  if (last) return Fail(*last);
  return Ok();
}

namespace {

Status runUninstall(config::Env& env, const UninstallCommands& ops, const UninstallOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto& io = *env.Io;
  auto hosts = ChooseHosts(env, o.Hosts, o.All);
  if (!hosts) return Fail(hosts.error());
  if (auto st = ConnectHosts(ctx, env, *hosts); !st) return st;
  auto type = ops.DetectPackageManager(ctx, env, *hosts);
  if (!type) return Fail(type.error());
  // Hosts are raised to root only when the package type calls for it, and before the checks and
  // the uninstall.
  if ((*type)->NeedsRoot()) {
    if (auto st = RaiseHostsToRoot(ctx, env, *hosts); !st) return st;
  }

  Reports reports;
  std::vector<util::ParallelWorkUnit> units;
  if (o.AllVersions) {
    // Problems are gathered from all hosts and returned together, one per line, whereas the
    // single-version branch stops at the first host that fails its check.
    std::string problems;
    for (const auto& host : *hosts) {
      if (auto st = ops.CheckUninstallAll(ctx, env, host, *type); !st) {
        if (!problems.empty()) problems += "\n";
        problems += st.error().What();
      }
    }
    if (!problems.empty()) return Fail(Error(problems));
    // No unit exists yet, so a failed commit returns with nothing uninstalled.
    if (auto st = io.CommitChanges(uninstallAllCommitMessage(*hosts)); !st) return st;
    for (const auto& host : *hosts) units.push_back(uninstallAllHelper(env, host, *type, ops, reports));
  } else {
    for (const auto& host : *hosts) {
      if (auto st = ops.CheckUninstallOne(ctx, env, host, *type, o.Version); !st) return st;
    }
    if (auto st = io.CommitChanges(uninstallOneCommitMessage(*hosts, o.Version)); !st) return st;
    for (const auto& host : *hosts) units.push_back(uninstallOneHelper(env, host, *type, ops, reports, o.Version));
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  if (auto st = printUninstallReports(env, reports, done, static_cast<int>(hosts->size()),
                                      o.AllVersions ? "" : o.Version);
      !st) {
    return st;
  }
  return io.Output(outputv1::Success());
}

}  // namespace

// Exactly one of the two version arguments must be given, so an empty Version later implies
// AllVersions. Giving neither --host nor --all passes here and is left to ChooseHosts.
Status CheckUninstallOptions(const UninstallOptions& o) {
  if (!o.Version.empty() && o.AllVersions) {
    return Fail(Error("the --version and --all-versions arguments cannot be used together"));
  }
  if (o.Version.empty() && !o.AllVersions) return Fail(Error("either --version or --all-versions must be provided"));
  if (!o.Hosts.empty() && o.All) return Fail(Error("the --host and --all arguments cannot be used together"));
  return Ok();
}

std::string uninstallAllCommitMessage(const system::HostList& hosts) {
  std::vector<util::outline::Item> items;
  for (const auto& h : hosts) items.emplace_back(fmt::format("Uninstall all versions of dravin-server on {}", h->Hostname()));
  return util::DryRunMessage(kTitle, util::outline::Tree(items));
}

std::string uninstallOneCommitMessage(const system::HostList& hosts, const std::string& version) {
  std::vector<util::outline::Item> items;
  for (const auto& h : hosts) {
    items.emplace_back(fmt::format("Uninstall dravin-server version {} on {}", version, h->Hostname()));
  }
  return util::DryRunMessage(kTitle, util::outline::Tree(items));
}

std::unique_ptr<rigkit::cmd::Command> Uninstall(std::shared_ptr<config::Env> env,
                                                std::shared_ptr<const UninstallCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("uninstall", "Uninstall dravin-server on a host");
  cmd->App().allow_extras(false);
  // The parser writes into these fields through references, and both callbacks hold the shared
  // pointer, which keeps the options alive after this function returns.
  auto o = std::make_shared<UninstallOptions>();
  CLI::App& app = cmd->App();
  app.add_option("--version", o->Version, "The version of dravin-server to uninstall");
  app.add_flag("--all-versions", o->AllVersions, "Uninstall all versions of dravin-server");
  // The delimiter lets one argument name several hosts: --host a,b yields two entries.
  app.add_option("--host", o->Hosts, "Specify host(s) to use")->delimiter(',')->type_name("strings");
  app.add_flag("--all", o->All, "Use all hosts");

  cmd->PreRun = [o]() { return CheckUninstallOptions(*o); };
  cmd->Run = [env, lowlevel, o]() { return runUninstall(*env, *lowlevel, *o); };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
