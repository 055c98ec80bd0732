#include <cstdio>

#include "report/cmd/root.h"
#include "rigkit/cmd/program.h"
#include "util/user_info.h"

int main(int argc, char** argv) {
  // This program is linked statically, and the system's name service would
  // load modules of another C library.
  rigkit::util::UseUserDatabaseFilesOnly();
  auto exe = rigkit::report::cmd::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().What().c_str());
    return 1;
  }
  return rigkit::cmd::RunProgram(rigkit::report::cmd::Root, RIGKIT_VERSION, RIGKIT_COMMIT, argc, argv,
                                 [path = *exe](rigkit::cmd::Command& root, const auto& env) {
                                   rigkit::report::cmd::AddCommands(root, env, path);
                                 });
}
