#include "deploy/cmd/rollback.h"

#include <chrono>

#include "io/manager.h"
#include "util/defer.h"
#include "util/signal_context.h"

namespace rigkit::deploy::cmd {

namespace {

// As long as the upgrade gives its restore pass.
constexpr std::chrono::minutes kRollbackTimeout{5};

}  // namespace

void RollbackStack::Append(Rollback fn) {
  if (fn) fns_.push_back(std::move(fn));
}

RollbackResult RollbackStack::RollbackWithError(const Context& ctx, Error err) {
  if (io_.GetFormat() == io::output::Format::Human) (void)io_.Writef("Starting rollback\n");
  // The error may be the interrupt that ended `ctx`: the undo operations get
  // a fresh context, bounded in time, that a second interrupt ends.
  auto [undo, end] = util::CleanupContext(ctx, kRollbackTimeout);
  util::Defer endInterruptHandling([end = end] { end(); });
  for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) {
    if (auto st = (*it)(undo); !st) return {std::move(err), st.error()};
  }
  return {std::move(err), std::nullopt};
}

}  // namespace rigkit::deploy::cmd
