// Local processes: the terminal runner of every chain.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/commander/commander.h"

namespace rigkit::util::commander {

// The terminal wrapper: ignores `next` and returns the runner that makes
// local processes (ExecCmd).
Commander Execer(Commander next);

// The local runner on its own, for callers that need no wrappers.
Commander LocalCommander();

// A local process. A bare program name is looked up on the suite's own PATH
// when the command is made. The process is killed (SIGKILL) as soon as the
// context ends (with its whole group when it has a group of its own), and
// gets SIGKILL when the suite's process dies unless the caller set another
// death signal or asked for a new session. A killed command's Wait returns
// once the process is reaped, whatever else still holds its output. A
// command that was started is always reaped: destroying it without Wait
// kills and reaps the process.
class ExecCmd : public Cmd {
 public:
  ExecCmd(const Context& ctx, const std::string& program, const std::vector<std::string>& args);
  ~ExecCmd() override;
  ExecCmd(const ExecCmd&) = delete;
  ExecCmd& operator=(const ExecCmd&) = delete;

  std::shared_ptr<Writer> GetStderr() const override { return stderr_; }
  std::shared_ptr<Reader> GetStdin() const override { return stdin_; }
  std::shared_ptr<Writer> GetStdout() const override { return stdout_; }
  CmdInfo Info() const override { return {path_, args_}; }
  ExitResult Run() override;
  void SetCredential(std::uint32_t uid, std::uint32_t gid) override;
  void SetDaemonize() override { daemonize_ = true; }
  void SetProcessGroup() override { own_group_ = true; }
  void SetDeathSignal(int signal) override { death_signal_ = signal; }
  void SetEnv(const std::string& key, const std::string& value) override;
  void SetExtraFiles(std::vector<int> fds) override { extra_files_ = std::move(fds); }
  void SetInfo(const std::string& path, const std::vector<std::string>& args) override;
  void SetStderr(std::shared_ptr<Writer> w) override { stderr_ = std::move(w); }
  void SetStdin(std::shared_ptr<Reader> r) override { stdin_ = std::move(r); }
  void SetStdout(std::shared_ptr<Writer> w) override { stdout_ = std::move(w); }
  void SetInputHeldOpen() override { hold_input_ = true; }
  Result<Pid> Start() override;
  ExitResult Wait() override;

  // The entries added by SetEnv, "key=value", in the order added.
  const std::vector<std::string>& AddedEnv() const { return env_; }

 private:
  std::string cmdstr() const;
  void KillIfRunning();

  Context ctx_;
  std::string path_;
  std::vector<std::string> args_;
  std::optional<Error> lookup_error_;
  std::vector<std::string> env_;
  std::shared_ptr<Reader> stdin_;
  std::shared_ptr<Writer> stdout_;
  std::shared_ptr<Writer> stderr_;
  std::vector<int> extra_files_;
  bool daemonize_ = false;
  bool own_group_ = false;
  bool hold_input_ = false;
  std::optional<int> death_signal_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> credential_;

  // Process state once started.
  Pid pid_ = -1;
  bool waited_ = false;
  std::mutex kill_mu_;  // guards reaped_ and killed_ against the context's kill
  bool reaped_ = false;
  bool killed_ = false;
  // Signalled once a killed process is reaped: the output thread then stops
  // at what is already in the pipes instead of waiting for the last
  // holder of their write ends (a child of the process) to let go.
  int release_fd_ = -1;
  // The write end of the process's input while SetInputHeldOpen keeps it
  // open; closed once the process is reaped.
  int held_input_fd_ = -1;
  std::thread output_thread_;
  std::thread input_thread_;
  std::optional<Error> output_error_;
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
};

}  // namespace rigkit::util::commander
