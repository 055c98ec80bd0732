// The sudo wrapper: every command of the wrapped runner runs as root through
// `sudo -S -k -- /bin/sh -c <script>`, the password fed on standard input
// (never in an argument) and sudo's own output cut off the command's output.
#pragma once

#include <string>

#include "util/commander/commander.h"

namespace rigkit::util::commander {

// The start token the script prints right before the program: a random
// version-4 UUID, made once per process.
const std::string& SudoOutputStartToken();

// `password` is a text without its line end; empty is allowed.
CommanderMiddleware WithSudo(std::string password);

// The script that sudo runs for program P and arguments A...:
// 'printf' '<token>' && 'exec' 'P' 'A'..., every word quoted.
std::string SudoScript(const std::string& token, const std::string& program, const std::vector<std::string>& args);

// A sudo command. Its standard input is the password line followed by what
// the caller sets with SetStdin; its standard output is filtered so that the
// caller's writer sees only what follows the start token. Environment
// variables are not passed through sudo: SetEnv has no effect.
class SudoCmd : public ForwardingCmd {
 public:
  SudoCmd(CmdPtr inner, std::string password, std::string token);

  void SetEnv(const std::string& key, const std::string& value) override;
  void SetStdin(std::shared_ptr<Reader> r) override;
  void SetStdout(std::shared_ptr<Writer> w) override;

 private:
  std::string password_line_;
  std::string token_;
};

}  // namespace rigkit::util::commander
