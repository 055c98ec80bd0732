// The plan of an upgrade or a rolling restart: three lists of undoable
// steps run in order, the offline plan an online one falls back to, and
// the restore pass that undoes every completed step on the way out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rigkit/cluster/semantic_version.h"
#include "rigkit/ostrel/ostrel.h"
#include "rigkit/system/pkg/pkg.h"
#include "upgrade_steps/step.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::upgrade_steps {

// The first server version with the replication log; a plan crosses it when
// the running version is below and the new one at or above it (so 7.0.0
// pre-releases count as below).
inline const cluster::SemanticVersion FirstRepllogVersion{7, 0, 0, {}};
// The oldest running version an upgrade accepts.
inline const cluster::SemanticVersion MinVersion{6, 5, 0, {}};

// "M.m.p", with "-pre-release" when there is one.
std::string VersionText(const cluster::SemanticVersion& v);

// What the operator asked for.
struct UpgradeOptions {
  ostrel::ReleaseSpec Version;                        // a release to download, when set
  util::PflagAbsPath FilePath;                        // a local package file to install
  system::pkg::PackageFormatFlag ForcePackageFormat;  // unset: not forced
  bool Online = false;
  bool TestPrompts = false;
  bool SkipPreChecks = false;
  bool DisableAutoRestart = false;
};

struct CompareVersions {
  bool NeedsUpgrade = false;
  cluster::SemanticVersion CurrentVersion;  // both zero unless NeedsUpgrade
  cluster::SemanticVersion NewVersion;
};

inline constexpr std::string_view kRunSucceededLine = "Cluster online and all databases recovered";

class UpgradeSteps {
 public:
  Steps preliminarySteps;
  Steps mainSteps;
  Steps finalSteps;
  // The offline plan run when an online plan's main list fails; online
  // plans only.
  std::shared_ptr<UpgradeSteps> recoverySteps;
  std::shared_ptr<CompareVersions> compareVersions;
  bool online = false;
  // Runs when Run ends, after the restore pass: an online plan removes the
  // downloaded package here, since its recovery plan may need it after its
  // own install step has ended.
  std::function<void()> onRunEnd;

  // The three lists, then the recovery plan's; the first error stops it.
  [[nodiscard]] Status Init(const Context& ctx, config::Env& env);
  // The confirmation text of the plan (the recovery plan is not shown).
  std::string DryRunMessage() const;
  // Runs the lists; the restore pass runs on every way out.
  [[nodiscard]] Status Run(const Context& ctx, config::Env& env);
  // The restore pass: undoes the final, main and preliminary lists' done
  // steps and reports what could not be undone.
  void Undo(const Context& ctx, config::Env& env);
};

}  // namespace rigkit::upgrade_steps
