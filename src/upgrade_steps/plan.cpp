/*
 * Composes the ordered step lists for an upgrade or a restart. GetSteps obtains the package, gets
 * the version pair from CheckVersions, applies the online rules and fills the preliminary, main
 * and final lists, with most choices resting on options.Online, hasPackage and `crossing`. For an
 * online plan it calls itself once to build the offline fallback around the same package.
 * Initialisation comes last, when the lists are complete.
 */
#include "upgrade_steps/plan.h"

#include <fmt/core.h>

#include "rigkit/config/env.h"
#include "upgrade_steps/check_steps.h"
#include "upgrade_steps/cluster_steps.h"
#include "upgrade_steps/node_steps.h"
#include "util/fatal.h"

namespace rigkit::upgrade_steps {

namespace {

using cluster::SemanticVersion;
using cluster::VersionConstraint;

// The ranges are literals in this source, so one that does not parse is reported as an internal
// error and not as bad input.
Result<bool> within(const SemanticVersion& v, std::string_view range) {
  auto c = VersionConstraint::Parse(range);
  if (!c) return Fail(Wrap(c.error(), "internal error on parsing constrains."));
  return c->Check(v);
}

}  // namespace

Status CheckOnlineUpgradeRules(const CompareVersions& versions) {
  const SemanticVersion& from = versions.CurrentVersion;
  const SemanticVersion& to = versions.NewVersion;
  // Looks at the starting version alone: 7.0.5 is refused whatever the target. In semantic version
  // order -0 sorts before a version's other pre-releases, so the upper bound leaves out those of
  // 7.0.8.
  auto rule1 = within(from, ">=7.0.0-0 <7.0.8-0");
  if (!rule1) return Fail(rule1.error());
  if (*rule1) return Fail(Error("online upgrade is disabled from all versions from 7.0.0 and below 7.0.8."));
  auto toSeven = within(to, ">=7.0.0-0");
  auto fromSix = within(from, ">=6.0.0-0 <7.0.0-0");
  auto fromAllowed = within(from, "6.7.x >=6.7.28-0 || 6.8.x >=6.8.19-0");
  auto toAllowed = within(to, ">=7.0.14-0");
  // All four results are checked here because the conditions below dereference them without
  // looking.
  for (const auto* r : {&toSeven, &fromSix, &fromAllowed, &toAllowed}) {
    if (!*r) return Fail(r->error());
  }
  // From 6.7.20 to 7.1.0 stops here. From 6.8.19 to 7.0.10 passes this rule and stops at the next,
  // while 6.8.19 to 7.0.14 passes both. A move within 6.x meets neither, as toSeven is false.
  if (*toSeven && *fromSix && !*fromAllowed) {
    return Fail(Error("online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+."));
  }
  if (*toSeven && *fromSix && !*toAllowed) {
    return Fail(Error("online upgrade from 6.x is allowed only to 7.0.14 or greater versions."));
  }
  return Ok();
}

Result<std::shared_ptr<UpgradeSteps>> GetSteps(const Context& ctx, config::Env& env, const UpgradeOptions& options,
                                               std::shared_ptr<const LowLevelCommands> lowlevel, bool forRecovery,
                                               const std::optional<PackageInfo>& existingPackageInfo) {
  // The two arguments must agree; a caller that breaks this has a programming error, not a
  // condition to report.
  if (forRecovery != existingPackageInfo.has_value()) {
    util::Fatal("recovery must already have a PackageInfo, if it's not recovery it should not be provided");
  }
  auto plan = std::make_shared<UpgradeSteps>();
  plan->online = options.Online;

  PackageInfo package;
  if (existingPackageInfo) {
    package = *existingPackageInfo;
  } else {
    auto prepared = PreparePackage(ctx, env, options, *lowlevel);
    if (!prepared) return Fail(prepared.error());
    package = *prepared;
  }
  // Taken from the options rather than from `package`, since a restart also has a PackageInfo,
  // whose 0.0.0 must not reach CheckVersions as a target.
  const bool hasPackage = !options.FilePath.String().empty() || options.Version.IsSet();
  auto versions = CheckVersions(ctx, env, hasPackage ? std::optional(package.Version) : std::nullopt);
  if (!versions) return Fail(versions.error());
  plan->compareVersions = std::make_shared<CompareVersions>(*versions);
  if (options.Online) {
    if (auto st = CheckOnlineUpgradeRules(*versions); !st) {
      return Fail(Wrapf(st.error(), "Cannot perform online upgrade from the current version {} to the new version {}",
                        versions->CurrentVersion.String(), versions->NewVersion.String()));
    }
  }
  // True only when the move starts below FirstRepllogVersion and ends at or above it. The extra
  // checks, the replication step and the second snapshot all hang on it.
  const bool crossing = versions->CurrentVersion < FirstRepllogVersion && versions->NewVersion >= FirstRepllogVersion;
  const std::string leafFailureDetection = versions->NeedsUpgrade ? "OFF" : "";

  // Preliminary list.
  if (options.Online && crossing) plan->preliminarySteps.Append(std::make_shared<StepPrepareForOnlineUpgrade>());
  auto health = std::make_shared<StepHealthCheck>();
  health->Online = options.Online;
  plan->preliminarySteps.Append(health);
  if (crossing) {
    plan->preliminarySteps.Append(std::make_shared<StepCheckDurability>(), std::make_shared<StepCheckDR>(),
                                  std::make_shared<StepCheckColumnstore>(), std::make_shared<StepCheckNoRebalance>());
  }
  // Last in the list, so it is reached only once the checks before it have succeeded.
  plan->preliminarySteps.Append(std::make_shared<StepSnapshotDatabases>(false));

  // Main list.
  if (hasPackage) {
    auto install = std::make_shared<StepInstallPackage>();
    install->PackagePath = package.PackagePath;
    install->DeleteFile = package.DeleteFile;
    install->DestVersion = package.Version;
    install->Lowlevel = lowlevel;
    // The online plan and its recovery plan share the file; the online
    // plan removes it when its run ends.
    install->DeleteWhenDone = !options.Online && !forRecovery;
    plan->mainSteps.Append(install);
    // The recovery plan is built with Online unset, so it gets no onRunEnd of its own. It runs
    // inside the online plan's Run, and the file therefore outlives both.
    if (options.Online) plan->onRunEnd = package.DeleteFile;
  }
  if (crossing) {
    auto sync = std::make_shared<StepUpgradeDatabasesToSyncReplication>();
    // A recovery run can follow an online run that already went through this step, so failure is
    // tolerated only there.
    sync->IgnoreFailure = forRecovery;
    plan->mainSteps.Append(sync);
  }
  auto config = std::make_shared<StepUpdateConfig>();
  config->LeafFailureDetection = leafFailureDetection;
  if (options.Online) {
    config->AutoAttach = "OFF";
    // 86400 seconds is 24 hours.
    config->AttachRebalanceDelaySeconds = "86400";
  } else {
    config->IgnoreFailure = forRecovery;
  }
  plan->mainSteps.Append(config);
  if (options.Online) {
    // Group 1 is detached, restarted and attached again before group 2 is touched. Since a list
    // stops at its first error, a failed attach of group 1 keeps group 2 from being detached.
    for (int64_t group : {1, 2}) {
      auto detach = std::make_shared<StepDetachLeaves>();
      detach->Group = group;
      detach->TestPrompt = options.TestPrompts;
      auto leaves = std::make_shared<StepUpgradeLeaves>();
      leaves->Group = group;
      leaves->DisableAutoRestart = options.DisableAutoRestart;
      auto attach = std::make_shared<StepAttachLeaves>();
      attach->Group = group;
      plan->mainSteps.Append(detach, leaves, attach);
    }
    auto aggs = std::make_shared<StepUpgradeAggregators>();
    aggs->DisableAutoRestart = options.DisableAutoRestart;
    auto master = std::make_shared<StepUpgradeMaster>();
    master->DisableAutoRestart = options.DisableAutoRestart;
    plan->mainSteps.Append(aggs, master);
  } else {
    auto cluster = std::make_shared<StepUpgradeCluster>();
    cluster->DisableAutoRestart = options.DisableAutoRestart;
    plan->mainSteps.Append(cluster);
  }

  // Final list.
  auto wait = std::make_shared<StepWaitForRecovery>();
  wait->ForReplLog = crossing;
  plan->finalSteps.Append(wait);
  if (crossing) {
    plan->finalSteps.Append(std::make_shared<StepUpgradeVariables>(), std::make_shared<StepSnapshotDatabases>(true));
  }
  if (options.Online) plan->finalSteps.Append(std::make_shared<StepRebalancePartitions>());

  if (options.Online) {
    // Online must stay unset here, or the call below would recurse without end. SkipPreChecks need
    // not be copied, because the recovery plan's preliminary list is cleared anyway.
    UpgradeOptions offline;
    offline.Version = options.Version;
    offline.FilePath = options.FilePath;
    offline.ForcePackageFormat = options.ForcePackageFormat;
    offline.TestPrompts = options.TestPrompts;
    offline.DisableAutoRestart = options.DisableAutoRestart;
    auto recovery = GetSteps(ctx, env, offline, lowlevel, true, package);
    if (!recovery) return Fail(recovery.error());
    (*recovery)->preliminarySteps.Clear();
    plan->recoverySteps = *recovery;
  }
  // Drops the entire list, the snapshot included, and does so before Init so that the dropped
  // steps are not initialised.
  if (options.SkipPreChecks) plan->preliminarySteps.Clear();
  // Reaches into recoverySteps too, which its own GetSteps call has already initialised, so Init
  // of those steps must tolerate a second call.
  if (auto st = plan->Init(ctx, env); !st) return Fail(st.error());
  return plan;
}

}  // namespace rigkit::upgrade_steps
