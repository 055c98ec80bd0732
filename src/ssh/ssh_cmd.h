// The SSH command runner: every command runs on one remote host as one
// invocation of the local `ssh` over the control socket of the host's
// master, holding one unit of the host's session semaphore while it runs,
// unless its context says it takes none (WithoutSessionUnit, util/context.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ssh/semaphore.h"
#include "util/commander/commander.h"

namespace rigkit::ssh {

// The SSH target of a host.
struct SSHHostConfig {
  std::string User;            // empty: the ssh client's default
  std::string Host;            // required: the address to connect to
  int Port = 0;                // 0: the ssh client's default
  std::string PrivateKeyPath;  // empty: none
};

// The runner wrapper of one remote host.
util::commander::CommanderMiddleware Execer(SSHHostConfig config, std::string ssh_binary_path,
                                            std::string control_path, std::shared_ptr<Semaphore> semaphore);

// The fixed ssh arguments of a command: -oBatchMode=yes -q -tt
// [-oControlPath=S] [-oUser=U] [-oPort=P] [-oIdentityFile=K] -- HOST. The
// "--" keeps the host from ever being read as an option. The master's user,
// port and key are named again although the socket carries them: when the
// master refuses a session (sshd's session limit, a master that ended), ssh
// connects directly, and only these make that connection go where the
// master went instead of to ssh's defaults (the local user, port 22, the
// default keys).
std::vector<std::string> CommandArgs(const SSHHostConfig& config, const std::string& control_path);
// The same for a host named by its address alone.
std::vector<std::string> CommandArgs(const std::string& host, const std::string& control_path);

// One remote command. Every word of the remote command line is quoted for
// the remote shell, so each reaches the remote program as one argument.
// Standard output arrives through the remote terminal, standard error
// included. Over a control master whose client side has no terminal that
// terminal is raw, so the bytes arrive as the program wrote them; over a
// direct connection it may turn "\n" into "\r\n", which text parsers undo
// with TerminalText (tty_writer.h). Standard input also passes through the
// terminal: it is line-oriented and the end of the input is never seen by the
// remote program. So ssh never reads the end of its own input either (the
// local end is held open until the command has ended): at that end it would
// close the session once the remote program let go of its terminal, and
// sshd would hang the terminal up under a program still on its way out (rm
// and mv close their streams before they exit), which then dies of the
// hangup, and ssh ends with 255. Environment variables are not passed:
// SetEnv has no effect.
class SSHCmd : public util::commander::ForwardingCmd {
 public:
  SSHCmd(util::commander::CmdPtr inner, std::string ssh_binary_path, std::vector<std::string> ssh_args,
         SSHHostConfig config, std::string program, std::vector<std::string> args, std::shared_ptr<Semaphore> semaphore,
         const Context& ctx);

  util::commander::CmdInfo Info() const override { return {original_path_, original_args_}; }
  void SetInfo(const std::string& path, const std::vector<std::string>& args) override;
  void SetEnv(const std::string& key, const std::string& value) override;
  [[nodiscard]] Result<util::commander::Pid> Start() override;
  [[nodiscard]] util::commander::ExitResult Wait() override;
  [[nodiscard]] util::commander::ExitResult Run() override;

  // The local command line: the ssh program and its arguments.
  util::commander::CmdInfo GetExecArgs() const;

 private:
  [[nodiscard]] Status Prepare();
  util::commander::ExitResult Finish(util::commander::ExitResult r);

  std::string ssh_binary_path_;
  std::vector<std::string> ssh_args_;
  SSHHostConfig config_;
  std::string original_path_;
  std::vector<std::string> original_args_;
  std::shared_ptr<Semaphore> semaphore_;
  Context ctx_;
  bool holding_unit_ = false;
};

}  // namespace rigkit::ssh
