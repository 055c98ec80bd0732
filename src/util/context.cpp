/*
 * Carries cancellation and deadlines down a tree of shared states. Each derived state registers a
 * callback on its parent's stop source, so a stop runs down to the children and never up.
 * Deadlines are kept in one time-ordered map, served by a single detached thread that cancels each
 * state when its time comes. Whether by hand, by timer or through the parent, every end goes
 * through State::Cancel, which fixes the reason before it signals the stop.
 */
#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/clock.h"

namespace rigkit {

namespace {
enum Reason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::shared_ptr<const util::Clock> clock;  // null: the system's
  bool cleanup = false;
  bool no_session_unit = false;
  // Must stay the last member: it is destroyed first, and its destructor waits for a callback
  // running on another thread, so `parent` and `source` are still alive while that callback uses
  // them.
  std::optional<std::stop_callback<std::function<void()>>> on_parent_stop;

  void Cancel(int why) {
    // Only the first reason sticks: a deadline that fires after a manual cancel leaves kCanceled.
    // It is stored before the stop is requested, so whoever sees Done() never reads kRunning.
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

// One thread fires every deadline; entries hold weak references so an
// abandoned context costs nothing once it is gone.
class ContextTimers {
 public:
  static ContextTimers& Get() {
    // Leaked on purpose: contexts may be used from static destructors.
    static ContextTimers* timers = new ContextTimers();
    return *timers;
  }

  void Schedule(Context::Clock::time_point at, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    entries_.emplace(at, s);
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // The wait also ends when Schedule adds an entry, so the loop starts over and picks the
      // earliest again. This also makes spurious wake-ups harmless.
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      entries_.erase(first);
      if (auto s = w.lock()) {
        // Cancel runs stop callbacks on this thread, and one that sets a new deadline would block
        // on `mu_` in Schedule if the lock were still held.
        lock.unlock();
        s->Cancel(kDeadline);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
  bool started_ = false;
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const { return state_->source.stop_requested(); }

Status Context::Err() const {
  if (!Done()) return {};
  if (state_->reason.load() == kDeadline) return Fail(ErrDeadlineExceeded);
  return Fail(ErrCanceled);
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token tok = Token();
  // Nobody notifies this variable and the predicate is never true, so only the time-out or a stop
  // ends the wait. The token is asked afterwards, so a stop that coincides with the time-out still
  // returns false.
  cv.wait_for(lock, tok, d, [] { return false; });
  return !tok.stop_requested();
}

const util::Clock& Context::Time() const { return state_->clock ? *state_->clock : util::SystemClock(); }

bool Context::InCleanup() const { return state_->cleanup; }

bool Context::TakesNoSessionUnit() const { return state_->no_session_unit; }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kCanceled);
}

namespace {
std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  child->clock = parent->clock;
  child->cleanup = parent->cleanup;
  child->no_session_unit = parent->no_session_unit;
  Context::State* raw = child.get();
  Context::State* par = parent.get();
  // Raw pointers, because a shared one to the child, held by the child's own callback, would keep
  // it alive for good. If the parent is already done, the callback runs right here and the child
  // starts out cancelled with the parent's reason.
  child->on_parent_stop.emplace(parent->source.get_token(), std::function<void()>([raw, par] {
                                  raw->Cancel(par->reason.load() == kDeadline ? kDeadline : kCanceled);
                                }));
  return child;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = derive(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = derive(parent.state_);
  // A deadline can only be brought forward. Under a parent that ends in 5s, asking for 10s keeps
  // the 5s and needs no timer, as the parent's stop reaches the child.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= Context::Clock::now()) {
      s->Cancel(kDeadline);
    } else {
      ContextTimers::Get().Schedule(deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

Context WithClock(const Context& parent, std::shared_ptr<const util::Clock> clock) {
  auto s = derive(parent.state_);
  s->clock = std::move(clock);
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  // Made without derive(), so no callback ties it to the parent. A new inherited field must
  // therefore be copied both here and in derive().
  auto s = std::make_shared<Context::State>();
  s->clock = parent.state_->clock;
  s->cleanup = parent.state_->cleanup;
  s->no_session_unit = parent.state_->no_session_unit;
  return Context(s);
}

Context WithCleanupMark(const Context& parent) {
  auto s = derive(parent.state_);
  s->cleanup = true;
  return Context(s);
}

Context WithoutSessionUnit(const Context& parent) {
  auto s = derive(parent.state_);
  s->no_session_unit = true;
  return Context(s);
}

}  // namespace rigkit
