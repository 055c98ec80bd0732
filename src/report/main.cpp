#include <cstdio>

#include "report/cmd/root.h"
#include "rigkit/cmd/program.h"
#include "util/open_file_limit.h"
#include "util/user_info.h"

int main(int argc, char** argv) {
  // Some collectors hold every file of a directory open until the archive
  // is written (a plan cache holds thousands), so the program takes all the
  // descriptors it is allowed, not the usual soft limit of 1024.
  rigkit::util::RaiseOpenFileLimit();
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
