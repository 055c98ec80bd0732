/*
 * Installs a dravin-server package on the chosen hosts, from a local file or from a download. Flag
 * conflicts are rejected in PreRun; runInstall then connects the hosts, settles the package type,
 * raises privileges if that type needs root, and asks for confirmation before it downloads or
 * installs anything. Both routes meet again once a package path is known, and from there one work
 * unit per host runs in parallel. Calls that touch packages go through InstallCommands, so the
 * flow itself does not depend on how they are carried out.
 */
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "rigkit/package_utils/install.h"
#include "util/channel.h"
#include "util/dry_run.h"
#include "util/parallel.h"
#include "util/path.h"
#include "util/pflag_cli11.h"

namespace rigkit::deploy::cmd {

namespace {

constexpr const char* kTitle = "Rigkit will perform the following actions:";
constexpr const char* kBothManagers =
    "both dpkg and rpm package managers found on the system. Please re-run the command with "
    "--force-package-format specifying which package format to use";

std::vector<util::outline::Item> installEntries(const system::HostList& hosts, const std::string& version) {
  std::vector<util::outline::Item> items;
  for (const auto& h : hosts) items.emplace_back(fmt::format("Install dravin-server {} on {}", version, h->Hostname()));
  return items;
}

// Removes the downloaded package on every way out of the command.
struct CleanupOnExit {
  // Stays empty until a download has succeeded, so a package the operator supplied with
  // --file-path is never removed.
  std::function<void()> fn;
  ~CleanupOnExit() {
    if (fn) fn();
  }
};

// Each step returns at its first error, so a failure before the parallel part leaves every host
// without the new package.
Status runInstall(config::Env& env, const InstallCommands& lowlevel, const InstallOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto& io = *env.Io;
  auto hosts = ChooseHosts(env, o.Hosts, o.All);
  if (!hosts) return Fail(hosts.error());
  // Comes before ConnectHosts, so a refused selection costs no connection.
  if (auto st = RefusePinnedDravinctl(*hosts); !st) return st;
  if (auto st = ConnectHosts(ctx, env, *hosts); !st) return st;

  system::pkg::TypePtr type;
  std::string path;
  // Declared outside the branches because the downloaded file must last until the installs have
  // finished; inside the else block it would be removed before they began.
  CleanupOnExit cleanup;
  if (!o.FilePath.Path().empty()) {
    auto meta = lowlevel.InspectPackageFile(env, o.FilePath.Path());
    if (!meta) return Fail(meta.error());
    // The file itself decides the type here; --force-package-format is not consulted on this
    // route.
    type = meta->Type;
    if (type->NeedsRoot()) {
      if (auto st = RaiseHostsToRoot(ctx, env, *hosts); !st) return st;
    }
    if (auto st = io.CommitChanges(installCommitMessageFile(*hosts, *meta)); !st) return st;
    path = o.FilePath.Path();
  } else {
    // Without --version the release asked for is "latest"; the confirmation shows the version
    // resolved from it.
    const std::string release = o.Version.IsSet() ? o.Version.String() : "latest";
    type = o.ForcePackageFormat.PackageManager();
    // A null type means that no format was forced, and only then are the hosts asked which package
    // manager they have.
    if (!type) {
      auto detected = lowlevel.DetectPackageManager(ctx, env, *hosts);
      if (!detected) {
        // Compares message text, so the case is recognised even when the error is embedded in a
        // longer message. The replacement tells the operator which flag settles the choice.
        if (detected.error().What().find(system::pkg::ErrMultiplePackageManagers.What()) != std::string::npos) {
          return Fail(Error(kBothManagers));
        }
        return Fail(detected.error());
      }
      type = *detected;
    }
    if (type->NeedsRoot()) {
      if (auto st = RaiseHostsToRoot(ctx, env, *hosts); !st) return st;
    }
    // Resolved before the confirmation so that the operator agrees to a concrete version, and an
    // unknown release fails before the question is asked.
    auto spec = ostrel::ResolveServerVersion(ctx, env.Downloader, release, type);
    if (!spec) return Fail(spec.error());
    if (auto st = io.CommitChanges(installCommitMessageDownload(*hosts, o, *spec)); !st) return st;

    (void)io.Spin(fmt::format("Downloading dravin-server {}", release));
    auto file = ostrel::DownloadServer(ctx, io, *env.Fs, release, type, env.Downloader);
    if (!file) {
      (void)io.Fail(fmt::format("Failed to download dravin-server {}", release));
      return Fail(file.error());
    }
    // Set as soon as the file exists, so the returns below also remove it.
    cleanup.fn = file->Cleanup;
    (void)io.Succeed(fmt::format("Downloaded dravin-server {}", release));
    path = file->Path;
  }

  // The path may now be a fresh download, so the metadata used from here on is read from the
  // actual file on both routes.
  auto meta = lowlevel.InspectPackageFile(env, path);
  if (!meta) return Fail(meta.error());
  // Only tar packages need an install directory on the host. All hosts are checked before the
  // first install, so one unsuitable host stops the run instead of leaving it half done.
  if (meta->Type->EQ(*system::pkg::Tar())) {
    if (auto st = checkHostsHaveTarInstallDir(*hosts, path, ostrel::CurrentSettings().DocsSiteURL); !st) return st;
  }

  auto installed = lowlevel.GetInstalledPackages(ctx, env, *hosts, type);
  if (!installed) return Fail(installed.error());
  // The work units receive the address of this index, so it has to live until
  // ParallelExecuteWithCancel has returned.
  const package_utils::InstalledNames index = package_utils::IndexInstalledNames(*installed, type);

  (void)io.Spin(fmt::format("Installing {}", meta->Name));
  util::Channel<package_utils::InstallReport> reports;
  auto installer = [&lowlevel](const Context& c, config::Env& e, const system::HostPtr& h,
                               const system::pkg::TypePtr& t, const std::string& p) {
    return lowlevel.Install(c, e, h, t, p);
  };
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(hosts->size());
  for (const auto& host : *hosts) {
    units.push_back(package_utils::InstallHelper(env, host, *meta, installer, reports, &index, path));
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  // The reports and the outcome of the parallel run are judged together here; the success record
  // is written only if this passes.
  if (auto st = package_utils::PrintInstallReports(env, *meta, reports, done, static_cast<int>(hosts->size())); !st) {
    return st;
  }
  return io.Output(outputv1::Success());
}

}  // namespace

// Looks at the flags alone. Giving neither --host nor --all passes here, and ChooseHosts then
// receives an empty list with All false.
Status CheckInstallOptions(const InstallOptions& o) {
  if (o.Version.IsSet() && !o.FilePath.Path().empty()) {
    return Fail(Error("the --version and --file-path arguments cannot be used together"));
  }
  if (!o.Hosts.empty() && o.All) return Fail(Error("the --host and --all arguments cannot be used together"));
  return Ok();
}

std::string installCommitMessageFile(const system::HostList& hosts, const system::pkg::Metadata& metadata) {
  return util::DryRunMessage(kTitle, util::outline::Tree(installEntries(hosts, metadata.Version)));
}

std::string installCommitMessageDownload(const system::HostList& hosts, const InstallOptions& o,
                                         const ostrel::PackageSpec& release) {
  const std::string version = package_utils::FormatVersion(o.Version, release);
  // The empty item separates the download line from the per-host install lines.
  std::vector<util::outline::Item> items{fmt::format("Download dravin-server {}", version), ""};
  for (auto& item : installEntries(hosts, version)) items.push_back(std::move(item));
  return util::DryRunMessage(kTitle, util::outline::Tree(items));
}

Status checkHostsHaveTarInstallDir(const system::HostList& hosts, const std::string& path,
                                   const std::string& docsSite) {
  size_t missing = 0;
  // Counts every host that lacks the directory instead of stopping at the first, so the message
  // gives the full extent: one of three hosts without it reads "1/3 hosts".
  for (const auto& h : hosts) missing += h->TarInstallDir().empty() ? 1 : 0;
  if (missing == 0) return Ok();
  return Fail(Errorf(
      "Unable to install tar package {} on {}/{} hosts because they are missing a \"tar-install-dir\".\n"
      "In order to install a tar package onto a host you must register that host with the \"--tar-install-dir\" "
      "flag.\n"
      "For example: dravin-rigkit-config register-host --host foobar --tar-install-dir /path/to/directory\n\n"
      "To learn more about this feature refer to our documentation: {}/platform-redir/tar-install\n",
      path, missing, hosts.size(), docsSite));
}

std::unique_ptr<rigkit::cmd::Command> Install(std::shared_ptr<config::Env> env,
                                              std::shared_ptr<const InstallCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("install", "Install dravin-server on a host");
  cmd->App().allow_extras(false);
  // The options are bound to the fields of this object and both callbacks read it later, so the
  // callbacks share ownership of it beyond this function.
  auto o = std::make_shared<InstallOptions>();
  CLI::App& app = cmd->App();
  // The delimiter lets one flag carry several hosts: "--host a,b" gives two entries.
  app.add_option("--host", o->Hosts, "Specify host(s) to use")->delimiter(',')->type_name("strings");
  app.add_flag("--all", o->All, "Use all hosts");
  util::AddPflag(app, "--file-path", o->FilePath, "The dravin-server package to install");
  util::AddPflag(app, "--force-package-format", o->ForcePackageFormat,
                 "Specify 'deb' or 'rpm' package format. Required if you have both package managers installed.");
  util::AddPflag(app, "--version", o->Version, "The version of dravin-server to install")->default_str("");

  cmd->PreRun = [o]() { return CheckInstallOptions(*o); };
  cmd->Run = [env, lowlevel, o]() { return runInstall(*env, *lowlevel, *o); };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
