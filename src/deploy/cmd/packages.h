// The server-package commands of dravin-deploy: install, list-versions,
// uninstall and upgrade, and the host choice and connection steps they share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/lowlevel/commands.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/ostrel/ostrel.h"
#include "rigkit/system/host.h"
#include "rigkit/system/pkg/pkg.h"
#include "upgrade_steps/low_level_commands.h"
#include "upgrade_steps/upgrade_steps.h"
#include "util/channel.h"
#include "util/parallel.h"
#include "util/pflag.h"

namespace rigkit::deploy::cmd {

// What install and list-versions see of the package operations.
using InstallCommands = upgrade_steps::LowLevelCommands;
using UninstallCommands = lowlevel::UninstallCommands;

struct InstallOptions {
  ostrel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  system::pkg::PackageFormatFlag ForcePackageFormat;
  std::vector<std::string> Hosts;
  bool All = false;
};

struct UninstallOptions {
  std::string Version;
  bool AllVersions = false;
  std::vector<std::string> Hosts;
  bool All = false;
};

std::unique_ptr<rigkit::cmd::Command> Install(std::shared_ptr<config::Env> env,
                                              std::shared_ptr<const InstallCommands> lowlevel);
std::unique_ptr<rigkit::cmd::Command> ListVersions(std::shared_ptr<config::Env> env,
                                                   std::shared_ptr<const InstallCommands> lowlevel);
std::unique_ptr<rigkit::cmd::Command> Uninstall(std::shared_ptr<config::Env> env,
                                                std::shared_ptr<const UninstallCommands> lowlevel);
// The whole cluster through the upgrade plan, which needs the same package
// operations as install.
std::unique_ptr<rigkit::cmd::Command> Upgrade(std::shared_ptr<config::Env> env,
                                              std::shared_ptr<const InstallCommands> lowlevel);

// The flag conflicts, checked before any host is touched.
[[nodiscard]] Status CheckInstallOptions(const InstallOptions& o);
[[nodiscard]] Status CheckUninstallOptions(const UninstallOptions& o);
// Also sets the version to the latest production release when neither a
// version nor a file is given; `interactive` is false under --yes.
[[nodiscard]] Status CheckUpgradeOptions(upgrade_steps::UpgradeOptions& o, bool interactive);

// The names in order, each at its first place only: a host named twice
// would get two units running its package tool at once.
std::vector<std::string> FirstOccurrences(const std::vector<std::string>& names);

// The named hosts by exact hostname (in the order given), else every
// registered host with `all`, else the operator's pick.
[[nodiscard]] Result<system::HostList> ChooseHosts(config::Env& env, const std::vector<std::string>& names, bool all);

// Refuses tar hosts registered with their own dravinctl path: an install there
// would mark another package current while the host keeps running the
// pinned dravinctl, and report a change that did not happen.
[[nodiscard]] Status RefusePinnedDravinctl(const system::HostList& hosts);

// Connects every host, then sets each to `level`, one host after the other.
[[nodiscard]] Status ConnectHosts(const Context& ctx, config::Env& env, const system::HostList& hosts);
[[nodiscard]] Status RaiseHostsToRoot(const Context& ctx, config::Env& env, const system::HostList& hosts);

std::string installCommitMessageFile(const system::HostList& hosts, const system::pkg::Metadata& metadata);
std::string installCommitMessageDownload(const system::HostList& hosts, const InstallOptions& o,
                                         const ostrel::PackageSpec& release);
// The error when some hosts have no tar install directory; `docsSite` is
// the documentation site the message points into.
[[nodiscard]] Status checkHostsHaveTarInstallDir(const system::HostList& hosts, const std::string& path,
                                                 const std::string& docsSite);

std::string uninstallAllCommitMessage(const system::HostList& hosts);
std::string uninstallOneCommitMessage(const system::HostList& hosts, const std::string& version);

// The outcome of one host's removal unit.
struct uninstallReport {
  std::optional<Error> err;
  std::string hostname;
};

// Prints each report as it arrives ("n/hosts"), then the summary (for
// `version`, or for all versions when it is empty); the error of the last
// failed report, or "aborting (...)" when some host never reported.
[[nodiscard]] Status printUninstallReports(config::Env& env, const util::Channel<uninstallReport>& reports,
                                           const util::ParallelDoneChan& finished, int hosts,
                                           const std::string& version);

}  // namespace rigkit::deploy::cmd
