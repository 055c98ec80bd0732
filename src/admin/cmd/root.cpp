#include "admin/cmd/root.h"

#include <vector>

#include "admin/cmd/change_root_password.h"
#include "admin/cmd/config_commands.h"
#include "admin/cmd/create_backup.h"
#include "admin/cmd/create_node.h"
#include "admin/cmd/delete_backup.h"
#include "admin/cmd/delete_node.h"
#include "admin/cmd/describe_node.h"
#include "admin/cmd/high_availability.h"
#include "admin/cmd/list_backups.h"
#include "admin/cmd/list_nodes.h"
#include "admin/cmd/membership.h"
#include "admin/cmd/node_lifecycle.h"
#include "admin/cmd/put_file.h"
#include "admin/cmd/query.h"
#include "admin/cmd/restore_backup.h"
#include "admin/cmd/validate_backup.h"

namespace rigkit::admin::cmd {

namespace {

using Constructor = std::unique_ptr<rigkit::cmd::Command> (*)(std::shared_ptr<config::Env>);

// The program's commands in the order of its help. Each command's
// constructor joins this list when the command is built.
const std::vector<Constructor>& commands() {
  static const std::vector<Constructor> list{
      CreateNode,
      DeleteNode,
      DescribeNode,
      ListNodes,
      StartNode,
      StopNode,
      RegisterNode,
      RestartNode,
      EnableHighAvailability,
      AddAggregator,
      AddLeaf,
      BootstrapAggregator,
      RemoveAggregator,
      RemoveLeaf,
      ChangeRootPassword,
      UpdateConfig,
      ShowAggregators,
      ShowLeaves,
      Optimize,
      Query,
      PutFile,
  };
  return list;
}

// The backup commands: validate-backup, create-backup, restore-backup,
// delete-backup and list-backups, in that order, hidden from the help but
// run when named.
const std::vector<Constructor>& backupCommands() {
  static const std::vector<Constructor> list{
      ValidateBackup,
      CreateBackup,
      RestoreBackup,
      DeleteBackup,
      ListBackups,
  };
  return list;
}

}  // namespace

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-admin",
    .ShortHelp = "dravin-admin helps you manage a Dravin cluster",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  for (Constructor make : commands()) root.Add(make(env));
  for (Constructor make : backupCommands()) {
    auto cmd = make(env);
    cmd->SetHidden(true);
    root.Add(std::move(cmd));
  }
}

}  // namespace rigkit::admin::cmd
