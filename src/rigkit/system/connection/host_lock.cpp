#include "rigkit/system/connection/host_lock.h"

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "ssh/tty_writer.h"
#include "util/commander/stream.h"
#include "util/text.h"

namespace rigkit::system::connection {

using util::commander::BufferWriter;
using util::commander::CmdPtr;
using util::commander::Reader;
using util::commander::Writer;

// The lock file is made under a temporary name and linked to its own, which
// fails when anything (a link included) is there already: so it is never
// made through a link. It is opened for reading only (nothing is written
// through it) once it is seen to be a regular file, and the file opened must
// be the one at the path. The lock belongs to the shell's descriptor 9, so it
// lasts until the shell ends: at the line of input that lets it go, or when
// the session's end hangs up its terminal. It is tried, not waited for, by
// the tool: a waiting tool would outlive a shell killed at the end of the
// wait's context, keeping the shell's output open and the lock file's
// description alive. A lock file made earlier with another mode is given
// the asked one when the holder owns it (through the open descriptor, so
// never through a link), and one the holder cannot read is reported with
// its owner, the one who can change it.
const char* const kHostLockScript =
    "l=$1\n"
    "d=$(dirname -- \"$l\") || exit 1\n"
    "[ -d \"$d\" ] || mkdir -p -m 755 -- \"$d\" || exit 1\n"
    "umask 077\n"
    "if [ ! -e \"$l\" ] && [ ! -L \"$l\" ]; then\n"
    "  t=$(mktemp -- \"$l.XXXXXX\") || exit 1\n"
    "  chmod \"$2\" -- \"$t\" && ln -T -- \"$t\" \"$l\" 2>/dev/null\n"
    "  rm -f -- \"$t\"\n"
    "fi\n"
    "if [ -L \"$l\" ] || [ ! -f \"$l\" ]; then\n"
    "  echo \"refusing to lock $l: it is a link or not a regular file\" >&2; exit 1\n"
    "fi\n"
    "if [ ! -r \"$l\" ]; then\n"
    "  echo \"cannot open the lock file $l (owned by $(stat -c %U -- \"$l\"), mode 0$(stat -c %a -- \"$l\")): Permission denied\" >&2; exit 1\n"
    "fi\n"
    "exec 9<\"$l\" || exit 1\n"
    "if [ \"$(stat -c %d:%i -- \"$l\")\" != \"$(stat -L -c %d:%i /dev/fd/9)\" ]; then\n"
    "  echo \"refusing to lock $l: it was replaced while being opened\" >&2; exit 1\n"
    "fi\n"
    "if [ -O /dev/fd/9 ] && [ \"$(stat -L -c %a /dev/fd/9)\" != \"$2\" ]; then chmod \"$2\" /dev/fd/9 || :; fi\n"
    "while :; do\n"
    "  flock -n -E 75 9 && break\n"
    "  [ $? -eq 75 ] || exit 1\n"
    "  sleep 0.1\n"
    "done\n"
    "echo rigkit-lock-held\n"
    "read -r _ || :\n";

namespace {

// How long letting go may take before the session is cut instead, which
// drops the lock on the host too.
constexpr auto kReleaseWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Holders of this process by key, one at a time each.
class Turns {
 public:
  static Turns& Get() {
    static Turns* t = new Turns();
    return *t;
  }
  Status Take(const Context& ctx, const std::string& key) {
    std::unique_lock lock(mu_);
    while (taken_.contains(key)) {
      if (auto st = ctx.Err(); !st) return st;
      cv_.wait_for(lock, kPoll);
    }
    taken_.insert(key);
    return Ok();
  }
  void Give(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      taken_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> taken_;
};

// The shell's input: nothing until the lock is let go, then one line.
class ReleaseInput final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    if (sent_ || buf.empty()) return 0;
    sent_ = true;
    buf[0] = '\n';
    return 1;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool sent_ = false;
};

// The shell's output, watched for the line that says the lock is held.
class HeldWatch final : public Writer {
 public:
  Status Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        seen_.append(data);
        held_ = seen_.find(kHostLockHeld) != std::string::npos;
        // Only the end can still hold the start of the line.
        if (!held_ && seen_.size() > 4096) seen_.erase(0, seen_.size() - kHostLockHeld.size());
      }
    }
    cv_.notify_all();
    return Ok();
  }
  // What the shell wrote, as the program wrote it.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return ssh::TerminalText(seen_);
  }
  // True once held; false after `wait` without it.
  bool WaitHeld(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return held_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  bool held_ = false;
};

