/*
 * Settles which package goes onto the hosts and which versions the upgrade moves between, then
 * installs it. PreparePackage turns the operator's options into a version and a path on the
 * management host, CheckVersions holds that version against what the nodes and dravinctl report,
 * and StepInstallPackage later installs the file through one work unit per host. The host list is
 * read from env.State, and hosts are connected before their packages are looked at. Root is
 * requested only for package types that need it.
 */
#include "upgrade_steps/package_steps.h"

#include <fmt/core.h>

#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/package_utils/install.h"
#include "util/dry_run.h"
#include "util/path.h"

namespace rigkit::upgrade_steps {

namespace {

using config::connection_manager::Privilege;
using cluster::SemanticVersion;

// Puts each host at `level` in list order and returns the first error, so hosts ahead of the
// failing one keep the new level. It is not only for raising: connectAll passes Privilege::None.
// The prompt holds its own reference to the io object, so it does not depend on env staying alive.
Status raiseAll(const Context& ctx, config::Env& env, const system::HostList& hosts, Privilege level) {
  std::shared_ptr<io::API> io = env.Io;
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  for (const system::HostPtr& host : hosts) {
    if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, level, prompt); !st) return st;
  }
  return Ok();
}

// Connects the whole list before touching any privilege level, then sets every host to None.
// Because of that last step it has to come before a raise to root, never after one.
Status connectAll(const Context& ctx, config::Env& env, const system::HostList& hosts) {
  for (const system::HostPtr& host : hosts) {
    if (auto st = env.ConnectionManager->Connect(ctx, host); !st) return st;
  }
  return raiseAll(ctx, env, hosts, Privilege::None);
}

// The parser's own error is dropped in favour of a fixed message.
Result<SemanticVersion> parseVersion(const std::string& text) {
  auto v = SemanticVersion::Parse(text);
  if (!v) return Fail(Error("Could not parse version"));
  return v;
}

}  // namespace

std::string UpgradeCommitMessageDownload(const UpgradeOptions& options, const ostrel::PackageSpec& release) {
  return util::DryRunMessage("Rigkit will perform the following actions:",
                             util::outline::Outline(
                                 fmt::format("Download dravin-server {}",
                                             package_utils::FormatVersion(options.Version, release)),
                                 ""));
}

