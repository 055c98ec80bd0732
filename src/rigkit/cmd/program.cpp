/*
 * Takes one program from its build stamps and arguments to an exit code. The root and its
 * subcommands share one environment, which the initialiser given to rootFn completes only when a
 * command is about to run.
 */
#include "rigkit/cmd/program.h"

#include "util/invariant.h"
#include "util/process_random.h"

namespace rigkit::cmd {

void CheckBuildStamps(std::string_view version, std::string_view commit) {
  // The settings are the compile definitions the build stamps from the
  // project version and the source revision.
  util::Invariant(!version.empty(), "Ask whoever gave this to you to build it with RIGKIT_VERSION set");
  util::Invariant(!commit.empty(), "Ask whoever gave this to you to build it with RIGKIT_COMMIT set");
}

int RunProgram(const RootCmdFn& rootFn, const char* version, const char* commit, int argc, char** argv,
               const AddCommandsFn& addCommands) {
  // A null stamp becomes empty text, as std::string must not be built from a null pointer.
  std::string v = version != nullptr ? version : "";
  std::string c = commit != nullptr ? commit : "";
  CheckBuildStamps(v, c);

  std::shared_ptr<config::Env> env = config::NewEnv(v, c);
  util::SeedProcessRandomFromClock();
  std::unique_ptr<Command> root = rootFn(env, config::InitEnvFromOptions);
  root->Add(Env(env));
  root->Add(Version(env));
  if (addCommands) addCommands(*root, env);

  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status outcome = ExecuteAndClose(*env, *root, args);
  return ExitCode(*env, outcome);
}

}  // namespace rigkit::cmd
