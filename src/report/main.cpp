#include "report/cmd/root.h"
#include "rigkit/cmd/program.h"

int main(int argc, char** argv) {
  return rigkit::cmd::RunProgram(rigkit::report::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 rigkit::report::cmd::AddCommands);
}
