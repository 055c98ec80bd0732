#include "ssh/control_master.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "ssh/host_text.h"
#include "util/invariant.h"
#include "util/text.h"

namespace rigkit::ssh {

using namespace std::chrono_literals;
using util::commander::CommanderMiddleware;
using util::commander::ExitResult;

namespace {

// ssh's own exit status for failures of its own (connection, login, host
// key, a signal it caught); any other exit status is the remote command's.
constexpr int kSshFailed = 255;

// Whether this process has a controlling terminal and is in its foreground
// process group: only then could a child of its group read a password there.
bool HoldsTerminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool foreground = tcgetpgrp(fd) == getpgrp();
  ::close(fd);
  return foreground;
}

}  // namespace

class SessionOutput final : public util::commander::Writer {
 public:
  explicit SessionOutput(std::function<void()> wake) : wake_(std::move(wake)) {}

  Status Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      data_.append(data);
    }
    wake_();
    return Ok();
  }

  // Whether a line "ping" has come; `before` gets what came ahead of it.
  bool Answered(std::string* before) {
    std::lock_guard lock(mu_);
    if (answer_ == std::string::npos) {
      for (size_t at = 0; at < data_.size();) {
        size_t end = data_.find('\n', at);
        if (end == std::string::npos) break;
        std::string_view line(data_.data() + at, end - at);
        if (line == "ping" || line == "ping\r") {
          answer_ = at;
          answer_end_ = end + 1;
          break;
        }
        at = end + 1;
      }
    }
    if (answer_ == std::string::npos) return false;
    *before = data_.substr(0, answer_);
    return true;
  }

  // What the session said of its login user after the answer; not done
  // until the answer came.
  LoginIdentityRead Identity() {
    std::lock_guard lock(mu_);
    return IdentityLocked();
  }

  // Before the round trip starts: the marker its question's answer carries.
  void ExpectMarker(std::string marker) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
  }

  // What the session printed for its question after the identity; not done
  // until the identity's record is.
  SessionAnswerRead Answer() {
    std::lock_guard lock(mu_);
    return AnswerLocked();
  }

  // Everything written but the round trip's answer, the login's identity
  // and the question's answer.
  std::string Contents() const {
    std::lock_guard lock(mu_);
    if (answer_ == std::string::npos) return data_;
    return data_.substr(0, answer_) +
           data_.substr(answer_end_ + IdentityLocked().length + AnswerLocked().length);
  }

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::string data_;
  size_t answer_ = std::string::npos, answer_end_ = 0;
  std::string marker_;
  mutable LoginIdentityRead identity_;
  mutable SessionAnswerRead question_;

  const LoginIdentityRead& IdentityLocked() const {
    if (answer_ != std::string::npos && !identity_.done) {
      identity_ = ReadLoginIdentity(std::string_view(data_).substr(answer_end_));
    }
    return identity_;
  }

  // Only a whole identity record tells where the question's answer begins.
  const SessionAnswerRead& AnswerLocked() const {
    const LoginIdentityRead& identity = IdentityLocked();
    if (!question_.done && identity.done) {
      question_ = identity.length == 0
                      ? SessionAnswerRead{.done = true}
                      : ReadSessionAnswer(std::string_view(data_).substr(answer_end_ + identity.length), marker_);
    }
    return question_;
  }
};

