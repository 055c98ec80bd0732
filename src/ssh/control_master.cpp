#include "ssh/control_master.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "ssh/host_text.h"
#include "util/invariant.h"

namespace rigkit::ssh {

using namespace std::chrono_literals;
using util::commander::CommanderMiddleware;
using util::commander::ExitResult;

namespace {

// An option value for `ssh -o`: ssh splits such a value at blanks unless
// it is double-quoted.
std::string OptionValue(const std::string& v) {
  if (v.find_first_of(" \t\"\\") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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

ControlMaster::ControlMaster(InteractiveProvider interactive, util::commander::Commander exec,
                             std::string ssh_binary_path, std::string control_path, SSHHostConfig config,
                             int max_sessions_per_host)
    : interactive_(std::move(interactive)),
      exec_(std::move(exec)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      control_path_(std::move(control_path)),
      config_(std::move(config)),
      max_sessions_(max_sessions_per_host) {}

ControlMaster::~ControlMaster() {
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
      fmt::format("-oControlPath={}", OptionValue(control_path)),
      "-N",
      "-oServerAliveInterval=60",
      "-oServerAliveCountMax=5",
      fmt::format("-oBatchMode={}", interactive ? "no" : "yes"),
  };
  if (!config.User.empty()) args.push_back(fmt::format("-oUser={}", config.User));
  if (config.Port != 0) args.push_back(fmt::format("-oPort={}", config.Port));
  if (!config.PrivateKeyPath.empty()) {
    args.push_back(fmt::format("-oIdentityFile={}", OptionValue(config.PrivateKeyPath)));
  }
  args.push_back("--");
  args.push_back(config.Host);
  return args;
}

Status ControlMaster::Start(const Context& ctx) {
  Status result = Fail(Error("SSH Master process was not started"));
  interactive_([&](bool interactive) { result = StartWith(ctx, interactive); });
  return result;
}

std::string ControlMaster::Buffers() const {
  return fmt::format("Stdout: {}\nStderr: {}\n", stdout_->Contents(), stderr_->Contents());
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
  master_->SetStdout(stdout_);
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

  auto give_up = [&](Error err) -> Status {
    kill_();
    waiter_.join();
    return Fail(std::move(err));
  };
  for (;;) {
    if (ctx.Done()) {
      return give_up(Wrap(ctx.Err().error(), "SSH Master process failed to initialize in time"));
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
      return give_up(Errorf("Unknown issue with the ControlPath file: {}", std::strerror(errno)));
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, ctx.Token(), 5ms, [&] { return exit_.has_value(); });
  }
}

Status ControlMaster::Stop(const Context& ctx) {
  util::Invariant(running_, "No ControlMaster process found, make sure Start was called before this point");
  if (!master_) return Fail(Error("No ControlMaster process found, make sure Start was called before this point"));
  bool idle = semaphore_->TryAcquire(max_sessions_ - 2);
  util::Invariant(idle, "Not all execers stopped properly and released SSH semaphore");
  running_ = false;
  Signal(SIGTERM);
  if (!AwaitExit(ctx)) {
    Error cause = ctx.Err().has_value() ? Error("context ended") : ctx.Err().error();
    return Fail(Wrapf(cause, "SSH Master process failed to stop in time:\n{}", Buffers()));
  }
  waiter_.join();
  std::lock_guard lock(mu_);
  if (!exit_->ok()) {
    return Fail(Errorf("SSH Master process error:\nError: {}\n{}", exit_->error().What(), Buffers()));
  }
  return Ok();
}

CommanderMiddleware ControlMaster::Execer() const {
  util::Invariant(running_, "No ControlMaster process found, make sure Start was called before this point");
  return ssh::Execer(config_, ssh_binary_path_, control_path_, semaphore_);
}

}  // namespace rigkit::ssh
