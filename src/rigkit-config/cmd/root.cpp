#include "rigkit-config/cmd/root.h"

namespace rigkit::rigkit_config::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-rigkit-config",
    .ShortHelp = "dravin-rigkit-config configures Dravin Rigkit",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  (void)root;
  (void)env;
}

}  // namespace rigkit::rigkit_config::cmd
