#include "rigkit/system/connection/host_lock.h"

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "ssh/tty_writer.h"
#include "util/commander/stream.h"
#include "util/signal_context.h"
#include "util/text.h"

namespace rigkit::system::connection {

using util::commander::BufferWriter;
using util::commander::Captured;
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
//
// Once held, the shell names the ssh connection it runs in (sshd's process
// for it: the shell's first ancestor that sshd runs) on the line it prints,
// so that the suite can tell whether a second session of the same
// connection reaches the host beside it. With "$3" = keep it instead leaves the lock to a
// keeper of its own and ends, so that the session is free for the commands
// under the lock on a host whose sshd gives a connection one session: the
// keeper holds descriptor 9 until the file it names on the line is removed
// or the connection ends (a process with the connection's process number
// and start time is gone), however the suite's process ends, so it lasts
// no longer than the session would have.
//
// `started P` reads process P's start time into st (its /proc line into s),
// and fails once P is gone, or has ended and waits to be reaped;
// `connection` finds the connection's sshd process, into c and its start
// time into cst.
#define RIGKIT_HOST_CONNECTION_FUNCTIONS \
    "started() {\n" \
    "  s=; read -r s 2>/dev/null </proc/$1/stat || return 1\n" \
    "  set -- ${s##*\") \"}; case $1 in Z|X) return 1;; esac\n" \
    "  shift 19 && st=$1\n" \
    "}\n" \
    "connection() {\n" \
    "  c=$$\n" \
    "  while started \"$c\"; do\n" \
    "    n=${s#*\\(}; n=${n%\\)*}\n" \
    "    case $n in sshd|sshd-session) cst=$st; return 0;; esac\n" \
    "    set -- ${s##*\") \"}; c=$2\n" \
    "  done\n" \
    "  c=; return 1\n" \
    "}\n"

const char* const kHostLockScript = RIGKIT_HOST_CONNECTION_FUNCTIONS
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
    "if [ \"$3\" = keep ]; then\n"
    "  connection || { echo \"cannot keep the lock $l: the ssh connection of the shell is not found\" >&2; exit 1; }\n"
    "  k=$(mktemp) || exit 1\n"
    "  trap '' HUP\n"
    "  ( while [ -e \"$k\" ] && started \"$c\" && [ \"$st\" = \"$cst\" ]; do sleep 0.1; done\n"
    "    rm -f -- \"$k\" ) </dev/null >/dev/null 2>&1 &\n"
    "  echo \"rigkit-lock-held $k $!\"\n"
    "  exit 0\n"
    "fi\n"
    "connection || c=\n"
    "echo \"rigkit-lock-held $c\"\n"
    "read -r _ || :\n";

// A second session's own look at its connection, beside a holder's.
const char* const kConnectionProbe = RIGKIT_HOST_CONNECTION_FUNCTIONS "connection && echo \"$c\"\n";
#undef RIGKIT_HOST_CONNECTION_FUNCTIONS

// Lets a kept lock go: removes the keeper's file and waits, for a while,
// until the keeper has ended.
const char* const kReleaseKeptScript =
    "rm -f -- \"$1\"\n"
    "i=0\n"
    "while [ $i -lt 100 ] && read -r s 2>/dev/null </proc/$2/stat; do\n"
    "  case ${s##*\") \"} in Z*|X*) break;; esac\n"
    "  sleep 0.1; i=$((i+1))\n"
    "done\n";

std::optional<KeeperLine> ReadKeeperLine(std::string_view text) {
  const std::string line = util::TrimSpace(text);
  const size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return std::nullopt;
  KeeperLine out{.file = line.substr(0, blank), .pid = line.substr(blank + 1)};
  if (!out.file.starts_with('/') || out.file.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  if (out.pid.empty() || out.pid.size() > 10 || out.pid.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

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

// How a connection's locks are held, learnt at its first lock: in a session
// that lasts as long as the lock, where the host's sshd gives the
// connection a second session beside it, or by a keeper, where it does not.
enum class Way { kUnknown, kSession, kKeeper };

class Ways {
 public:
  static Ways& Get() {
    static Ways* w = new Ways();
    return *w;
  }
  Way Of(const std::string& connection) {
    std::lock_guard lock(mu_);
    auto it = ways_.find(connection);
    return it == ways_.end() ? Way::kUnknown : it->second;
  }
  void Learn(const std::string& connection, Way way) {
    std::lock_guard lock(mu_);
    ways_[connection] = way;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Way> ways_;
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
        const size_t at = seen_.find(kHostLockHeld);
        const size_t eol = at == std::string::npos ? at : seen_.find('\n', at);
        if (eol != std::string::npos) {
          held_ = true;
          const size_t rest = at + kHostLockHeld.size();
          line_ = util::TrimSpace(ssh::TerminalText(seen_.substr(rest, eol - rest)));
        }
        // Only the end can still hold the start of the line.
        if (at == std::string::npos && seen_.size() > 4096) seen_.erase(0, seen_.size() - kHostLockHeld.size());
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
  // Once held: what the line said after the word that says so.
  std::string Line() const {
    std::lock_guard lock(mu_);
    return line_;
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
  std::string line_;
  bool held_ = false;
};

bool exited(int pid) {
  siginfo_t info{};
  info.si_pid = 0;
  // Looked at only: the command's Wait reaps it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// A lock held by the shell of a session.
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
  // Hands the turn on to the holder that replaces this one.
  void KeepTurn() { key_.clear(); }

 private:
  CmdPtr cmd_;
  int pid_;
  std::shared_ptr<ReleaseInput> input_;
  CancelFunc cut_;
  std::string key_;
};

// A lock left to a keeper on the host, let go by a command of its own; one
// that cannot be sent leaves the lock until the connection ends.
class KeptHold final : public util::HeldLock {
 public:
  KeptHold(util::commander::Commander exec, std::string file, std::string keeper, std::string key)
      : exec_(std::move(exec)), file_(std::move(file)), keeper_(std::move(keeper)), key_(std::move(key)) {}
  ~KeptHold() override {
    // As the session's holder lets go by a line of its input, letting go
    // takes no session unit: it does not wait behind the commands it no
    // longer guards, nor on a master whose stop took every unit.
    auto [bounded, end] = util::CleanupContext(Context::Background(), 2 * kReleaseWait);
    const Context ctx = WithoutSessionUnit(bounded);
    (void)util::commander::RunCaptured(ctx, exec_, "sh", {"-c", kReleaseKeptScript, "sh", file_, keeper_});
    end();
    if (!key_.empty()) Turns::Get().Give(key_);
  }
  KeptHold(const KeptHold&) = delete;
  KeptHold& operator=(const KeptHold&) = delete;

 private:
  util::commander::Commander exec_;
  std::string file_;
  std::string keeper_;
  std::string key_;
};

// Starts the shell that takes the lock (`way` kKeeper: for a keeper) and
// waits until it holds it; on success `hold` is the holder and `line` what
// it said of itself.
Status Take(const Context& ctx, const util::commander::Commander& exec, const std::string& path, unsigned mode,
            Way way, const std::string& key, util::HeldLockPtr* hold, std::string* line) {
  // The shell lives on after `ctx` ends, until let go; the wait for the
  // lock still ends with `ctx`. It takes no session unit: it lasts as long
  // as the work under the lock, whose commands need the units, and with the
  // least sessions per host there is only one. Holders of a host and path
  // take turns, so it adds at most one session per path locked on the host
  // to those the semaphore counts.
  auto [own, cut] = WithCancel(WithoutSessionUnit(WithoutCancel(ctx)));
  std::vector<std::string> args{"-c", kHostLockScript, "sh", path, fmt::format("{:o}", mode & 07777)};
  if (way == Way::kKeeper) args.push_back("keep");
  CmdPtr cmd = exec(own, "sh", args);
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

  // Once the keeper's shell said it holds the lock and ended: the keeper it
  // names is the holder, let go by `hold` whatever else failed.
  auto kept = [&](const util::commander::ExitResult& r) -> Status {
    *line = watch->Line();
    auto keeper = ReadKeeperLine(*line);
    if (!keeper) {
      // Whatever runs on the host, it is not a keeper this can let go.
      return Fail(Errorf("failed to lock {}: the host's shell named no keeper: `{}`", path, *line));
    }
    *hold = util::HeldLockPtr(std::make_unique<KeptHold>(exec, keeper->file, keeper->pid, key));
    if (auto st = ctx.Err(); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
    if (!r.ok()) return Fail(Wrapf(r.error(), "failed to lock {}", path));
    return Ok();
  };
  for (;;) {
    if (watch->WaitHeld(kPoll)) {
      *line = watch->Line();
      if (way != Way::kKeeper) {
        *hold = util::HeldLockPtr(std::make_unique<HostHold>(std::move(cmd), *pid, input, cut, key));
        return Ok();
      }
      // The shell ends once its keeper holds the lock.
      input->Release();
      return kept(cmd->Wait());
    }
    bool ended = !ctx.Done() ? exited(*pid) : (cut(), true);
    if (!ended) continue;
    input->Release();
    auto r = cmd->Wait();
    // The keeper's shell ends as soon as it said so, and its last line may
    // come through only now that its output was read to the end.
    if (way == Way::kKeeper && watch->WaitHeld(std::chrono::milliseconds(0))) return kept(r);
    if (auto st = ctx.Err(); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
    // Over a remote terminal the error output arrives with the output.
    std::string why = util::TrimSpace(errors->Contents());
    if (why.empty()) why = util::TrimSpace(watch->Text());
    if (!why.empty()) return Fail(Errorf("failed to lock {}: {}", path, why));
    if (r.ok()) return Fail(Errorf("failed to lock {}: the host's shell ended without taking it", path));
    return Fail(Wrapf(r.error(), "failed to lock {}", path));
  }
}

}  // namespace

Result<util::HeldLockPtr> LockOnHost(const Context& ctx, const util::commander::Commander& exec,
                                     const std::string& path, unsigned mode, const std::string& key,
                                     const std::string& connection) {
  if (!key.empty()) {
    if (auto st = Turns::Get().Take(ctx, key); !st) return Fail(Wrapf(st.error(), "waiting for the lock {}", path));
  }
  struct GiveBack {
    const std::string* key;
    ~GiveBack() {
      if (key != nullptr && !key->empty()) Turns::Get().Give(*key);
    }
  } giveBack{&key};

  const Way way = connection.empty() ? Way::kSession : Ways::Get().Of(connection);
  util::HeldLockPtr hold;
  std::string line;
  if (auto st = Take(ctx, exec, path, mode, way, key, &hold, &line); !st) {
    if (hold) giveBack.key = nullptr;  // the holder gives the turn back
    return Fail(st.error());
  }
  giveBack.key = nullptr;
  if (way != Way::kUnknown) return hold;

  // The first lock of the connection: a second session beside the holder's
  // says which connection it runs in. Where the host's sshd refused it
  // (ssh then connects anew, or fails where only the master could log in),
  // every command under the lock would be refused the same way: the lock
  // goes to a keeper instead, and so does every later lock of the
  // connection.
  Captured probe = util::commander::RunCaptured(ctx, exec, "sh", {"-c", kConnectionProbe});
  if (ctx.Done()) return hold;  // nothing learnt
  const std::string holder = line;
  const std::string second = util::TrimSpace(ssh::TerminalText(probe.stdout_text));
  if (holder.empty() || (probe.result.ok() && second == holder)) {
    // No connection to tell apart (not over ssh), or the same one.
    Ways::Get().Learn(connection, Way::kSession);
    return hold;
  }
  Ways::Get().Learn(connection, Way::kKeeper);
  static_cast<HostHold*>(hold.get())->KeepTurn();
  hold.reset();
  util::HeldLockPtr kept;
  auto st = Take(ctx, exec, path, mode, Way::kKeeper, key, &kept, &line);
  if (!st) {
    if (!kept && !key.empty()) Turns::Get().Give(key);
    return Fail(st.error());
  }
  return kept;
}

}  // namespace rigkit::system::connection
