// The package managers of the three formats: dpkg and rpm hosts through
// their package tools, tar hosts through the tar install database.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigkit/system/connection/connection.h"
#include "rigkit/system/local_fs.h"
#include "rigkit/system/pkg/pkg.h"
#include "rigkit/system/pkg/tar/package_db.h"
#include "rigkit/cluster/semantic_version.h"
#include "util/commander/commander.h"

namespace rigkit::system::pkg {

// Package names to versions.
using VersionMap = std::map<std::string, std::string>;

// The readers of the package tools' output. `dpkg-query --show` lines are
// "name version status" (installed server packages kept), `rpm --query
// --all` lines "name version"; `dpkg-query --search` must give one line
// "package: path".
[[nodiscard]] Result<VersionMap> ParseDpkgQueryShow(std::string_view output, const VersionedName& pattern);
[[nodiscard]] Result<VersionMap> ParseRpmQuery(std::string_view output, const VersionedName& pattern);
[[nodiscard]] Result<std::string> ParseDpkgQuerySearch(std::string_view output);

// What the dpkg and rpm managers share: the runner, the registered dravinctl
// path, and the capture-and-log rule of every package-tool command.
class ToolHost : public Manager {
 public:
  ToolHost(util::commander::Commander exec, std::string dravinctlPath, std::shared_ptr<io::API> logger)
      : Exec(std::move(exec)), DravinctlPath(std::move(dravinctlPath)), Logger(std::move(logger)) {}

  Result<std::vector<PackageInfo>> InstalledPackages(const Context& ctx) override;
  [[nodiscard]] virtual Result<VersionMap> InstalledVersions(const Context& ctx, const std::string& base) = 0;

  util::commander::Commander Exec;
  std::string DravinctlPath;
  std::shared_ptr<io::API> Logger;

 protected:
  // Runs the command with both outputs captured. A failure is logged at
  // level 2 with both outputs and returned; a success logs its error output
  // at level 3.
  [[nodiscard]] Result<util::commander::Captured> run(const Context& ctx, const std::string& program,
                                                      const std::vector<std::string>& args);
  // The same for a query whose "no" is an answer: that failure carries
  // NotThere.
  [[nodiscard]] Result<util::commander::Captured> query(const Context& ctx, const std::string& program,
                                                        const std::vector<std::string>& args);
  void logFailure(const std::string& label, const util::commander::Captured& c);
  void logSuccess(const std::string& label, const util::commander::Captured& c);

 private:
  // The package that holds the host's dravinctl; none when the host
  // answered that there is none.
  Result<std::optional<std::string>> activeServerPackage(const Context& ctx);
};

class DpkgHost final : public ToolHost {
 public:
  using ToolHost::ToolHost;
  Status Install(const Context& ctx, const std::string& path) override;
  Result<std::string> Owner(const Context& ctx, const std::string& path) override;
  Status Uninstall(const Context& ctx, const std::string& name) override;
  Result<VersionMap> InstalledVersions(const Context& ctx, const std::string& base) override;
};

class RPMHost final : public ToolHost {
 public:
  using ToolHost::ToolHost;
  Status Install(const Context& ctx, const std::string& path) override;
  Result<std::string> Owner(const Context& ctx, const std::string& path) override;
  Status Uninstall(const Context& ctx, const std::string& name) override;
  Result<VersionMap> InstalledVersions(const Context& ctx, const std::string& base) override;
};

// An installed tar package with its parsed version.
struct PackageVersion {
  tar::Package Package;
  cluster::SemanticVersion Version;
};

// The entry with the highest version; of equal ones the later. The list
// must not be empty.
const PackageVersion& BestPackage(const std::vector<PackageVersion>& packages);

// The default dravinctl configuration a first tar install writes.
inline constexpr std::string_view kDefaultDravinctlConfig =
    "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n";

// The top-level directory of `tar -tf` output: the first line that ends
// with "/" and holds no other "/", without it.
[[nodiscard]] Result<std::string> ParseTarListing(std::string_view output, const std::string& archive);

class TarHost final : public Manager {
 public:
  TarHost(std::shared_ptr<connection::Connection> conn, std::string installDir, std::string installState,
          std::string dravinctlPath, std::string dravinctlConfigPath);

  Status Install(const Context& ctx, const std::string& path) override;
  Result<std::vector<PackageInfo>> InstalledPackages(const Context& ctx) override;
  Result<std::string> Owner(const Context& ctx, const std::string& path) override;
  Status Uninstall(const Context& ctx, const std::string& path) override;
  // Package paths to canonical versions; the name is not used.
  [[nodiscard]] Result<VersionMap> InstalledVersions(const Context& ctx, const std::string& name);

  std::shared_ptr<connection::Connection> Connection;
  std::string InstallDir;
  std::string InstallState;
  std::string DravinctlPath;
  std::string DravinctlConfigPath;

 private:
  Result<std::vector<PackageVersion>> installedVersions(const Context& ctx);
  Result<std::string> tarRootDir(const Context& ctx, const std::string& archive);
  Status postInstall(const Context& ctx);
  // The package that holds the host's dravinctl; none when the database
  // or the host answered that there is none.
  Result<std::optional<std::string>> activeServerPackage(const Context& ctx);

  std::unique_ptr<connection::Fs> fs_;
  ConnectionContextFs dbFs_;
  tar::PackageDB db_;
};

std::unique_ptr<Manager> NewDpkgHost(const Host& host, std::shared_ptr<connection::Connection> conn,
                                     std::shared_ptr<io::API> io);
std::unique_ptr<Manager> NewRPMHost(const Host& host, std::shared_ptr<connection::Connection> conn,
                                    std::shared_ptr<io::API> io);
std::unique_ptr<Manager> NewTarHost(const Host& host, std::shared_ptr<connection::Connection> conn);

}  // namespace rigkit::system::pkg
