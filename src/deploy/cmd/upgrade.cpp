/*
 * Builds the upgrade command around one UpgradeOptions object that the flag parser, the pre-run
 * check and the run all share. Parsing fills the object, the check refuses conflicting flags and
 * settles a default version, and the run turns the result into a plan. The run counts on the check
 * having gone first, since it does not look at flag conflicts or a missing version itself.
 */
#include <CLI/CLI.hpp>

#include "deploy/cmd/packages.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/records.h"
#include "upgrade_steps/plan.h"
#include "util/pflag_cli11.h"

namespace rigkit::deploy::cmd {

namespace {

constexpr const char* kNoMaster =
    "refusing to upgrade a cluster with no master aggregator, make sure that a master aggregator exists in this "
    "cluster and it shows up in 'dravin-admin list-nodes' before continuing";

// Each step returns at its first failure, so the success record is output only after the whole
// plan has run.
Status runUpgrade(config::Env& env, const std::shared_ptr<const InstallCommands>& lowlevel,
                  const upgrade_steps::UpgradeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // The upgrade installs on every registered host.
  if (auto st = RefusePinnedDravinctl(env.State->Read()); !st) return st;
  // Why the master could not be found says nothing the operator can act
  // on beyond making one show up in list-nodes.
  if (auto master = env.Snapshot->LookupHostByMaster(ctx); !master) return Fail(Error(kNoMaster));
  // The plan has to exist before the confirmation, because the text put to CommitChanges comes
  // from it; a failed status there ends the command before Run.
  auto plan = upgrade_steps::GetSteps(ctx, env, o, lowlevel, false, std::nullopt);
  if (!plan) return Fail(plan.error());
  if (Status st = env.Io->CommitChanges((*plan)->DryRunMessage()); !st) return st;
  if (Status st = (*plan)->Run(ctx, env); !st) return st;
  return env.Io->Output(outputv1::Success());
}

}  // namespace

// Besides checking, this may write to `o`, so the run must use the same object.
Status CheckUpgradeOptions(upgrade_steps::UpgradeOptions& o, bool interactive) {
  if (o.Version.IsSet() && !o.FilePath.Path().empty()) {
    return Fail(Error("the --version and --file-path arguments cannot be used together"));
  }
  if (o.Online && !interactive) {
    return Fail(Error("the online upgrade is not available in non-interactive mode, arguments --online and --yes "
                      "cannot be used together"));
  }
  // With neither flag given the version becomes "latest"; with only --file-path it stays unset, so
  // the plan never gets both a version and a file.
  if (!o.Version.IsSet() && o.FilePath.Path().empty()) {
    if (Status st = o.Version.Set("latest"); !st) return st;
  }
  return Ok();
}

std::unique_ptr<rigkit::cmd::Command> Upgrade(std::shared_ptr<config::Env> env,
                                              std::shared_ptr<const InstallCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("upgrade",
                                                    "Upgrade the version of dravin-server for an entire cluster");
  cmd->App().allow_extras(false);
  // The flags are bound to fields of this object and written after this function has returned. The
  // closures below hold shares of it, which keep those fields alive as long as the command.
  auto o = std::make_shared<upgrade_steps::UpgradeOptions>();
  CLI::App& app = cmd->App();
  util::AddPflag(app, "--file-path", o->FilePath, "the dravin-server package to install");
  util::AddPflag(app, "--force-package-format", o->ForcePackageFormat,
                 "Specify 'deb' or 'rpm' package format. Required if you have both package managers installed.");
  util::AddPflag(app, "--version", o->Version, "the version of dravin-server to install")->default_str("");
  app.add_flag("--online", o->Online,
               "if an online upgrade should be performed (Dravin will be operational during the upgrade)");
  app.add_flag("--test-prompts", o->TestPrompts, "Extra prompts for testing")->group("");
  app.add_flag("--internal-skip-upgrade-precheck", o->SkipPreChecks, "Skip pre-checks")->group("");
  app.add_flag("--disable-auto-restart", o->DisableAutoRestart, "disable automatic restarting of dravind on error");

  // Interactivity is asked when the check runs, not while the command is being built.
  cmd->PreRun = [env, o]() { return CheckUpgradeOptions(*o, env->Io->GetInteractive()); };
  cmd->Run = [env, lowlevel, o]() { return runUpgrade(*env, lowlevel, *o); };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
