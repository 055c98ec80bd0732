// One step of an upgrade or rolling-restart plan, and an ordered list of
// them that remembers how far its last run got, so that exactly the steps
// that completed are undone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upgrade_steps/warning_tracker.h"
#include "util/context.h"
#include "util/error.h"
#include "util/outline/outline.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::upgrade_steps {

class Step {
 public:
  virtual ~Step() = default;
  // The lines under the step's name in the plan; none at all when absent.
  virtual std::optional<util::outline::Tree> Description() const = 0;
  // Does the step; problems it tolerates go to `warnings`.
  [[nodiscard]] virtual Status Execute(const Context& ctx, config::Env& env, WarningTracker& warnings) = 0;
  // Prepares the step while the plan is built.
  [[nodiscard]] virtual Status Init(const Context& ctx, config::Env& env) = 0;
  virtual std::string Name() const = 0;
  // Reverts what a successful Execute changed only for the upgrade's sake.
  [[nodiscard]] virtual Status Undo(const Context& ctx, config::Env& env) = 0;
};

using StepPtr = std::shared_ptr<Step>;

class Steps {
 public:
  // Every step's Init in order; the first error, unchanged, stops it.
  [[nodiscard]] Status Init(const Context& ctx, config::Env& env);

  template <class... S>
  void Append(S... steps) {
    (steps_.push_back(StepPtr(std::move(steps))), ...);
  }
  template <class... S>
  void Prepend(S... steps) {
    std::vector<StepPtr> front{StepPtr(std::move(steps))...};
    steps_.insert(steps_.begin(), front.begin(), front.end());
  }
  void Clear() { steps_.clear(); }

  // Every step's Execute in order; the first error, unchanged, stops the
  // list, and the step that failed does not count as done.
  [[nodiscard]] Status Run(const Context& ctx, config::Env& env, WarningTracker& warnings);
  // Undoes the steps done by the last run, newest first; each failure
  // becomes a warning and the walk goes on.
  void Undo(const Context& ctx, config::Env& env, WarningTracker& warnings);

  const std::vector<StepPtr>& List() const { return steps_; }
  // The index of the last step the current run completed; -1 for none.
  int LastExecutedStep() const { return lastExecutedStep_; }

 private:
  std::vector<StepPtr> steps_;
  int lastExecutedStep_ = -1;
};

}  // namespace rigkit::upgrade_steps
