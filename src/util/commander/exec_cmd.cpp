#include "util/commander/exec_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>

#include "util/commander/text.h"
#include "util/file_system.h"
#include "util/fs_lookpath.h"
#include "util/open_file_limit.h"
#include "util/signal_context.h"

extern char** environ;

namespace rigkit::util::commander {

namespace {

// Everything the child needs, prepared before the clone so that the child only
// makes async-signal-safe calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[64] = {};  // descriptors to install as 0, 1, 2, 3, ...
  int nfds = 0;
  int err_fd = -1;  // write end of the exec-status pipe
  bool daemonize = false;
  bool own_group = false;
  int death_signal = 0;
  pid_t parent = 0;
  bool set_cred = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t keep_ignored = 0;  // bit sig-1: the signal stays ignored
  bool set_nofile = false;
  rlim_t nofile = 0;  // the soft open-files limit the child gets
};

// The child runs on a borrowed stack in memory it shares with this process;
// the address sanitizer's bookkeeping of stacks must stay out of it.
#define RIGKIT_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] RIGKIT_CHILD_CODE void ChildFail(const ChildSetup& s) {
  int e = errno;
  ssize_t ignored = write(s.err_fd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

[[noreturn]] RIGKIT_CHILD_CODE void RunChild(const ChildSetup& s) {
  if (s.daemonize) {
    setsid();
  } else if (s.own_group) {
    setpgid(0, 0);
  }
  if (s.death_signal != 0) {
    prctl(PR_SET_PDEATHSIG, s.death_signal);
    // The parent may have died between the clone and prctl.
    if (getppid() != s.parent) kill(getpid(), s.death_signal);
  }
  if (s.set_cred) {
    // The raw calls: the library's wrappers would try to change the
    // credentials of every thread of the parent, whose memory this child
    // shares.
    if (syscall(SYS_setgid, s.gid) != 0) ChildFail(s);
    if (syscall(SYS_setuid, s.uid) != 0) ChildFail(s);
  }
  for (int i = 0; i < s.nfds; ++i) {
    if (dup2(s.fds[i], i) < 0) ChildFail(s);
  }
  // Descriptors the suite opened without close-on-exec stay out of the child.
  syscall(SYS_close_range, static_cast<unsigned>(s.nfds), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (s.set_nofile) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = s.nofile < limit.rlim_max ? s.nofile : limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  // The child starts with the dispositions the program was started with: a
  // signal ignored then (nohup's hangup) stays ignored, even where the
  // program catches it itself; every other one is back to its default.
  struct sigaction dfl {}, ign {};
  dfl.sa_handler = SIG_DFL;
  ign.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    const bool keep = sig <= 64 && ((s.keep_ignored >> (sig - 1)) & 1U) != 0;
    sigaction(sig, keep ? &ign : &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s.path, s.argv, s.envp);
  ChildFail(s);
}

// Forks on one thread that lives as long as the process: the kernel sends a
// parent-death signal when the forking *thread* ends, so children forked from
// short-lived worker threads would otherwise die with their worker.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: children rely on its thread. A forked copy of the
    // process has no such thread, so it makes a spawner of its own.
    static std::mutex mu;
    static Spawner* s = nullptr;
    std::lock_guard lock(mu);
    if (s == nullptr || s->owner_ != getpid()) s = new Spawner();
    return *s;
  }

  // Returns the child's pid, or -errno.
  pid_t Fork(const ChildSetup* setup) {
    Request req{setup};
    std::unique_lock lock(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
    return req.result;
  }

 private:
  struct Request {
    const ChildSetup* setup;
    pid_t result = 0;
    bool done = false;
  };

  Spawner() : owner_(getpid()) { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      pid_t pid = Spawn(r->setup);
      r->result = pid < 0 ? -errno : pid;
      r->done = true;
      cv_.notify_all();
    }
  }

  RIGKIT_CHILD_CODE static int ChildEntry(void* setup) { RunChild(*static_cast<const ChildSetup*>(setup)); }

  // The child shares this process's memory and runs on a stack of its own
  // until it execs, while this thread waits: copying the page tables of a
  // large process for every command, as fork does, costs more than the
  // command's own start. Signals stay blocked across the clone so that no
  // handler of this process runs in the child before it resets them.
  pid_t Spawn(const ChildSetup* setup) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(&Spawner::ChildEntry, child_stack_.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildSetup*>(setup));
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return pid;
  }

