/*
 * Hands the root command, AddCommands and build identifiers to RunProgram, returning its exit
 * status.
 */
#include "deploy/cmd/root.h"
#include "rigkit/cmd/program.h"

int main(int argc, char** argv) {
  return rigkit::cmd::RunProgram(rigkit::deploy::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 rigkit::deploy::cmd::AddCommands);
}
