// Which server package an upgrade installs and which versions it moves
// between: the package is a file the operator names, a release downloaded
// after confirmation, or none (a rolling restart); the versions come from
// every node and from the installed dravinctl. And the plan step that
// installs the package on every host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "rigkit/cluster/semantic_version.h"
#include "rigkit/ostrel/ostrel.h"
#include "upgrade_steps/low_level_commands.h"
#include "upgrade_steps/step.h"
#include "upgrade_steps/upgrade_steps.h"

namespace rigkit::upgrade_steps {

// The package an upgrade installs.
struct PackageInfo {
  cluster::SemanticVersion Version;  // 0.0.0 without a package
  std::string PackagePath;           // on the management host; empty without a package
  // Removes a downloaded file; does nothing for a file the operator named.
  std::function<void()> DeleteFile = [] {};
};

// Connects every registered host at level 0, then finds the package and
// raises every host to root where its format needs it.
[[nodiscard]] Result<PackageInfo> PreparePackage(const Context& ctx, config::Env& env, const UpgradeOptions& options,
                                                 const LowLevelCommands& lowlevel);

// The versions of the nodes and of dravinctl; `target` is the package's
// version, none for a restart without a package.
[[nodiscard]] Result<CompareVersions> CheckVersions(const Context& ctx, config::Env& env,
                                                    const std::optional<cluster::SemanticVersion>& target);

// The confirmation shown before a release is downloaded.
std::string UpgradeCommitMessageDownload(const UpgradeOptions& options, const ostrel::PackageSpec& release);

class StepInstallPackage final : public Step {
 public:
  std::string PackagePath;
  std::function<void()> DeleteFile = [] {};
  cluster::SemanticVersion DestVersion;
  std::shared_ptr<const LowLevelCommands> Lowlevel;
  // Whether Execute removes the package file when it ends. An online plan
  // keeps it for its recovery plan and removes it itself.
  bool DeleteWhenDone = true;

  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) override;
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override;
  Status Undo(const Context&, config::Env&) override { return Ok(); }
};

}  // namespace rigkit::upgrade_steps
