/*
 * Defines the root-command maker of dravin-deploy and attaches the subcommands to a root command.
 * The package commands and the two setup commands work on the same package command set, while
 * GenerateClusterFile needs only env.
 */
#include "deploy/cmd/root.h"

#include "deploy/cmd/generate_cluster_file.h"
#include "deploy/cmd/packages.h"
#include "deploy/cmd/setup_cluster.h"
#include "deploy/lowlevel/commands.h"

namespace rigkit::deploy::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-deploy",
    .ShortHelp = "dravin-deploy helps you deploy a Dravin cluster",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  // One stateless package command set; each command sees only its own
  // view of it.
  auto packages = std::make_shared<const lowlevel::Commands>();
  // The setup wrapper takes its own shared_ptr to the set, which therefore outlives this function.
  auto setup = NewSetupCommands(packages);
  root.Add(Install(env, packages));
  root.Add(ListVersions(env, packages));
  root.Add(Uninstall(env, packages));
  root.Add(Upgrade(env, packages));
  root.Add(SetupCluster(env, setup));
  root.Add(ClusterInABox(env, setup));
  root.Add(GenerateClusterFile(env));
}

}  // namespace rigkit::deploy::cmd
