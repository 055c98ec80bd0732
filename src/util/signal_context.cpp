#include "util/signal_context.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace rigkit::util {

namespace {

// The signal handler only writes the signal number into a pipe; one
// dispatcher thread reads it and does the work outside signal context.
// A zero byte asks the dispatcher to look for subscriptions whose parent
// has ended.
int g_pipe_write = -1;

// Signals caught, and signals the dispatcher has acted on: a caller that
// sees the end of a child the same signal killed waits for the difference.
std::atomic<std::uint64_t> g_caught{0};
std::mutex g_handled_mu;
std::condition_variable g_handled_cv;
std::uint64_t g_handled = 0;

// Signals whose disposition was SIG_IGN when the dispatcher began to catch
// them, one bit each (bit sig-1), for the set-up of children.
std::atomic<std::uint64_t> g_over_ignored{0};

// Live subscriptions of clean-up contexts.
std::atomic<int> g_cleanups{0};

void markOverIgnored(int sig, bool ignored) {
  if (sig < 1 || sig > 64) return;
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  if (ignored) g_over_ignored.fetch_or(bit);
  else g_over_ignored.fetch_and(~bit);
}

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Counted only once it is on its way to the dispatcher: a signal lost to a
  // full pipe would otherwise hold every later wait to its bound.
  if (::write(g_pipe_write, &b, 1) == 1) g_caught.fetch_add(1);
  errno = saved;
}

void wake() {
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
}

struct Subscription {
  explicit Subscription(const Context& p) : parent(p) {}
  std::vector<int> signals;
  Context parent;
  CancelFunc cancel;
  bool cleanup = false;
  std::optional<std::stop_callback<void (*)()>> on_parent_end;
};

class Dispatcher {
 public:
  // Leaked on purpose: the handler may run during static destruction.
  static Dispatcher& Get() {
    static Dispatcher* d = new Dispatcher();
    return *d;
  }

  void Subscribe(const std::vector<int>& signals, const Context& parent, CancelFunc cancel, bool cleanup) {
    std::lock_guard lock(mu_);
    auto& sub = subs_.emplace_back(parent);
    sub.signals = signals;
    sub.cancel = std::move(cancel);
    sub.cleanup = cleanup;
    if (cleanup) g_cleanups.fetch_add(1);
    for (int sig : signals) take(sig);
    // Registered last: when the parent has already ended, the callback runs
    // here at once and the dispatcher ends the subscription.
    sub.on_parent_end.emplace(parent.Token(), &wake);
  }

  void Hold(const std::vector<int>& signals, std::function<void()> last) {
    std::lock_guard lock(mu_);
    for (int sig : held_) release(sig);
    held_.clear();
    last_ = nullptr;
    if (!last) return;
    for (int sig : signals) take(sig);
    held_ = signals;
    last_ = std::move(last);
  }