ControlMaster::ControlMaster(InteractiveProvider interactive, util::commander::Commander exec,
                             std::string ssh_binary_path, std::string control_path, SSHHostConfig config,
                             int max_sessions_per_host)
    : interactive_(std::move(interactive)),
      exec_(std::move(exec)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      control_path_(std::move(control_path)),
      config_(std::move(config)),
      max_sessions_(max_sessions_per_host),
      stdout_(std::make_shared<SessionOutput>([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      })) {}

ControlMaster::~ControlMaster() {
  EndRoundTrip();
  if (master_ && waiter_.joinable()) {
    Signal(SIGTERM);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    if (!AwaitExit(ctx)) kill_();
    waiter_.join();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

Result<std::vector<std::string>> ControlMaster::MasterArgs(const SSHHostConfig& config,
                                                           const std::string& control_path, bool interactive) {
  if (auto st = CheckHostText("host", config.Host); !st) return Fail(st.error());
  if (!config.User.empty()) {
    if (auto st = CheckHostText("user", config.User); !st) return Fail(st.error());
  }
  if (auto st = CheckPathText("control path", control_path); !st) return Fail(st.error());
  if (auto st = CheckPathText("identity file", config.PrivateKeyPath); !st) return Fail(st.error());
  std::vector<std::string> args{
      "-oControlMaster=yes",
      PathOption("ControlPath", control_path),
      "-N",
      "-oServerAliveInterval=60",
      "-oServerAliveCountMax=5",
      fmt::format("-oBatchMode={}", interactive ? "no" : "yes"),
  };
  if (!config.User.empty()) args.push_back(fmt::format("-oUser={}", config.User));
  if (config.Port != 0) args.push_back(fmt::format("-oPort={}", config.Port));
  if (!config.PrivateKeyPath.empty()) {
    args.push_back(PathOption("IdentityFile", config.PrivateKeyPath));
  }
  args.push_back("--");
  args.push_back(config.Host);
  return args;
}

// Plain commands up to the question, so that a login shell of any syntax
// runs them as it runs `echo ping`; the question brings a shell of its own.
std::string ControlMaster::RoundTripCommand(const std::vector<std::string>& question, std::string_view marker) {
  std::string text = fmt::format("echo ping; echo {}; id -u; id -G; echo {}", kLoginIdentityStart, kLoginIdentityEnd);
  if (!question.empty()) text += "; " + SessionQuestion(question, marker);
  return text;
}

std::vector<std::string> ControlMaster::RoundTripArgs(const SSHHostConfig& config, const std::string& control_path,
                                                      const std::vector<std::string>& question,
                                                      std::string_view marker) {
  std::vector<std::string> args = CommandArgs(config, control_path);
  args.push_back(RoundTripCommand(question, marker));
  return args;
}

Status ControlMaster::Start(const Context& ctx) {
  Status result = Fail(Error("SSH Master process was not started"));
  interactive_([&](bool interactive) { result = StartWith(ctx, interactive); });
  return result;
}

std::string ControlMaster::Buffers() const {
  return fmt::format("Stdout: {}{}\nStderr: {}\n", master_stdout_->Contents(), stdout_->Contents(),
                     stderr_->Contents());
}

void ControlMaster::Signal(int sig) {
  {
    std::lock_guard lock(mu_);
    if (exit_) return;  // already ended and reaped: nothing to signal
  }
  if (pidfd_ >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  } else if (pid_ > 0) {
    kill(pid_, sig);
  }
}

bool ControlMaster::AwaitExit(const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.Token(), [&] { return exit_.has_value(); });
  return exit_.has_value();
}

Status ControlMaster::StartWith(const Context& ctx, bool interactive) {
  util::Invariant(!control_path_.empty(), "ControlMaster requires a ControlPath");
  if (master_) return Fail(Error("SSH Master process was already started"));
  struct stat st {};
  if (lstat(control_path_.c_str(), &st) == 0) {
    return Fail(Errorf("ControlMaster can only be started with a ControlPath which does not already exist: {}",
                       control_path_));
  }
  if (errno != ENOENT) return Fail(Errorf("stat {}: {}", control_path_, std::strerror(errno)));
  if (max_sessions_ < 3) {
    return Fail(Errorf("ControlMaster can only be started with MaxSSHSessionsPerHost >= {}, received {}", 3,
                       max_sessions_));
  }
  semaphore_ = std::make_shared<Semaphore>(max_sessions_ - 2);
  auto args = MasterArgs(config_, control_path_, interactive);
  if (!args) return Fail(args.error());

  // The master outlives the context of Start; this context of its own only
  // ends to kill it.
  auto [master_ctx, kill] = WithCancel(Context::Background());
  kill_ = kill;
  master_ = exec_(master_ctx, ssh_binary_path_, *args);
  master_->SetStdout(master_stdout_);
  master_->SetStderr(stderr_);
  // No master outlives the program, however it ends.
  master_->SetDeathSignal(SIGTERM);
  // A Ctrl-C reaches the terminal's whole process group; the clean-ups that
  // run after it still need the connection, and the suite's own close stops
  // the master. One that may prompt for a password must stay in the
  // terminal's foreground group to read it.
  if (!interactive || !HoldsTerminal()) master_->SetProcessGroup();
  auto pid = master_->Start();
  if (!pid) {
    master_.reset();
    return Fail(pid.error());
  }
  pid_ = *pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  waiter_ = std::thread([this] {
    ExitResult r = master_->Wait();
    std::lock_guard lock(mu_);
    exit_ = std::move(r);
    cv_.notify_all();
  });
  auto up = AwaitSocket(ctx);
  if (!up || !round_trip_) return up;
  running_ = false;
  if (auto st = StartRoundTrip(); !st) return GiveUp(st.error());
  return AwaitRoundTrip(ctx);
}

// The round trip runs as the first command over the socket, on a terminal
// of its own: when its ssh ends (the run ends, however it ends, the master
// with it), sshd hangs that terminal up, and the shells and the question
// still running on the host end with it, where the master's own session
// had no terminal to hang up. It is a session of its own that closes when
// done, so the master holds none: a host that allows one session per
// connection, or closes sessions that go idle, serves the run's commands as
// it would without it.
Status ControlMaster::StartRoundTrip() {
  // A marker of each start's own: one the host saw in an earlier run's
  // question tells it nothing of this one.
  std::string marker;
  if (!question_.empty()) {
    auto made = NewSessionMarker();
    if (!made) return Fail(made.error());
    marker = std::move(*made);
  }
  stdout_->ExpectMarker(marker);
  auto [probe_ctx, end] = WithCancel(Context::Background());
  end_probe_ = end;
  probe_ = exec_(probe_ctx, ssh_binary_path_, RoundTripArgs(config_, control_path_, question_, marker));
  probe_->SetStdout(stdout_);
  probe_->SetStderr(stderr_);
  probe_->SetDeathSignal(SIGTERM);
  // Batch mode: it never asks, so the terminal's Ctrl-C is not for it.
  probe_->SetProcessGroup();
  auto pid = probe_->Start();
  if (!pid) {
    probe_.reset();
    return Fail(pid.error());
  }
  probe_waiter_ = std::thread([this] {
    ExitResult r = probe_->Wait();
    std::lock_guard lock(mu_);
    probe_exit_ = std::move(r);
    cv_.notify_all();
  });
  return Ok();
}

void ControlMaster::EndRoundTrip() {
  if (!probe_waiter_.joinable()) return;
  end_probe_();
  probe_waiter_.join();
}

Status ControlMaster::GiveUp(Error err) {
  EndRoundTrip();
  kill_();
  waiter_.join();
  // Killed, ssh leaves its socket behind; nothing else made that path.
  unlink(control_path_.c_str());
  return Fail(std::move(err));
}

Status ControlMaster::AwaitSocket(const Context& ctx) {
  struct stat st {};
  for (;;) {
    if (ctx.Done()) {
      return GiveUp(Wrap(ctx.Err().error(), "SSH Master process failed to initialize in time"));
    }
    std::optional<ExitResult> ended;
    {
      std::lock_guard lock(mu_);
      ended = exit_;
    }
    if (ended) {
      waiter_.join();
      if (ended->ok()) {
        return Fail(Errorf("SSH Master process exited before its control socket appeared:\n{}", Buffers()));
      }
      return Fail(Errorf("SSH Master process failed to start:\nError: {}\n{}", ended->error().What(), Buffers()));
    }
    if (lstat(control_path_.c_str(), &st) == 0) {
      running_ = true;
      return Ok();
    }
    if (errno != ENOENT) {
      return GiveUp(Errorf("Unknown issue with the ControlPath file: {}", std::strerror(errno)));
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, ctx.Token(), 5ms, [&] { return exit_.has_value(); });
  }
}

// Waits for the round trip's answer or the end of the round trip's ssh or
// of the master, without polling.
Status ControlMaster::AwaitRoundTrip(const Context& ctx) {
  std::string before;
  bool answered = false;
  std::optional<ExitResult> ended, probeEnded;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] {
      answered = stdout_->Answered(&before);
      return answered || exit_.has_value() || probe_exit_.has_value();
    });
    ended = exit_;
    probeEnded = probe_exit_;
  }
  auto shellFailed = [](Error err) { return err.WithDetail(ShellRoundTripFailed{}); };
  if (!answered && ended) {
    EndRoundTrip();
    waiter_.join();
    unlink(control_path_.c_str());
    return Fail(Errorf("SSH Master process failed to start:\nError: {}\n{}",
                       ended->ok() ? std::string("the master ended") : ended->error().What(), Buffers()));
  }
  if (!answered && probeEnded) {
    // The login worked (the socket exists), but the shell did not answer.
    if (!probeEnded->ok()) return GiveUp(shellFailed(probeEnded->error()));
    return GiveUp(
        shellFailed(Errorf("Failed to round-trip `echo ping`; got `{}`", util::TrimSpace(stdout_->Contents()))));
  }
  if (!answered) return GiveUp(shellFailed(Wrap(ctx.Err().error(), "Failed to round-trip `echo ping` in time")));
  if (!util::TrimSpace(before).empty()) {
    return GiveUp(
        shellFailed(Errorf("Failed to round-trip `echo ping`; got `{}`", util::TrimSpace(before + "ping"))));
  }
  running_ = true;
  return Ok();
}

