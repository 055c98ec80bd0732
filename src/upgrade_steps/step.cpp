/*
 * Walks a list of steps forwards to prepare and execute it and backwards to undo it, with
 * lastExecutedStep_ telling Undo how far Run got.
 */
#include "upgrade_steps/step.h"

#include "util/commander/text.h"

namespace rigkit::upgrade_steps {

Status Steps::Init(const Context& ctx, config::Env& env) {
  lastExecutedStep_ = -1;
  for (const StepPtr& s : steps_) {
    if (auto st = s->Init(ctx, env); !st) return st;
  }
  return Ok();
}

Status Steps::Run(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  lastExecutedStep_ = -1;
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (auto st = steps_[i]->Execute(ctx, env, warnings); !st) return st;
    // Reached only after success: if the step at index 2 fails, this stays 1 and Undo reverts 1,
    // then 0.
    lastExecutedStep_ = static_cast<int>(i);
  }
  return Ok();
}

void Steps::Undo(const Context& ctx, config::Env& env, WarningTracker& warnings) {
  for (int i = lastExecutedStep_; i >= 0; --i) {
    const StepPtr& s = steps_[static_cast<size_t>(i)];
    if (auto st = s->Undo(ctx, env); !st) {
      warnings.AddWarnings(Wrapf(st.error(), "While undoing operation {}", util::commander::QuoteText(s->Name())).What(), {});
    }
  }
}

}  // namespace rigkit::upgrade_steps
