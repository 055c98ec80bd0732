/*
 * Builds a command runner from a chain of wrappers, and runs single commands with their output
 * collected in memory.
 */
#include "util/commander/commander.h"

#include <cstdio>
#include <cstdlib>

namespace rigkit::util::commander {

Commander NewCommander(std::vector<CommanderMiddleware> wrappers) {
  Commander runner = [](const Context&, const std::string&, const std::vector<std::string>&) -> CmdPtr {
    std::fputs(
        "Commander must include middleware that defines the initial Cmd instance, for example commander.Exec\n",
        stderr);
    std::abort();
  };
  // Applied from last to first so that the first wrapper ends up outermost: {a, b} gives
  // a(b(runner)).
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) runner = (*it)(std::move(runner));
  return runner;
}

Captured RunCaptured(const Context& ctx, const Commander& exec, const std::string& program,
                     const std::vector<std::string>& args, const std::string& stdin_text) {
  auto out = std::make_shared<BufferWriter>();
  auto err = std::make_shared<BufferWriter>();
  CmdPtr cmd = exec(ctx, program, args);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  if (!stdin_text.empty()) cmd->SetStdin(std::make_shared<StringReader>(stdin_text));
  Captured c;
  c.result = cmd->Run();
  // Copied whatever the result, so a failed command's output still reaches the caller beside its
  // error.
  c.stdout_text = out->Contents();
  c.stderr_text = err->Contents();
  return c;
}

}  // namespace rigkit::util::commander
