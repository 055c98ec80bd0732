#include "admin/cmd/root.h"

namespace rigkit::admin::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-admin",
    .ShortHelp = "dravin-admin helps you manage a Dravin cluster",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  (void)root;
  (void)env;
}

}  // namespace rigkit::admin::cmd
