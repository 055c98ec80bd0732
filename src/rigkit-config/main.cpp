/*
 * Starts the program by passing the root command and its subcommand installer to RunProgram.
 */
#include "rigkit-config/cmd/root.h"
#include "rigkit/cmd/program.h"

int main(int argc, char** argv) {
  return rigkit::cmd::RunProgram(rigkit::rigkit_config::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 rigkit::rigkit_config::cmd::AddCommands);
}
