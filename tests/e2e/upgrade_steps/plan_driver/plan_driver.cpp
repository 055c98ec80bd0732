// A small program that runs upgrade plans over a real environment (global
// flags, state file, connection manager, the cluster through dravinctl),
// so that end-to-end tests can drive plans before any of the suite's own
// programs runs one:
//
//   upgrade-plan-driver run --plan checks [global flags]
//   upgrade-plan-driver run --main detach-1,leaves-1,attach-1 --final wait [--online]
//
// --preliminary, --main and --final list steps by the names of stepNamed
// below; --online makes the plan an online one; --clock-factor runs the
// waits and pauses on a clock that many times as fast as the system's.
//
// Plans:
//   checks      the checks before an offline upgrade across 7.0
//   interrupt   the online lockdown, then a step that waits until the run
//               is interrupted (it says "WAITING FOR INTERRUPT" on
//               standard error first)
//   leftovers   a main step whose undo fails, then a failing final step
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "io/manager.h"
#include "rigkit/cmd/program.h"
#include "rigkit/config/env.h"
#include "upgrade_steps/check_steps.h"
#include "upgrade_steps/cluster_steps.h"
#include "upgrade_steps/node_steps.h"
#include "upgrade_steps/upgrade_steps.h"
#include "util/clock.h"

namespace rigkit::upgrade_steps::driver {
namespace {

// Waits until its context ends, then fails with the context's error.
struct WaitForInterrupt final : CheckStep {
  Status Execute(const Context& ctx, config::Env&, WarningTracker&) override {
    std::cerr << "WAITING FOR INTERRUPT" << std::endl;
    while (ctx.SleepFor(std::chrono::seconds(1))) {
    }
    return ctx.Err();
  }
  std::string Name() const override { return "Wait for an interrupt"; }
};

// A step with a fixed outcome for its Execute and its Undo.
struct Scripted final : Step {
  Scripted(std::string name, std::string executeError, std::string undoError)
      : name_(std::move(name)), executeError_(std::move(executeError)), undoError_(std::move(undoError)) {}
  std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
  Status Execute(const Context&, config::Env&, WarningTracker&) override {
    if (!executeError_.empty()) return Fail(Error(executeError_));
    return Ok();
  }
  Status Init(const Context&, config::Env&) override { return Ok(); }
  std::string Name() const override { return name_; }
  Status Undo(const Context&, config::Env&) override {
    if (!undoError_.empty()) return Fail(Error(undoError_));
    return Ok();
  }