  static constexpr std::size_t kChildStackSize = 256 * 1024;
  std::unique_ptr<char[]> child_stack_ = std::make_unique<char[]>(kChildStackSize);
  pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  for (const auto& dir : util::AbsoluteSearchPath(env ? env : "")) {
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", QuoteText(name)));
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGQUIT: return "quit";
    default: return fmt::format("signal {}", sig);
  }
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& added) {
  std::map<std::string, std::size_t> last;  // key -> index in `added` of its last entry
  for (std::size_t i = 0; i < added.size(); ++i) last[added[i].substr(0, added[i].find('='))] = i;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!last.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (last[added[i].substr(0, added[i].find('='))] == i) env.push_back(added[i]);
  }
  // A child looks programs up as the suite does: never in the working
  // directory. With no absolute entry left PATH goes, and the child's own
  // default (no working directory in it) applies.
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!it->starts_with("PATH=")) continue;
    std::string clean = util::CleanSearchPath(std::string_view(*it).substr(5));
    if (clean.empty()) {
      env.erase(it);
    } else {
      *it = "PATH=" + clean;
    }
    break;
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns a descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// The errno rides along as a detail, so callers can tell a shortage of
// descriptors (the run's state) from a failure of the command itself.
Error ErrnoError(const std::string& what, int e) { return Errorf("{}: {}", what, std::strerror(e)).WithDetail(Errno{e}); }

void WriteAllToFd(int fd, std::string_view data, bool& broken) {
  while (!data.empty() && !broken) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = true;  // the process stopped reading (EPIPE) or the pipe failed
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Commander Execer(Commander /*next*/) { return LocalCommander(); }

Commander LocalCommander() {
  return [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) -> CmdPtr {
    return std::make_unique<ExecCmd>(ctx, program, args);
  };
}

ExecCmd::ExecCmd(const Context& ctx, const std::string& program, const std::vector<std::string>& args)
    : ctx_(ctx), path_(program), args_(args) {
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (found) {
      path_ = *found;
    } else {
      lookup_error_ = found.error();
    }
  }
}

ExecCmd::~ExecCmd() {
  if (pid_ > 0 && !waited_) {
    KillIfRunning();
    (void)Wait();
  }
}

void ExecCmd::SetCredential(std::uint32_t uid, std::uint32_t gid) { credential_ = {uid, gid}; }

void ExecCmd::SetEnv(const std::string& key, const std::string& value) {
  env_.push_back(fmt::format("{}={}", key, value));
}

void ExecCmd::SetInfo(const std::string& path, const std::vector<std::string>& args) {
  path_ = path;
  args_ = args;
  lookup_error_.reset();
}

std::string ExecCmd::cmdstr() const { return CommandText(path_, args_); }

void ExecCmd::KillIfRunning() {
  std::lock_guard lock(kill_mu_);
  if (pid_ <= 0 || reaped_) return;
  // The group is the process's own until it is reaped; before the child has
  // made it, only the process itself is there to kill.
  if (own_group_) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  killed_ = true;
}

