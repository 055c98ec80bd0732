#include "deploy/cmd/rollback.h"

#include "io/manager.h"

namespace rigkit::deploy::cmd {

void RollbackStack::Append(Rollback fn) {
  if (fn) fns_.push_back(std::move(fn));
}

RollbackResult RollbackStack::RollbackWithError(const Context& ctx, Error err) {
  if (io_.GetFormat() == io::output::Format::Human) (void)io_.Writef("Starting rollback\n");
  for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) {
    if (auto st = (*it)(ctx); !st) return {std::move(err), st.error()};
  }
  return {std::move(err), std::nullopt};
}

}  // namespace rigkit::deploy::cmd
