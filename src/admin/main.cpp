#include "admin/cmd/root.h"
#include "rigkit/cmd/program.h"

int main(int argc, char** argv) {
  return rigkit::cmd::RunProgram(rigkit::admin::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 rigkit::admin::cmd::AddCommands);
}
