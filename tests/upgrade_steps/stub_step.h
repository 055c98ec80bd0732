// A step that does nothing but write down what was asked of it, for tests
// of the plan runner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upgrade_steps/step.h"

namespace rigkit::upgrade_steps::testing {

// What the stubs of one plan were asked, in order: "execute X", "undo X",
// and " (context ended)" after either when its context was already done.
struct StubLog {
  std::vector<std::string> lines;
};

struct StubStep final : Step {
  StubStep(std::shared_ptr<StubLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}

  std::optional<util::outline::Tree> description;
  std::string executeError;  // non-empty: Execute fails with it
  std::string undoError;     // non-empty: Undo fails with it
  // Warnings Execute adds: title and action lines.
  std::vector<std::pair<std::string, std::vector<std::string>>> warnings;
  // Runs inside Execute before it answers (to block, cancel, ...).
  std::function<Status(const Context&)> during;

  std::optional<util::outline::Tree> Description() const override { return description; }
  Status Execute(const Context& ctx, config::Env&, WarningTracker& tracker) override {
    note("execute", ctx);
    if (during) {
      if (auto st = during(ctx); !st) return st;
    }
    for (const auto& [title, actions] : warnings) tracker.AddWarnings(title, actions);
    if (!executeError.empty()) return Fail(Error(executeError));
    return Ok();
  }
  Status Init(const Context&, config::Env&) override {
    log_->lines.push_back("init " + name_);
    return Ok();
  }
  std::string Name() const override { return name_; }
  Status Undo(const Context& ctx, config::Env&) override {
    note("undo", ctx);
    if (!undoError.empty()) return Fail(Error(undoError));
    return Ok();
  }

 private:
  void note(const std::string& what, const Context& ctx) {
    log_->lines.push_back(what + " " + name_ + (ctx.Done() ? " (context ended)" : ""));
  }
  std::shared_ptr<StubLog> log_;
  std::string name_;
};

}  // namespace rigkit::upgrade_steps::testing