 private:
  Dispatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_pipe_write = fds[1];
    std::thread([this, r = fds[0]] { loop(r); }).detach();
  }

  void loop(int fd) {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      handle(b);
      if (b != 0) {
        std::lock_guard lock(g_handled_mu);
        ++g_handled;
        g_handled_cv.notify_all();
      }
    }
  }

  void handle(int sig) {
    std::vector<CancelFunc> to_cancel;
    std::list<Subscription> ended;
    std::function<void()> last;
    {
      std::lock_guard lock(mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        bool hit = sig == 0 ? it->parent.Done() : contains(it->signals, sig);
        if (!hit) {
          ++it;
          continue;
        }
        for (int s : it->signals) release(s);
        if (it->cleanup) g_cleanups.fetch_sub(1);
        to_cancel.push_back(it->cancel);
        auto next = std::next(it);
        ended.splice(ended.end(), subs_, it);
        it = next;
      }
      if (sig != 0 && to_cancel.empty() && contains(held_, sig)) last = last_;
    }
    // Outside the lock: cancelling runs the callbacks of derived contexts.
    for (auto& c : to_cancel) c();
    if (last) {
      last();
      endWith(sig);
    }
  }

  // The signal's default action, which ends the program: this thread
  // unblocks it and sends it to itself.
  [[noreturn]] static void endWith(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

  // Catches `sig` for one more holder. A disposition set behind the
  // dispatcher's back since it began (by a test, say) is taken over again
  // and becomes the one given back.
  void take(int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    const bool ours = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == onSignal;
    if (counts_[sig]++ > 0 && ours) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    previous_[sig] = old;
    markOverIgnored(sig, !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN);
  }

  // Ends one holder of `sig`; the last gives the previous disposition back.
  void release(int sig) {
    auto it = counts_.find(sig);
    if (it == counts_.end() || --it->second > 0) return;
    ::sigaction(sig, &previous_[sig], nullptr);
    counts_.erase(it);
    previous_.erase(sig);
    markOverIgnored(sig, false);
  }

  static bool contains(const std::vector<int>& v, int x) {
    for (int y : v) {
      if (y == x) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::list<Subscription> subs_;
  std::map<int, int> counts_;
  std::map<int, struct sigaction> previous_;
  std::vector<int> held_;
  std::function<void()> last_;
};

}  // namespace

Context SignalContext(const Context& parent, std::initializer_list<int> signals) {
  auto [child, cancel] = WithCancel(parent);
  Dispatcher::Get().Subscribe(std::vector<int>(signals), parent, cancel, false);
  return child;
}

std::vector<int> InterruptSignals() {
  // Ignored from the start: by the shell that started the program as a
  // background job (an interrupt) or by nohup (a hangup). Whoever started
  // it so meant those signals not for it; they stay ignored, and with
  // nothing cut short there is nothing to clean up after them.
  auto ignoredAtStart = [](int sig) {
    struct sigaction now {};
    return CaughtOverIgnored(sig) || (::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
                                      now.sa_handler == SIG_IGN);
  };
  std::vector<int> out;
  if (!ignoredAtStart(SIGINT)) out.push_back(SIGINT);
  out.push_back(SIGTERM);
  if (!ignoredAtStart(SIGHUP)) out.push_back(SIGHUP);
  return out;
}

Context InterruptContext(const Context& parent) {
  auto [child, cancel] = WithCancel(parent);
  Dispatcher::Get().Subscribe(InterruptSignals(), parent, cancel, false);
  return child;
}

void EndOnUntakenInterrupt(std::function<void()> last) {
  Dispatcher::Get().Hold(InterruptSignals(), std::move(last));
}

bool CaughtOverIgnored(int sig) {
  if (sig < 1 || sig > 64) return false;
  return ((g_over_ignored.load() >> (sig - 1)) & 1U) != 0;
}

bool CleanupRunning() { return g_cleanups.load() > 0; }

void SettleCaughtSignals() {
  const std::uint64_t caught = g_caught.load();
  if (caught == 0) return;
  std::unique_lock lock(g_handled_mu);
  // Bounded: a dispatcher that cannot run leaves the caller as it was.
  g_handled_cv.wait_for(lock, std::chrono::seconds(2), [&] { return g_handled >= caught; });
}

std::pair<Context, CancelFunc> CleanupContext(const Context& parent, Context::Clock::duration limit) {
  auto [bounded, cancel] = WithTimeout(WithCleanupMark(WithoutCancel(parent)), limit);
  auto [child, end] = WithCancel(bounded);
  Dispatcher::Get().Subscribe(InterruptSignals(), bounded, end, true);
  return {child, cancel};
}

WholeStep::WholeStep(const Context& parent, Context::Clock::duration limit)
    : WholeStep(parent, WithTimeout(WithCleanupMark(WithoutCancel(parent)), limit)) {}

WholeStep::WholeStep(const Context& parent, std::pair<Context, CancelFunc> bounded)
    : bounded_(std::move(bounded.first)),
      endBounded_(std::move(bounded.second)),
      ctx_(bounded_) {
  auto [child, end] = WithCancel(bounded_);
  ctx_ = child;
  // The interrupt that ends the parent is not the step's: only one after
  // it is, so the subscription is made once the parent has ended (on the
  // dispatcher's thread when a signal ended it, outside its lock).
  onParentEnd_.emplace(parent.Token(), std::function<void()>([b = bounded_, end] {
                         Dispatcher::Get().Subscribe(InterruptSignals(), b, end, true);
                       }));
}

WholeStep::~WholeStep() {
  // Waits for a subscription being made on another thread; ending the
  // bounded context then ends the subscription too.
  onParentEnd_.reset();
  endBounded_();
}

}  // namespace rigkit::util
