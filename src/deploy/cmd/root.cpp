#include "deploy/cmd/root.h"

#include "deploy/cmd/generate_cluster_file.h"

namespace rigkit::deploy::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-deploy",
    .ShortHelp = "dravin-deploy helps you deploy a Dravin cluster",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  root.Add(GenerateClusterFile(env));
}

}  // namespace rigkit::deploy::cmd