Result<Pid> ExecCmd::Start() {
  auto start_error = [&](Error cause) {
    return Fail(Wrapf(std::move(cause), "failed to start command: `{}`", cmdstr()));
  };
  if (pid_ > 0 || waited_) return start_error(Error("command already started"));
  if (lookup_error_) return start_error(*lookup_error_);
  if (auto st = ctx_.Err(); !st) return start_error(st.error());

  std::vector<std::string> argv_s;
  argv_s.push_back(path_);
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<std::string> env_s = MergedEnv(env_);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  // Child-side descriptors are moved above every number the child installs,
  // so that installing one never overwrites another.
  const int base = static_cast<int>(3 + extra_files_.size()) + 10;
  std::vector<Fd> child_fds;
  Fd in_w, out_r, err_r;
  auto high = [&](int fd) -> Result<Fd> {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, base);
    int e = errno;
    close(fd);
    if (h < 0) return Fail(ErrnoError("dup", e));
    return Fd(h);
  };
  auto dev_null = [&](int flags) -> Result<Fd> {
    int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open /dev/null", errno));
    return high(fd);
  };
  auto pipe_pair = [&](bool child_reads) -> Result<std::pair<Fd, Fd>> {  // (child end, parent end)
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
    Fd parent(child_reads ? p[1] : p[0]);
    auto child = high(child_reads ? p[0] : p[1]);
    if (!child) return Fail(child.error());
    return std::pair{std::move(*child), std::move(parent)};
  };

  // Standard input, output and error.
  Fd held_in;
  if (stdin_ || hold_input_) {
    auto p = pipe_pair(true);
    if (!p) return start_error(p.error());
    child_fds.push_back(std::move(p->first));
    if (hold_input_) {
      held_in = Fd(fcntl(p->second.fd, F_DUPFD_CLOEXEC, 0));
      if (held_in.fd < 0) return start_error(ErrnoError("dup", errno));
    }
    if (stdin_) in_w = std::move(p->second);
  } else {
    auto f = dev_null(O_RDONLY);
    if (!f) return start_error(f.error());
    child_fds.push_back(std::move(*f));
  }
  for (auto* w : {&stdout_, &stderr_}) {
    if (*w) {
      auto p = pipe_pair(false);
      if (!p) return start_error(p.error());
      child_fds.push_back(std::move(p->first));
      (w == &stdout_ ? out_r : err_r) = std::move(p->second);
    } else {
      auto f = dev_null(O_WRONLY);
      if (!f) return start_error(f.error());
      child_fds.push_back(std::move(*f));
    }
  }
  for (int fd : extra_files_) {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, base);
    if (h < 0) return start_error(ErrnoError("dup", errno));
    child_fds.emplace_back(h);
  }
  if (child_fds.size() > std::size(ChildSetup{}.fds)) return start_error(Error("too many extra files"));

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return start_error(ErrnoError("pipe", errno));
  Fd status_r(status_pipe[0]), status_w(status_pipe[1]);

  ChildSetup setup;
  setup.path = path_.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.nfds = static_cast<int>(child_fds.size());
  for (std::size_t i = 0; i < child_fds.size(); ++i) setup.fds[i] = child_fds[i].fd;
  setup.err_fd = status_w.fd;
  // A clean-up's commands keep out of the terminal's foreground group: the
  // operator's next Ctrl-C ends them through the clean-up's context, which
  // can still say what they left, instead of killing them where they stand.
  // A command is the clean-up's by its context: other hosts' work goes on
  // meanwhile, and an SSH master asking for a password there must stay in
  // the terminal's group to read it.
  if (!daemonize_ && ctx_.InCleanup()) own_group_ = true;
  setup.daemonize = daemonize_;
  setup.own_group = own_group_;
  for (int sig = 1; sig <= 64; ++sig) {
    if (util::CaughtOverIgnored(sig)) setup.keep_ignored |= std::uint64_t{1} << (sig - 1);
  }
  setup.set_nofile = util::OpenFileLimitForChildren(setup.nofile);
  setup.death_signal = death_signal_.value_or(daemonize_ ? 0 : SIGKILL);
  setup.parent = getpid();
  if (credential_) {
    setup.set_cred = true;
    setup.uid = credential_->first;
    setup.gid = credential_->second;
  }

  pid_t pid = Spawner::Get().Fork(&setup);
  if (pid < 0) return start_error(ErrnoError("fork", -pid));
  child_fds.clear();
  status_w.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return start_error(ErrnoError(fmt::format("fork/exec {}", path_), child_errno));
  }
  pid_ = pid;
  held_input_fd_ = held_in.release();

  // Pipes are served by threads of this command, so the process never blocks
  // on a full pipe while the caller is busy elsewhere.
  if (in_w.fd >= 0) {
    input_thread_ = std::thread([fd = in_w.release(), reader = stdin_] {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);  // a closed pipe shows as EPIPE here
      bool broken = false;
      char buf[32768];
      while (!broken) {
        auto r = reader->Read(buf);
        if (!r || *r == 0) break;
        WriteAllToFd(fd, std::string_view(buf, *r), broken);
      }
      close(fd);
    });
  }
  if (out_r.fd >= 0 || err_r.fd >= 0) {
    // Without it, a killed command's Wait waits for every holder.
    release_fd_ = eventfd(0, EFD_CLOEXEC);
    output_thread_ = std::thread([this, ofd = out_r.release(), efd = err_r.release(), rfd = release_fd_] {
      struct pollfd pfds[3] = {{ofd, POLLIN, 0}, {efd, POLLIN, 0}, {rfd, POLLIN, 0}};
      std::shared_ptr<Writer> writers[2] = {stdout_, stderr_};
      int open_count = (ofd >= 0) + (efd >= 0);
      bool released = false;
      int passes_left = 8;  // after the release: bounded, whatever still writes
      char buf[32768];
      while (open_count > 0) {
        int ready = poll(pfds, 3, released ? 0 : -1);
        if (ready < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (pfds[2].revents != 0) {
          released = true;
          pfds[2].fd = -1;
        }
        // Released: what the pipes hold now is read, then nothing more.
        if (released && (ready == 0 || passes_left-- == 0)) break;
        for (int i = 0; i < 2; ++i) {
          if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
          ssize_t got = read(pfds[i].fd, buf, sizeof buf);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            close(pfds[i].fd);
            pfds[i].fd = -1;
            --open_count;
            continue;
          }
          if (!output_error_) {
            if (auto st = writers[i]->Write(std::string_view(buf, static_cast<std::size_t>(got))); !st) {
              output_error_ = st.error();  // keep draining so the process does not block
            }
          }
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (pfds[i].fd >= 0) close(pfds[i].fd);
      }
    });
  }
  on_done_.emplace(ctx_.Token(), [this] { KillIfRunning(); });
  return pid_;
}

