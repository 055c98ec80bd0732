// The plan of an upgrade or a rolling restart, composed from what the
// operator asked for and the versions the cluster runs.
#pragma once

#include <memory>
#include <optional>

#include "upgrade_steps/low_level_commands.h"
#include "upgrade_steps/package_steps.h"
#include "upgrade_steps/upgrade_steps.h"

namespace rigkit::upgrade_steps {

// Builds and initialises the plan. `forRecovery` builds the offline plan an
// online one falls back to, with the package the online plan prepared
// (`existingPackageInfo`, given exactly then).
[[nodiscard]] Result<std::shared_ptr<UpgradeSteps>> GetSteps(const Context& ctx, config::Env& env,
                                                             const UpgradeOptions& options,
                                                             std::shared_ptr<const LowLevelCommands> lowlevel,
                                                             bool forRecovery,
                                                             const std::optional<PackageInfo>& existingPackageInfo);

// No error when an online upgrade between the two versions is allowed;
// else the first rule broken.
[[nodiscard]] Status CheckOnlineUpgradeRules(const CompareVersions& versions);

}  // namespace rigkit::upgrade_steps
