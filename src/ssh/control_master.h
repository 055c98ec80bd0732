// One background `ssh` per remote host that logs in once and offers a
// control socket through which every later command and file copy to the
// host travels without logging in again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/login_identity.h"
#include "ssh/session_answer.h"
#include "ssh/semaphore.h"
#include "ssh/ssh_cmd.h"
#include "util/commander/commander.h"

namespace rigkit::ssh {

// Calls the function once, passing whether the operator may be asked
// questions (the I/O manager's WithInteractive).
using InteractiveProvider = std::function<void(const std::function<void(bool interactive)>&)>;

// Marks a start that logged in but whose shell round trip failed: the
// host's shell, not its connection, is what does not work.
struct ShellRoundTripFailed {};

// The output of the round trip's session, which wakes the start when it
// has something new.
class SessionOutput;

class ControlMaster {
 public:
  // `exec` starts the ssh process (the process-wide logging runner);
  // `control_path` must not exist yet.
  ControlMaster(InteractiveProvider interactive, util::commander::Commander exec, std::string ssh_binary_path,
                std::string control_path, SSHHostConfig config, int max_sessions_per_host);
  // A master still running is ended (SIGTERM, then SIGKILL) and reaped.
  ~ControlMaster();
  ControlMaster(const ControlMaster&) = delete;
  ControlMaster& operator=(const ControlMaster&) = delete;

  // Starts the master and returns once its control socket exists; the
  // context bounds only the wait.
  [[nodiscard]] Status Start(const Context& ctx);
  // Ends the master; the context bounds the wait for its exit.
  [[nodiscard]] Status Stop(const Context& ctx);
  // Before Start: once the master is up, a first command over its socket
  // runs `echo ping` (the connection's test) and reports its login user's
  // uid and groups after "ping" (see Identity), so the test costs no
  // command of its own later. Start then succeeds only once the shell
  // answered, and fails with a ShellRoundTripFailed error when the login
  // succeeded but the shell did not answer "ping". The master itself holds
  // the connection with no session (-N).
  void RoundTripInSession() { round_trip_ = true; }
  // Before Start, with the round trip: the round trip also runs `argv` after
  // it said who the login user is (see Answer).
  void AskInSession(std::vector<std::string> argv) { question_ = std::move(argv); }
  // After a successful Start with the round trip: the login user's identity
  // as the master's session reported it, waiting for it under `ctx` (Start
  // does not wait for it). None when the session gave none it could read,
  // ended first, or `ctx` ended first.
  std::optional<LoginIdentity> Identity(const Context& ctx);
  // After a successful Start with a question asked: its answer as the
  // session printed it, waiting for it under `ctx`. None when no question was
  // asked, the session gave no answer it could read, ended first, or `ctx`
  // ended first.
  std::optional<SessionAnswer> Answer(const Context& ctx);
  // The runner wrapper for commands over this master (after Start).
  util::commander::CommanderMiddleware Execer() const;

  const std::string& ControlPath() const { return control_path_; }
  const SSHHostConfig& Config() const { return config_; }
  std::shared_ptr<Semaphore> SessionSemaphore() const { return semaphore_; }

  // The master's ssh arguments (host last, after "--").
  static Result<std::vector<std::string>> MasterArgs(const SSHHostConfig& config, const std::string& control_path,
                                                     bool interactive);
  // The remote command of the round trip, with the shell text of its
  // question, if any, whose answer carries `marker` (see SessionQuestion).
  static std::string RoundTripCommand(const std::vector<std::string>& question, std::string_view marker);
  // The round trip's ssh arguments: those of any command over the socket,
  // then its remote command as one word for the login shell.
  static std::vector<std::string> RoundTripArgs(const SSHHostConfig& config, const std::string& control_path,
                                                const std::vector<std::string>& question, std::string_view marker);

 private:
  [[nodiscard]] Status StartWith(const Context& ctx, bool interactive);
  // The start's wait once the process runs: for the socket (polled), or,
  // with the round trip, for the shell's answer.
  [[nodiscard]] Status AwaitSocket(const Context& ctx);
  [[nodiscard]] Status AwaitRoundTrip(const Context& ctx);
  [[nodiscard]] Status StartRoundTrip();
  // Ends the round trip's ssh, if still running, and reaps it.
  void EndRoundTrip();
  // Ends a start that failed after the process was started.
  [[nodiscard]] Status GiveUp(Error err);
  std::string Buffers() const;
  void Signal(int sig);
  // Reads the session's output with `read` until the read is done, the
  // process ended or `ctx` ended.
  template <class ReadT>
  ReadT AwaitRead(const Context& ctx, ReadT (SessionOutput::*read)());
  // Waits for the exit notice until `ctx` ends; true when it came.
  bool AwaitExit(const Context& ctx);

  InteractiveProvider interactive_;
  util::commander::Commander exec_;
  std::string ssh_binary_path_;
  std::string control_path_;
  SSHHostConfig config_;
  int max_sessions_;
  std::shared_ptr<Semaphore> semaphore_;

  bool round_trip_ = false;
  std::vector<std::string> question_;
  bool signalled_ = false;  // Stop sent SIGTERM to a master still running
  std::shared_ptr<SessionOutput> stdout_;  // the round trip's
  std::shared_ptr<util::commander::BufferWriter> master_stdout_ = std::make_shared<util::commander::BufferWriter>();
  // The master's and the round trip's.
  std::shared_ptr<util::commander::BufferWriter> stderr_ = std::make_shared<util::commander::BufferWriter>();
  util::commander::CmdPtr master_;
  bool running_ = false;
  int pidfd_ = -1;
  util::commander::Pid pid_ = -1;
  CancelFunc kill_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<util::commander::ExitResult> exit_;  // the exit notice
  util::commander::CmdPtr probe_;  // the round trip's ssh
  CancelFunc end_probe_;
  std::thread probe_waiter_;
  std::optional<util::commander::ExitResult> probe_exit_;
};

}  // namespace rigkit::ssh
