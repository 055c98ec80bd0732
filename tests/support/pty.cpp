/*
 * Opens a pseudo-terminal pair, starts a program on the slave side and gathers what it shows from
 * the master side. Reading goes through readSome, which appends to seen_; ReadUntil, Drain and
 * Wait are loops around it. child_ is positive only while a started program has not been reaped,
 * so one terminal can run several programs in turn, with a Wait between them.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/subprocess.h"

namespace rigkit::testing {

namespace {

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Pty::Pty() {
  // Close-on-exec keeps the master out of started programs; a copy held there would keep the
  // terminal from hanging up when HangUp closes this one.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A size, so programs that lay out lines by the terminal's width see one.
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  if (slave_ >= 0) ::ioctl(slave_, TIOCSWINSZ, &ws);
}

Pty::~Pty() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

termios Pty::Settings() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

Status Pty::Start(const std::string& path, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  if (!Ok()) return Fail(Error("no pseudo-terminal (posix_openpt) for the program"));
  if (child_ > 0) return Fail(Error("a program already runs on this terminal"));
  termios t = Settings();
  t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (::tcsetattr(slave_, TCSANOW, &t) != 0) return Fail(Errorf("tcsetattr: {}", std::strerror(errno)));

  // Both arrays are built before the fork, since allocating in the child could hang on a lock
  // another thread held.
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(126);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(slave_, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  child_ = pid;
  return rigkit::Ok();
}

int Pty::Wait(std::chrono::milliseconds limit) {
  if (child_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Reading while waiting keeps a program with much output from blocking on a full terminal
    // buffer, and paces the loop at up to 20 ms a turn.
    readSome(20);
    const pid_t done = ::waitpid(child_, &status, WNOHANG);
    if (done == child_) break;
    if (done < 0 && errno != EINTR) {
      // Forgetting the pid keeps the destructor from signalling a process that is no longer this
      // child.
      child_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child_, SIGKILL);
      while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      child_ = -1;
      ADD_FAILURE() << "the program on the terminal did not end in time; it showed:\n" << seen_;
      return -1;
    }
  }
  child_ = -1;
  // What it wrote last is still in the terminal's buffer.
  while (readSome(0)) {
  }
  return exitCode(status);
}

void Pty::HangUp() {
  readSome(0);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

void Pty::Type(std::string_view s) const {
  ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

bool Pty::readSome(int waitMs) {
  if (master_ < 0) {
    // After HangUp there is nothing to poll; the sleep keeps Wait's loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return false;
  }
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  seen_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Pty::ReadUntil(std::string_view want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The search covers everything kept in seen_, so text shown earlier matches at once unless
  // Forget was called.
  while (seen_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    readSome(50);
  }
  return seen_;
}

std::string Pty::Drain() {
  // Each piece of output starts a new 200 ms wait; the first quiet one ends the loop.
  while (readSome(200)) {
  }
  return seen_;
}

}  // namespace rigkit::testing
