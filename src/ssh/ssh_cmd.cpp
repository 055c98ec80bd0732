/*
 * Turns a command into an ssh invocation over a control socket and bounds how many run at once.
 * Execer wraps a runner so that each command it makes is an SSHCmd around the local ssh process.
 * Start and Run both go through Prepare, which checks the names, takes a session unit and sets the
 * final arguments. The unit goes back in Finish once the process has ended, so a command begun
 * with Start needs its Wait.
 */
#include "ssh/ssh_cmd.h"

#include <fmt/core.h>

#include "ssh/host_text.h"
#include "util/invariant.h"
#include "util/shell_quote.h"

namespace rigkit::ssh {

using util::commander::CmdInfo;
using util::commander::CmdPtr;
using util::commander::Commander;
using util::commander::CommanderMiddleware;
using util::commander::ExitResult;
using util::commander::Pid;

std::vector<std::string> CommandArgs(const SSHHostConfig& config, const std::string& control_path) {
  // BatchMode makes ssh fail rather than prompt, and -tt forces a remote terminal even when local
  // input is none.
  std::vector<std::string> args{"-oBatchMode=yes", "-q", "-tt"};
  if (!control_path.empty()) args.push_back(PathOption("ControlPath", control_path));
  if (!config.User.empty()) args.push_back(fmt::format("-oUser={}", config.User));
  // Port 0 means unset and leaves the choice to ssh's own configuration.
  if (config.Port != 0) args.push_back(fmt::format("-oPort={}", config.Port));
  if (!config.PrivateKeyPath.empty()) args.push_back(PathOption("IdentityFile", config.PrivateKeyPath));
  args.push_back("--");
  args.push_back(config.Host);
  return args;
}

std::vector<std::string> CommandArgs(const std::string& host, const std::string& control_path) {
  return CommandArgs(SSHHostConfig{.Host = host}, control_path);
}

CommanderMiddleware Execer(SSHHostConfig config, std::string ssh_binary_path, std::string control_path,
                           std::shared_ptr<Semaphore> semaphore) {
  util::Invariant(!config.Host.empty(), "Host is required in order to SSH");
  return [=](Commander next) -> Commander {
    return [=](const Context& ctx, const std::string& program, const std::vector<std::string>& args) -> CmdPtr {
      std::vector<std::string> ssh_args = CommandArgs(config, control_path);
      std::vector<std::string> shown = ssh_args;
      // These unquoted words only create the inner command; Prepare replaces them with the quoted
      // ones before it starts.
      shown.push_back(program);
      shown.insert(shown.end(), args.begin(), args.end());
      CmdPtr inner = next(ctx, ssh_binary_path, shown);
      return std::make_unique<SSHCmd>(std::move(inner), ssh_binary_path, std::move(ssh_args), config, program,
                                      args, semaphore, ctx);
    };
  };
}

SSHCmd::SSHCmd(CmdPtr inner, std::string ssh_binary_path, std::vector<std::string> ssh_args, SSHHostConfig config,
               std::string program, std::vector<std::string> args, std::shared_ptr<Semaphore> semaphore,
               const Context& ctx)
    : ForwardingCmd(std::move(inner)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      ssh_args_(std::move(ssh_args)),
      config_(std::move(config)),
      original_path_(std::move(program)),
      original_args_(std::move(args)),
      semaphore_(std::move(semaphore)),
      ctx_(ctx) {}

void SSHCmd::SetInfo(const std::string& path, const std::vector<std::string>& args) {
  original_path_ = path;
  original_args_ = args;
}

void SSHCmd::SetEnv(const std::string& key, const std::string&) {
  util::Invariant(false, "environment variables are not passed over SSH (tried {})", key);
}

CmdInfo SSHCmd::GetExecArgs() const {
  // ssh joins the remote words with blanks and the login shell parses the result, so they must be
  // quoted for that shell first.
  std::vector<std::string> args = ssh_args_;
  for (auto& w : util::LoginShellWords(original_path_, original_args_)) args.push_back(std::move(w));
  return {ssh_binary_path_, args};
}

Status SSHCmd::Prepare() {
  if (auto st = CheckHostText("host", config_.Host); !st) return st;
  if (!config_.User.empty()) {
    if (auto st = CheckHostText("user", config_.User); !st) return st;
  }
  if (auto st = CheckPathText("identity file", config_.PrivateKeyPath); !st) return st;
  // The checks come before the unit is taken, so a refused name has nothing to give back. A
  // context that takes no unit leaves holding_unit_ false, and nothing is released for it later.
  if (!ctx_.TakesNoSessionUnit()) {
    if (auto st = semaphore_->Acquire(ctx_); !st) return Fail(Wrap(st.error(), "failed to acquire semaphore"));
    holding_unit_ = true;
  }
  CmdInfo local = GetExecArgs();
  ForwardingCmd::SetInfo(local.path, local.args);
  ForwardingCmd::SetInputHeldOpen();
  return Ok();
}

ExitResult SSHCmd::Finish(ExitResult r) {
  // Clearing the flag keeps a second call from releasing the same unit twice.
  if (holding_unit_) semaphore_->Release();
  holding_unit_ = false;
  return r;
}

Result<Pid> SSHCmd::Start() {
  if (auto st = Prepare(); !st) return Fail(st.error());
  auto pid = ForwardingCmd::Start();
  // No process runs after a failed start, so the unit is returned here rather than by Wait.
  if (!pid && holding_unit_) {
    semaphore_->Release();
    holding_unit_ = false;
  }
  return pid;
}

ExitResult SSHCmd::Wait() { return Finish(ForwardingCmd::Wait()); }

ExitResult SSHCmd::Run() {
  if (auto st = Prepare(); !st) return {-1, Fail(st.error())};
  return Finish(ForwardingCmd::Run());
}

}  // namespace rigkit::ssh
