// The command runner: every program the suite starts, locally, under sudo or
// on another host over SSH, is made through a Commander and driven through
// the Cmd it returns. Behaviour is added by wrapping one Commander in another
// (a CommanderMiddleware): logging, sudo and SSH are such wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/commander/stream.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::util::commander {

// 0 on success; the exit status for a normal non-zero exit; -1 when the
// process was ended by a signal, could not be started or could not be waited
// for.
using ExitCode = int;

// A process id; -1 when starting failed.
using Pid = int;

// What a command will run: the program path and its arguments (argv[0]
// excluded).
struct CmdInfo {
  std::string path;
  std::vector<std::string> args;
};

// The outcome of Wait or Run: the exit code and, when the command did not
// succeed, the error that says why, and the signal that ended it, if one did.
struct ExitResult {
  ExitCode code = 0;
  Status status;
  int signal = 0;

  bool ok() const { return status.has_value(); }
  const Error& error() const { return status.error(); }
};

// One prepared command. Configure it, then either Run it or Start it and
// Wait exactly once. A command is used once and belongs to the task that
// made it.
class Cmd {
 public:
  virtual ~Cmd() = default;

  virtual std::shared_ptr<Writer> GetStderr() const = 0;
  virtual std::shared_ptr<Reader> GetStdin() const = 0;
  virtual std::shared_ptr<Writer> GetStdout() const = 0;
  virtual CmdInfo Info() const = 0;
  [[nodiscard]] virtual ExitResult Run() = 0;
  // Runs the process as this user and group; supplementary groups are left
  // as they are.
  virtual void SetCredential(std::uint32_t uid, std::uint32_t gid) = 0;
  // Starts the process in a new session.
  virtual void SetDaemonize() = 0;
  // Starts the process as the leader of a process group of its own, in the
  // suite's session: what the terminal sends to the suite's group (Ctrl-C)
  // does not reach it.
  virtual void SetProcessGroup() = 0;
  // The signal the process gets when the suite's process dies.
  virtual void SetDeathSignal(int signal) = 0;
  virtual void SetEnv(const std::string& key, const std::string& value) = 0;
  // Open descriptors the process inherits as 3, 4, ...; they stay the
  // caller's to close.
  virtual void SetExtraFiles(std::vector<int> fds) = 0;
  virtual void SetInfo(const std::string& path, const std::vector<std::string>& args) = 0;
  // Unset streams: output is discarded, input is empty.
  virtual void SetStderr(std::shared_ptr<Writer> w) = 0;
  virtual void SetStdin(std::shared_ptr<Reader> r) = 0;
  virtual void SetStdout(std::shared_ptr<Writer> w) = 0;
  // Keeps the suite's end of the process's standard input open after what
  // SetStdin gave, until Wait has seen the process end, so that the process
  // never reads the end of its input. Nothing for a command that starts no
  // process of its own.
  virtual void SetInputHeldOpen() {}
  [[nodiscard]] virtual Result<Pid> Start() = 0;
  [[nodiscard]] virtual ExitResult Wait() = 0;
};

using CmdPtr = std::unique_ptr<Cmd>;

// Makes a command; starts nothing and cannot fail.
using Commander =
    std::function<CmdPtr(const Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// Decorates the commands of the runner it is given.
using CommanderMiddleware = std::function<Commander(Commander next)>;

// The runner made by applying the wrappers to a terminal runner, the first
// wrapper outermost. The chain must hold a wrapper that makes commands itself
// (Execer); using a chain without one stops the program.
Commander NewCommander(std::vector<CommanderMiddleware> wrappers);

// A Cmd that forwards every operation to the command it wraps; wrappers
// derive from it and override what they change.
class ForwardingCmd : public Cmd {
 public:
  explicit ForwardingCmd(CmdPtr inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Writer> GetStderr() const override { return inner_->GetStderr(); }
  std::shared_ptr<Reader> GetStdin() const override { return inner_->GetStdin(); }
  std::shared_ptr<Writer> GetStdout() const override { return inner_->GetStdout(); }
  CmdInfo Info() const override { return inner_->Info(); }
  ExitResult Run() override { return inner_->Run(); }
  void SetCredential(std::uint32_t uid, std::uint32_t gid) override { inner_->SetCredential(uid, gid); }
  void SetDaemonize() override { inner_->SetDaemonize(); }
  void SetProcessGroup() override { inner_->SetProcessGroup(); }
  void SetDeathSignal(int signal) override { inner_->SetDeathSignal(signal); }
  void SetEnv(const std::string& key, const std::string& value) override { inner_->SetEnv(key, value); }
  void SetExtraFiles(std::vector<int> fds) override { inner_->SetExtraFiles(std::move(fds)); }
  void SetInfo(const std::string& path, const std::vector<std::string>& args) override {
    inner_->SetInfo(path, args);
  }
  void SetStderr(std::shared_ptr<Writer> w) override { inner_->SetStderr(std::move(w)); }
  void SetStdin(std::shared_ptr<Reader> r) override { inner_->SetStdin(std::move(r)); }
  void SetStdout(std::shared_ptr<Writer> w) override { inner_->SetStdout(std::move(w)); }
  void SetInputHeldOpen() override { inner_->SetInputHeldOpen(); }
  Result<Pid> Start() override { return inner_->Start(); }
  ExitResult Wait() override { return inner_->Wait(); }

 protected:
  Cmd& inner() { return *inner_; }
  const Cmd& inner() const { return *inner_; }

 private:
  CmdPtr inner_;
};

// Output of a command run to completion with its standard output and error
// collected.
struct Captured {
  ExitResult result;
  std::string stdout_text;
  std::string stderr_text;
};

// Makes the command through `exec`, feeds it `stdin_text` (none when empty),
// runs it and collects both output streams.
Captured RunCaptured(const Context& ctx, const Commander& exec, const std::string& program,
                     const std::vector<std::string>& args, const std::string& stdin_text = "");

}  // namespace rigkit::util::commander
