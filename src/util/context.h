// Cancellation and deadlines for every long operation.
//
// A Context is a cheap handle on shared state: a stop source, an optional
// deadline and the parent it derives from. Cancelling a context cancels all
// contexts derived from it, never its parent. A deadline fires the stop
// source too, so code that blocks on Token() wakes at the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/error.h"

namespace rigkit::util {
class Clock;
}

namespace rigkit {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;

  // Ok while running; ErrCanceled or ErrDeadlineExceeded once done.
  Status Err() const;

  // Signals when the context is done (cancelled or deadline reached).
  std::stop_token Token() const;

  // The effective deadline (the nearest of this context's and its parents').
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until the context is done. Returns false when the
  // context ended first.
  bool SleepFor(Clock::duration d) const;

  // The clock that waits and pauses of long operations read (see
  // util/clock.h): the one given to this context or an ancestor, else the
  // system's.
  const util::Clock& Time() const;

  // Whether this context, or one it derives from, is a clean-up's (see
  // WithCleanupMark): the commands started under it are the clean-up's.
  bool InCleanup() const;

  // Whether a command over SSH started under this context takes no unit of
  // its host's session semaphore (see WithoutSessionUnit).
  bool TakesNoSessionUnit() const;

 struct State;  // opaque; shared by a context and those derived from it

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithClock(const Context& parent, std::shared_ptr<const util::Clock> clock);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithCleanupMark(const Context& parent);
  friend Context WithoutSessionUnit(const Context& parent);
  friend class CancelFunc;
  friend class ContextTimers;
};

// Cancels the context it was made with (and everything derived from it).
// Copyable; calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// A child of `parent` whose waits and pauses follow `clock`.
Context WithClock(const Context& parent, std::shared_ptr<const util::Clock> clock);
// A context that keeps the parent's clock but neither its cancellation nor
// its deadline: for work that must still run once the parent has ended.
Context WithoutCancel(const Context& parent);
// A child of `parent` whose work, and that of every context derived from it
// (WithoutCancel included), is a clean-up's: util::CleanupContext marks its
// contexts so, and a command knows by its own context whether it is one.
Context WithCleanupMark(const Context& parent);
// A child of `parent` under which, and under every context derived from it
// (WithoutCancel included), a command over SSH takes no unit of its host's
// session semaphore: for a holder that lasts as long as the work it guards
// (a lock held by a process on the host), which would otherwise keep a unit
// from the very commands it waits for, and at the least sessions per host
// the only one.
Context WithoutSessionUnit(const Context& parent);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace rigkit
