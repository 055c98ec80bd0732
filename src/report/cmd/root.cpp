#include "report/cmd/root.h"

namespace rigkit::report::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-report",
    .ShortHelp = "dravin-report creates and diagnoses Dravin cluster reports",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  (void)root;
  (void)env;
}

}  // namespace rigkit::report::cmd