template <class ReadT>
ReadT ControlMaster::AwaitRead(const Context& ctx, ReadT (SessionOutput::*read)()) {
  ReadT got;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] {
      got = (stdout_.get()->*read)();
      return got.done || exit_.has_value() || probe_exit_.has_value();
    });
  }
  // The process may have ended right after its last output.
  if (!got.done) got = (stdout_.get()->*read)();
  return got;
}

std::optional<LoginIdentity> ControlMaster::Identity(const Context& ctx) {
  if (!round_trip_ || !master_) return std::nullopt;
  return AwaitRead(ctx, &SessionOutput::Identity).identity;
}

std::optional<SessionAnswer> ControlMaster::Answer(const Context& ctx) {
  if (!round_trip_ || question_.empty() || !master_) return std::nullopt;
  return AwaitRead(ctx, &SessionOutput::Answer).answer;
}

Status ControlMaster::Stop(const Context& ctx) {
  util::Invariant(running_, "No ControlMaster process found, make sure Start was called before this point");
  if (!master_) return Fail(Error("No ControlMaster process found, make sure Start was called before this point"));
  bool idle = semaphore_->TryAcquire(max_sessions_ - 2);
  util::Invariant(idle, "Not all execers stopped properly and released SSH semaphore");
  running_ = false;
  // Its terminal's hangup ends what the round trip still runs on the host.
  EndRoundTrip();
  {
    std::lock_guard lock(mu_);
    signalled_ = !exit_.has_value();
  }
  Signal(SIGTERM);
  if (!AwaitExit(ctx)) {
    Error cause = ctx.Err().has_value() ? Error("context ended") : ctx.Err().error();
    return Fail(Wrapf(cause, "SSH Master process failed to stop in time:\n{}", Buffers()));
  }
  waiter_.join();
  std::lock_guard lock(mu_);
  // ssh makes its control socket before it handles SIGTERM: the signal that
  // came first ended it as asked, but left the socket for us to remove.
  if (signalled_ && exit_->signal == SIGTERM) {
    if (unlink(control_path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("remove {}: {}", control_path_, std::strerror(errno)));
    }
    return Ok();
  }
  // With a session open (the round trip's, just ended, may still be
  // closing), ssh reports the signal it was ended by with its failure
  // status; a master without one exits with 0.
  if (!exit_->ok() && !(round_trip_ && signalled_ && exit_->code == kSshFailed)) {
    return Fail(Errorf("SSH Master process error:\nError: {}\n{}", exit_->error().What(), Buffers()));
  }
  return Ok();
}

CommanderMiddleware ControlMaster::Execer() const {
  util::Invariant(running_, "No ControlMaster process found, make sure Start was called before this point");
  return ssh::Execer(config_, ssh_binary_path_, control_path_, semaphore_);
}

}  // namespace rigkit::ssh