// A named file wins: when FilePath is set, options.Version is not looked at. With neither set the
// result is the default PackageInfo. Only the download path asks for confirmation, and it does so
// after everything that can fail without a download has been tried.
Result<PackageInfo> PreparePackage(const Context& ctx, config::Env& env, const UpgradeOptions& options,
                                   const LowLevelCommands& lowlevel) {
  const system::HostList hosts = env.State->Read();
  if (auto st = connectAll(ctx, env, hosts); !st) return Fail(st.error());

  if (!options.FilePath.String().empty()) {
    const std::string path = options.FilePath.String();
    auto meta = lowlevel.InspectPackageFile(env, path);
    if (!meta) return Fail(meta.error());
    if (meta->Type->NeedsRoot()) {
      if (auto st = raiseAll(ctx, env, hosts, Privilege::Root); !st) return Fail(st.error());
    }
    auto version = parseVersion(meta->Version);
    if (!version) return Fail(version.error());
    return PackageInfo{*version, path, [] {}};
  }

  if (!options.Version.IsSet()) return PackageInfo{};

  const std::string release = options.Version.String();
  // A format forced by the operator skips detection altogether, which is how a system carrying
  // both dpkg and rpm gets past the error below.
  system::pkg::TypePtr type = options.ForcePackageFormat.PackageManager();
  if (!type) {
    auto detected = lowlevel.DetectPackageManager(ctx, env, hosts);
    if (!detected) {
      // Matched by text, so the error is recognised even with context wrapped around it. It is
      // swapped for advice naming the flag to use; other detection errors pass through unchanged.
      if (detected.error().What().find(system::pkg::ErrMultiplePackageManagers.What()) != std::string::npos) {
        return Fail(Error("Both dpkg and rpm package managers found on the system. Please re-run the command with "
                          "--force-package-format specifying which package format to use"));
      }
      return Fail(detected.error());
    }
    type = *detected;
  }
  if (type->NeedsRoot()) {
    if (auto st = raiseAll(ctx, env, hosts, Privilege::Root); !st) return Fail(st.error());
  }
  auto spec = ostrel::ResolveServerVersion(ctx, env.Downloader, release, type);
  if (!spec) return Fail(spec.error());
  auto target = parseVersion(spec->Version);
  if (!target) return Fail(target.error());
  auto installed = lowlevel.GetInstalledPackages(ctx, env, hosts, type);
  if (!installed) return Fail(installed.error());
  // One active package at another version, on any host, is enough. With target 7.1.4 and hosts at
  // 7.1.4 and 7.1.2, the second host sets the flag and ends the search; with both at 7.1.4 it
  // stays false and nothing is downloaded. Inactive packages are passed over.
  bool needed = false;
  for (const system::HostPtr& host : hosts) {
    auto it = installed->find(host->ID());
    if (it == installed->end()) continue;
    for (const system::PackageInfo& p : it->second) {
      if (p.Active && p.Version != target->String()) needed = true;
    }
    if (needed) break;
  }
  if (!needed) return Fail(Error("The selected version is already installed on all hosts"));
  if (auto st = env.Io->CommitChanges(UpgradeCommitMessageDownload(options, *spec)); !st) return Fail(st.error());
  (void)env.Io->Spin(fmt::format("Downloading dravin-server {}", release));
  auto file = ostrel::DownloadServer(ctx, *env.Io, *env.Fs, release, type, env.Downloader);
  // Stopped before the result is examined, so the spinner is gone on both the failure and the
  // success path.
  env.Io->StopSpin();
  if (!file) {
    (void)env.Io->Fail(fmt::format("Failed to download dravin-server {}", release));
    return Fail(file.error());
  }
  (void)env.Io->Succeed(fmt::format("Downloaded dravin-server {}", release));
  // Calling an empty std::function throws, so a download without a cleanup gets a no-op instead.
  // From here on the caller is responsible for running DeleteFile.
  return PackageInfo{*target, file->Path, file->Cleanup ? file->Cleanup : [] {}};
}

