// The undo list of a setup made of several steps: each step that changed
// something leaves an operation that reverses it, and a failure later on
// runs them newest first.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class Manager;
}

namespace rigkit::deploy::cmd {

// Reverses one step and prints its own progress lines.
using Rollback = std::function<Status(const Context& ctx)>;

// The error that ended the setup, and the error of the undo that failed
// (none when every undo succeeded).
struct RollbackResult {
  Error setup;
  std::optional<Error> rollback;
};

class RollbackStack {
 public:
  explicit RollbackStack(io::Manager& io) : io_(io) {}

  // A null operation is ignored.
  void Append(Rollback fn);

  // Prints "Starting rollback" (human format) and runs the recorded
  // operations newest first; the first that fails stops the rest. They run
  // under a fresh context with `ctx`'s clock but not its end, so that they
  // still run after an interrupt; five minutes or a second interrupt end it.
  RollbackResult RollbackWithError(const Context& ctx, Error err);

  size_t Size() const { return fns_.size(); }

 private:
  io::Manager& io_;
  std::vector<Rollback> fns_;  // oldest first; run from the back
};

}  // namespace rigkit::deploy::cmd
