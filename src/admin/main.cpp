/*
 * Installs the backup store clients before handing control to the shared program runner, whose
 * result is the exit code.
 */
#include "admin/cmd/root.h"
#include "backup/stores/stores.h"
#include "rigkit/cmd/program.h"

int main(int argc, char** argv) {
  rigkit::backup::stores::InstallStoreClients();
  return rigkit::cmd::RunProgram(rigkit::admin::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 rigkit::admin::cmd::AddCommands);
}