ExitResult ExecCmd::Wait() {
  if (pid_ <= 0) return {-1, Fail(Errorf("error running command: `{}`: command not started", cmdstr()))};
  if (waited_) return {-1, Fail(Errorf("error running command: `{}`: Wait was already called", cmdstr()))};
  waited_ = true;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(kill_mu_);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  on_done_.reset();
  if (held_input_fd_ >= 0) close(std::exchange(held_input_fd_, -1));
  if (release_fd_ >= 0 && killed_) {
    std::uint64_t one = 1;
    ssize_t ignored = write(release_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (input_thread_.joinable()) input_thread_.join();
  if (output_thread_.joinable()) output_thread_.join();
  if (release_fd_ >= 0) close(std::exchange(release_fd_, -1));
  // A child that failed may have died of the interrupt that also reached
  // this program: its callers tell an interrupt from a failure by the
  // context, which the signal's dispatcher may not have ended yet.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) util::SettleCaughtSignals();

  auto failure = [&](ExitCode code, Error cause) {
    return ExitResult{code, Fail(Wrapf(std::move(cause), "error running command: `{}`", cmdstr()))};
  };
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) return failure(code, Errorf("exit status {}", code));
    if (output_error_) return failure(-1, *output_error_);
    return {0, Ok()};
  }
  if (WIFSIGNALED(status)) {
    ExitResult r = failure(-1, Errorf("signal: {}", SignalName(WTERMSIG(status))));
    r.signal = WTERMSIG(status);
    return r;
  }
  return failure(-1, Error("unexpected wait status"));
}

ExitResult ExecCmd::Run() {
  auto pid = Start();
  if (!pid) return {-1, Fail(pid.error())};
  return Wait();
}

}  // namespace rigkit::util::commander
