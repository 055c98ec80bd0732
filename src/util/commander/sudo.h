// The sudo wrapper: every command of the wrapped runner runs as root through
// `sudo -S -k -p <prompt> -- /bin/sh -c <script>`, the password fed on
// standard input (never in an argument) and sudo's own output cut off the
// command's output.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/commander/commander.h"

namespace rigkit::util::commander {

// The start token the script prints right before the program: a random
// version-4 UUID, made once per process.
const std::string& SudoOutputStartToken();

// The password prompt sudo is given: made once per process from another
// random UUID, so it never contains the start token. Over a remote terminal
// sudo's prompts arrive on standard output, where a second one shows that
// the password was refused.
const std::string& SudoPasswordPrompt();

// `password` is a text without its line end; empty is allowed.
CommanderMiddleware WithSudo(std::string password);

// The script that sudo runs for program P and arguments A...:
// 'printf' '<token>' && 'exec' 'P' 'A'..., every word quoted.
std::string SudoScript(const std::string& token, const std::string& program, const std::vector<std::string>& args);

// A sudo command. Its standard input is the password line followed by what
// the caller sets with SetStdin; its standard output is filtered so that the
// caller's writer sees only what follows the start token. Environment
// variables are not passed through sudo: SetEnv has no effect.
//
// On a remote terminal (`ssh -tt`) sudo never reads end of input, so after a
// refused password it would wait at its next prompt until its own time-out.
// The command watches sudo's output before the start token instead: a
// second prompt ends the command at once (through `cancel`, which ends the
// context the inner command was made with), and Wait and Run report the
// refusal.
class SudoCmd : public ForwardingCmd {
 public:
  SudoCmd(CmdPtr inner, std::string password, std::string token, CancelFunc cancel);
  ~SudoCmd() override;

  void SetEnv(const std::string& key, const std::string& value) override;
  void SetStdin(std::shared_ptr<Reader> r) override;
  void SetStdout(std::shared_ptr<Writer> w) override;
  ExitResult Run() override;
  ExitResult Wait() override;

  // What sudo wrote when it refused the password, once it did.
  struct Refusal {
    std::mutex mu;
    std::optional<std::string> text;
  };

 private:
  ExitResult checked(ExitResult r);

  std::string password_;
  std::string password_line_;
  std::string token_;
  CancelFunc cancel_;
  std::shared_ptr<Refusal> refusal_ = std::make_shared<Refusal>();
};

}  // namespace rigkit::util::commander