// Requires all nodes to run one version of at least MinVersion, then compares it with dravinctl
// and with `target`. Any node that cannot be reached or gives no answer fails the whole check,
// since an unknown version could hide a mixed cluster.
Result<CompareVersions> CheckVersions(const Context& ctx, config::Env& env,
                                      const std::optional<SemanticVersion>& target) {
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return Fail(listed.error());
  constexpr const char* kOffline =
      "Could not check the versions of the nodes in the cluster, at least one node might be offline";
  std::vector<SemanticVersion> versions;
  for (const cluster::Node& n : nodes) {
    auto conn = host_connector::NewNodeConnector(ctx, env, n);
    if (!conn) return Fail(conn.error());
    auto q = conn->Query(ctx, "SELECT @@dravin_version as version");
    if (!q) return Fail(Wrap(q.error(), kOffline));
    if (q->Rows.empty()) return Fail(Wrap(Errorf("node {} answered no version", n.String()), kOffline));
    auto it = q->Rows.front().find("version");
    auto v = SemanticVersion::Parse(it == q->Rows.front().end() ? "" : it->second);
    if (!v) return Fail(Wrap(v.error(), "Could not parse the server version"));
    // Tested per node before the nodes are compared with each other, so a node that is too old is
    // reported as such and not as a mismatch.
    if (*v < MinVersion) {
      return Fail(Errorf("Node is running dravin version {}, minimum version to use this tool is {}", v->String(),
                         MinVersion.String()));
    }
    versions.push_back(*v);
  }
  // Needed before front(), which is undefined on an empty vector.
  if (versions.empty()) return Fail(Error("the cluster has no nodes"));
  const SemanticVersion current = versions.front();
  // The first node is the reference: nodes at 7.1.4, 7.1.4 and 7.1.2 fail with a message naming
  // 7.1.4 and 7.1.2.
  for (const SemanticVersion& v : versions) {
    if (v != current) {
      return Fail(Errorf("There are nodes running different Dravin versions: {} and {}", current.String(),
                         v.String()));
    }
  }
  auto ctl = master->Ctl->Version(ctx);
  if (!ctl) return Fail(Wrap(ctl.error(), "Could not check the version of the current dravinctl installation"));
  auto ctlVersion = SemanticVersion::Parse(ctl->Version);
  if (!ctlVersion) return Fail(Errorf("Invalid dravinctl version: {}", ctl->Version));
  // Without a package, dravinctl stands in for the destination. Nodes at 7.1.2 beside a dravinctl
  // at 7.1.4 give {true, 7.1.2, 7.1.4}, so the restart is planned as an upgrade.
  if (!target) {
    if (*ctlVersion == current) return CompareVersions{};
    return CompareVersions{true, current, *ctlVersion};
  }
  // With a package a mismatch is only printed, because the destination comes from `target` and not
  // from dravinctl.
  if (*ctlVersion != current) {
    (void)env.Io->Println(fmt::format("dravinctl and runtime dravin nodes are running different versions: {} and {} "
                                      "respectively",
                                      ctlVersion->String(), current.String()));
  }
  if (*target == current) {
    return Fail(Errorf("Cannot install Dravin {}: the cluster is already running this version", target->String()));
  }
  return CompareVersions{true, current, *target};
}

std::string StepInstallPackage::Name() const {
  return fmt::format("Install dravin-server {} on all hosts", DestVersion.String());
}

Status StepInstallPackage::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  // Runs on every return, early errors included. Being declared first, it is destroyed last, after
  // the other locals of this function. With DeleteWhenDone false the file stays for the plan's
  // onRunEnd.
  struct Cleanup {
    const StepInstallPackage& step;
    ~Cleanup() {
      if (step.DeleteWhenDone && step.DeleteFile) step.DeleteFile();
    }
  } cleanup{*this};
  const system::HostList hosts = env.State->Read();
  // This sets every host to Privilege::None, so a raise made in PreparePackage does not carry over
  // and root is requested again below.
  if (auto st = connectAll(ctx, env, hosts); !st) return st;
  auto meta = Lowlevel->InspectPackageFile(env, PackagePath);
  if (!meta) return Fail(meta.error());
  auto installed = Lowlevel->GetInstalledPackages(ctx, env, hosts, meta->Type);
  if (!installed) return Fail(installed.error());
  // Built once and handed to every unit by pointer, so it must stay alive until the units have
  // finished.
  const package_utils::InstalledNames index = package_utils::IndexInstalledNames(*installed, meta->Type);
  if (meta->Type->NeedsRoot()) {
    if (auto st = raiseAll(ctx, env, hosts, Privilege::Root); !st) return st;
  }
  util::Channel<package_utils::InstallReport> reports;
  // The lambda captures a shared_ptr copy rather than `this`, which keeps the commands alive for
  // as long as a unit holds the installer.
  std::shared_ptr<const LowLevelCommands> lowlevel = Lowlevel;
  auto installer = [lowlevel](const Context& c, config::Env& e, const system::HostPtr& h,
                              const system::pkg::TypePtr& t, const std::string& p) {
    return lowlevel->Install(c, e, h, t, p);
  };
  std::vector<util::ParallelWorkUnit> units;
  for (const system::HostPtr& host : hosts) {
    units.push_back(package_utils::InstallHelper(env, host, *meta, installer, reports, &index, PackagePath));
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  return package_utils::PrintInstallReports(env, *meta, reports, done, static_cast<int>(hosts.size()));
}

}  // namespace rigkit::upgrade_steps