bool exited(int pid) {
  siginfo_t info{};
  info.si_pid = 0;
  // Looked at only: the command's Wait reaps it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

class HostHold final : public util::HeldLock {
 public:
  HostHold(CmdPtr cmd, int pid, std::shared_ptr<ReleaseInput> input, CancelFunc cut, std::string key)
      : cmd_(std::move(cmd)), pid_(pid), input_(std::move(input)), cut_(std::move(cut)), key_(std::move(key)) {}
  ~HostHold() override {
    input_->Release();
    const auto until = std::chrono::steady_clock::now() + kReleaseWait;
    while (!exited(pid_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
    cut_();
    (void)cmd_->Wait();
    if (!key_.empty()) Turns::Get().Give(key_);
  }
  HostHold(const HostHold&) = delete;
  HostHold& operator=(const HostHold&) = delete;

 private:
  CmdPtr cmd_;
  int pid_;
  std::shared_ptr<ReleaseInput> input_;
  CancelFunc cut_;
  std::string key_;
};

}  // namespace

Result<util::HeldLockPtr> LockOnHost(const Context& ctx, const util::commander::Commander& exec,
                                     const std::string& path, unsigned mode, const std::string& key) {
  if (!key.empty()) {
    if (auto st = Turns::Get().Take(ctx, key); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
  }
  struct GiveBack {
    const std::string* key;
    ~GiveBack() {
      if (key != nullptr && !key->empty()) Turns::Get().Give(*key);
    }
  } giveBack{&key};

  // The shell lives on after `ctx` ends, until let go; the wait for the
  // lock still ends with `ctx`. It takes no session unit: it lasts as long
  // as the work under the lock, whose commands need the units, and with the
  // least sessions per host there is only one. Holders of a host and path
  // take turns, so it adds at most one session per path locked on the host
  // to those the semaphore counts.
  auto [own, cut] = WithCancel(WithoutSessionUnit(WithoutCancel(ctx)));
  CmdPtr cmd = exec(own, "sh", {"-c", kHostLockScript, "sh", path, fmt::format("{:o}", mode & 07777)});
  auto input = std::make_shared<ReleaseInput>();
  auto watch = std::make_shared<HeldWatch>();
  auto errors = std::make_shared<BufferWriter>();
  cmd->SetStdin(input);
  cmd->SetStdout(watch);
  cmd->SetStderr(errors);
  // Outside the terminal's foreground group: the operator's Ctrl-C ends the
  // run through its context, and the undo that follows still holds the lock
  // instead of losing it with a holder the terminal killed.
  cmd->SetProcessGroup();
  auto pid = cmd->Start();
  if (!pid) return Fail(Wrapf(pid.error(), "failed to lock {}", path));

  for (;;) {
    if (watch->WaitHeld(kPoll)) {
      giveBack.key = nullptr;
      return util::HeldLockPtr(std::make_unique<HostHold>(std::move(cmd), *pid, input, cut, key));
    }
    bool ended = !ctx.Done() ? exited(*pid) : (cut(), true);
    if (!ended) continue;
    input->Release();
    auto r = cmd->Wait();
    if (auto st = ctx.Err(); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
    // Over a remote terminal the error output arrives with the output.
    std::string why = util::TrimSpace(errors->Contents());
    if (why.empty()) why = util::TrimSpace(watch->Text());
    if (!why.empty()) return Fail(Errorf("failed to lock {}: {}", path, why));
    if (r.ok()) return Fail(Errorf("failed to lock {}: the host's shell ended without taking it", path));
    return Fail(Wrapf(r.error(), "failed to lock {}", path));
  }
}

}  // namespace rigkit::system::connection
