// A small program that runs upgrade plans over a real environment (global
// flags, state file, connection manager, the cluster through dravinctl),
// so that end-to-end tests can drive plans before any of the suite's own
// programs runs one:
//
//   upgrade-plan-driver run --plan checks [global flags]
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
#include "upgrade_steps/upgrade_steps.h"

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

std::unique_ptr<cmd::Command> runCommand(const std::shared_ptr<config::Env>& env) {
  auto c = std::make_unique<cmd::Command>("run", "Runs one upgrade plan");
  auto name = std::make_shared<std::string>();
  c->App().add_option("--plan", *name, "The plan to run")->required();
  c->Run = [env, name]() -> Status {
    const Context& ctx = env->BackgroundCtx;
    auto plan = makePlan(*name);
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
