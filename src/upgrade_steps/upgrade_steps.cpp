#include "upgrade_steps/upgrade_steps.h"

#include <csignal>

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/config/env.h"
#include "util/dry_run.h"
#include "util/signal_context.h"

namespace rigkit::upgrade_steps {

namespace {

using io::output::Format;
using util::outline::Outline;
using util::outline::Tree;

// Undoing a step is a handful of statements; a restore pass that takes
// longer than this is stuck on an unreachable host.
constexpr std::chrono::minutes kRestoreTimeout{5};

bool human(const config::Env& env) { return env.Io->GetFormat() == Format::Human; }

// Progress lines: human text only.
void say(const config::Env& env, std::string_view line) {
  if (human(env)) (void)env.Io->Println(line);
}

// Problems left on the cluster: on standard output in human text, on
// standard error otherwise, so that they are never silent while standard
// output stays one JSON document.
void warn(const config::Env& env, std::string_view text) {
  if (human(env)) {
    (void)env.Io->Println(text);
  } else {
    (void)env.Io->WriteErrorLine(text);
  }
}

Tree planItems(const Steps& steps, Tree items) {
  for (const StepPtr& s : steps.List()) {
    if (auto desc = s->Description()) {
      items = items.Add(s->Name() + ":").Add(*desc);
    } else {
      items = items.Add(s->Name());
    }
  }
  return items;
}

// Runs the restore pass when the run ends, however it ends. An interrupt
// has cancelled the run's context by then, so the pass gets a fresh one
// (keeping the run's clock), bounded in all; a second interrupt ends it.
class RestoreOnExit {
 public:
  RestoreOnExit(UpgradeSteps& plan, const Context& run, config::Env& env) : plan_(plan), run_(run), env_(env) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  ~RestoreOnExit() {
    auto [ctx, cancel] = util::CleanupContext(run_, kRestoreTimeout);
    plan_.Undo(ctx, env_);
    // Ends the pass's interrupt handling with it.
    cancel();
  }

 private:
  UpgradeSteps& plan_;
  Context run_;
  config::Env& env_;
};

}  // namespace

std::string VersionText(const cluster::SemanticVersion& v) {
  std::string text = fmt::format("{}.{}.{}", v.Major, v.Minor, v.Patch);
  if (!v.PreRelease.empty()) text += "-" + v.PreRelease;
  return text;
}

Status UpgradeSteps::Init(const Context& ctx, config::Env& env) {
  for (Steps* list : {&preliminarySteps, &mainSteps, &finalSteps}) {
    if (auto st = list->Init(ctx, env); !st) return st;
  }
  if (recoverySteps) return recoverySteps->Init(ctx, env);
  return Ok();
}

std::string UpgradeSteps::DryRunMessage() const {
  Tree items = planItems(finalSteps, planItems(mainSteps, planItems(preliminarySteps, Tree())));
  std::string heading;
  if (compareVersions && compareVersions->NeedsUpgrade) {
    const std::string from = VersionText(compareVersions->CurrentVersion);
    const std::string to = VersionText(compareVersions->NewVersion);
    heading = online ? fmt::format("Rigkit is about to perform an online upgrade, from Dravin {} to Dravin {}. Online "
                                   "upgrade will ask for user confirmation before restarting nodes to allow proper "
                                   "reconfiguration of the running applications, but cannot be safely aborted. The "
                                   "following actions will be executed:",
                                   from, to)
                     : fmt::format("Rigkit is about to perform an offline upgrade, from Dravin {} to Dravin {}, "
                                   "composed of the following actions:",
                                   from, to);
  } else {
    heading = "Rigkit is about to perform a rolling restart, composed of the following actions:";
  }
  return util::DryRunMessage(heading, items);
}

Status UpgradeSteps::Run(const Context& ctx, config::Env& env) {
  struct RunEnd {
    const std::function<void()>& fn;
    ~RunEnd() {
      if (fn) fn();
    }
  } runEnd{onRunEnd};
  RestoreOnExit restore(*this, ctx, env);
  // No preliminary step kind adds warnings; this tracker is never shown.
  WarningTracker preliminaryWarnings;
  WarningTracker warnings;

  if (auto st = preliminarySteps.Run(ctx, env, preliminaryWarnings); !st) {
    return Fail(Wrap(st.error(), "The upgrade cannot be started. No operations performed. The last error was"));
  }

  if (auto st = mainSteps.Run(ctx, env, warnings); !st) {
    Error failed = Wrap(st.error(), "Upgrade failed. The cluster might be in an unhealthy state. The last error was");
    say(env, failed.What());
    if (!recoverySteps) return Fail(failed);
    say(env, "Online upgrade failed, but we will try to proceed with an offline upgrade");
    if (auto ok = env.Io->CommitChanges(recoverySteps->DryRunMessage()); !ok) {
      return Fail(Wrap(ok.error(), "Upgrade aborted. Cluster is probably in an unhealthy state"));
    }
    if (auto rec = recoverySteps->Run(ctx, env); !rec) {
      return Fail(Wrap(rec.error(), "Could not perform offline upgrade"));
    }
    say(env, "After failed online upgrade, the offline upgrade was successful");
    return Ok();
  }

  auto final = finalSteps.Run(ctx, env, warnings);
  if (!final) {
    warn(env, Wrap(final.error(), "Upgrade probably succeeded, but some final operation failed. Please check the "
                                  "state of your cluster. The last error was")
                  .What());
  }

  if (warnings.HasWarnings()) {
    return Fail(Error(warnings.Render("Upgrade succeeded, but some operations did not complete successfully")));
  }
  if (final && human(env)) (void)env.Io->Succeed(kRunSucceededLine);
  return Ok();
}

void UpgradeSteps::Undo(const Context& ctx, config::Env& env) {
  WarningTracker warnings;
  finalSteps.Undo(ctx, env, warnings);
  mainSteps.Undo(ctx, env, warnings);
  preliminarySteps.Undo(ctx, env, warnings);
  if (warnings.HasWarnings()) warn(env, warnings.Render("Errors occurred while reverting some upgrade steps:"));
}

}  // namespace rigkit::upgrade_steps