 private:
  std::string name_, executeError_, undoError_;
};

Result<std::shared_ptr<UpgradeSteps>> makePlan(const std::string& name) {
  auto plan = std::make_shared<UpgradeSteps>();
  if (name == "checks") {
    plan->compareVersions = std::make_shared<CompareVersions>(CompareVersions{true, {6, 8, 11, {}}, {7, 0, 0, {}}});
    plan->preliminarySteps.Append(std::make_shared<StepHealthCheck>(), std::make_shared<StepCheckDurability>(),
                                  std::make_shared<StepCheckDR>(), std::make_shared<StepCheckColumnstore>(),
                                  std::make_shared<StepCheckNoRebalance>());
  } else if (name == "interrupt") {
    plan->online = true;
    plan->preliminarySteps.Append(std::make_shared<StepPrepareForOnlineUpgrade>());
    plan->mainSteps.Append(std::make_shared<WaitForInterrupt>());
  } else if (name == "leftovers") {
    plan->mainSteps.Append(std::make_shared<Scripted>("Change something", "", "stuck"));
    plan->finalSteps.Append(std::make_shared<Scripted>("Finish", "boom", ""));
  } else {
    return Fail(Errorf("unknown plan \"{}\"", name));
  }
  return plan;
}

// The steps a plan can be composed of, as the plans of an upgrade set them.
Result<StepPtr> stepNamed(const std::string& name) {
  auto leafStep = [&](auto step, int64_t group) {
    step->Group = group;
    return StepPtr(step);
  };
  for (int64_t group : {1, 2}) {
    const std::string g = std::to_string(group);
    if (name == "detach-" + g) return leafStep(std::make_shared<StepDetachLeaves>(), group);
    if (name == "leaves-" + g) return leafStep(std::make_shared<StepUpgradeLeaves>(), group);
    if (name == "attach-" + g) return leafStep(std::make_shared<StepAttachLeaves>(), group);
  }
  if (name == "health") return StepPtr(std::make_shared<StepHealthCheck>());
  if (name == "aggregators") return StepPtr(std::make_shared<StepUpgradeAggregators>());
  if (name == "master") return StepPtr(std::make_shared<StepUpgradeMaster>());
  if (name == "cluster") return StepPtr(std::make_shared<StepUpgradeCluster>());
  if (name == "config-online" || name == "config-offline" || name == "config-recovery") {
    auto step = std::make_shared<StepUpdateConfig>();
    if (name == "config-online") {
      step->AutoAttach = "OFF";
      step->AttachRebalanceDelaySeconds = "86400";
    } else {
      step->LeafFailureDetection = "OFF";
      step->IgnoreFailure = name == "config-recovery";
    }
    return StepPtr(step);
  }
  if (name == "snapshot") return StepPtr(std::make_shared<StepSnapshotDatabases>(false));
  if (name == "final-snapshot") return StepPtr(std::make_shared<StepSnapshotDatabases>(true));
  if (name == "sync-replication") return StepPtr(std::make_shared<StepUpgradeDatabasesToSyncReplication>());
  if (name == "upgrade-variables") return StepPtr(std::make_shared<StepUpgradeVariables>());
  if (name == "wait" || name == "wait-upgrade") {
    auto step = std::make_shared<StepWaitForRecovery>();
    step->ForReplLog = name == "wait-upgrade";
    return StepPtr(step);
  }
  if (name == "rebalance") return StepPtr(std::make_shared<StepRebalancePartitions>());
  return Fail(Errorf("unknown step \"{}\"", name));
}

Status appendSteps(Steps& list, const std::string& names) {
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find(',', at);
    if (end == std::string::npos) end = names.size();
    auto step = stepNamed(names.substr(at, end - at));
    if (!step) return Fail(step.error());
    list.Append(*step);
    at = end + 1;
  }
  return Ok();
}

struct Composed {
  std::string plan, preliminary, main, final;
  bool online = false;
  double clockFactor = 0;
};

Result<std::shared_ptr<UpgradeSteps>> composePlan(const Composed& o) {
  if (!o.plan.empty()) return makePlan(o.plan);
  auto plan = std::make_shared<UpgradeSteps>();
  plan->online = o.online;
  if (auto st = appendSteps(plan->preliminarySteps, o.preliminary); !st) return Fail(st.error());
  if (auto st = appendSteps(plan->mainSteps, o.main); !st) return Fail(st.error());
  if (auto st = appendSteps(plan->finalSteps, o.final); !st) return Fail(st.error());
  return plan;
}

std::unique_ptr<cmd::Command> runCommand(const std::shared_ptr<config::Env>& env) {
  auto c = std::make_unique<cmd::Command>("run", "Runs one upgrade plan");
  auto o = std::make_shared<Composed>();
  c->App().add_option("--plan", o->plan, "A plan by name");
  c->App().add_option("--preliminary", o->preliminary, "The preliminary steps");
  c->App().add_option("--main", o->main, "The main steps");
  c->App().add_option("--final", o->final, "The final steps");
  c->App().add_flag("--online", o->online, "An online plan");
  c->App().add_option("--clock-factor", o->clockFactor, "How much faster the plan's clock runs");
  c->Run = [env, o]() -> Status {
    Context ctx = env->BackgroundCtx;
    if (o->clockFactor > 0) ctx = WithClock(ctx, util::NewFastClock(o->clockFactor));
    auto plan = composePlan(*o);
    if (!plan) return Fail(plan.error());
    if (auto st = (*plan)->Init(ctx, *env); !st) return st;
    if (auto st = env->Io->CommitChanges((*plan)->DryRunMessage()); !st) return st;
    return (*plan)->Run(ctx, *env);
  };
  return c;
}

}  // namespace
}  // namespace rigkit::upgrade_steps::driver

int main(int argc, char** argv) {
  using namespace rigkit;
  return cmd::RunProgram(cmd::MakeRootCmd({.Name = "upgrade-plan-driver", .ShortHelp = "Runs upgrade plans"}),
                         "0.0.0-test", "0000000", argc, argv,
                         [](cmd::Command& root, const std::shared_ptr<config::Env>& env) {
                           root.Add(upgrade_steps::driver::runCommand(env));
                         });
}
