#include "rigkit/cmd/program.h"

#include "util/invariant.h"

namespace rigkit::cmd {

int RunProgram(const RootCmdFn& rootFn, const char* version, const char* commit, int argc, char** argv,
               const AddCommandsFn& addCommands) {
  std::string v = version != nullptr ? version : "";
  std::string c = commit != nullptr ? commit : "";
  util::Invariant(!v.empty(), "version must be stamped into the build");
  util::Invariant(!c.empty(), "commit hash must be stamped into the build");

  std::shared_ptr<config::Env> env = config::NewEnv(v, c);
  std::unique_ptr<Command> root = rootFn(env, config::InitEnvFromOptions);
  root->Add(Env(env));
  root->Add(Version(env));
  if (addCommands) addCommands(*root, env);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status outcome = ExecuteAndClose(*env, *root, args);
  return ExitCode(*env, outcome);
}

}  // namespace rigkit::cmd
