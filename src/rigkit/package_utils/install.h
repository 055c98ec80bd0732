// Installing one package file on many hosts in parallel, with a progress
// line per host, and the display text of a resolved release.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rigkit/ostrel/ostrel.h"
#include "rigkit/system/host.h"
#include "rigkit/system/package_info.h"
#include "rigkit/system/pkg/pkg.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/string_set.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::package_utils {

// The outcome of one host's install unit.
struct InstallReport {
  std::optional<Error> err;  // none: installed, or already there
  bool hasPackage = false;   // it was already installed; nothing was done
  std::string name;          // the package's name
  std::string hostname;
};

// What installs a package file on one host (Commands::Install).
using Installer = std::function<Status(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                       const system::pkg::TypePtr& type, const std::string& path)>;

// Per host ID, the names of its installed packages.
using InstalledNames = std::map<system::HostID, util::StringSet>;

// The names index of the packages installed per host. On tar hosts only the
// active package counts, under its install path and its directory's name.
InstalledNames IndexInstalledNames(const std::map<system::HostID, std::vector<system::PackageInfo>>& installed,
                                   const system::pkg::TypePtr& type);

// The work unit that installs the package at `path` on `host` unless the
// host already has it, and sends exactly one report.
util::ParallelWorkUnit InstallHelper(config::Env& env, system::HostPtr host, system::pkg::Metadata metadata,
                                     Installer installer, util::Channel<InstallReport> reports,
                                     const InstalledNames* installed, std::string path);

// Prints each report as it arrives ("n/hosts"), then the summary; the error
// of the last failed report, or none.
[[nodiscard]] Status PrintInstallReports(config::Env& env, const system::pkg::Metadata& metadata,
                                         const util::Channel<InstallReport>& reports,
                                         const util::ParallelDoneChan& finished, int hosts);

// The display text of a resolved release, as the operator named it.
std::string FormatVersion(const ostrel::ReleaseSpec& spec, const ostrel::PackageSpec& release);

}  // namespace rigkit::package_utils
