// The one source of time for waits and pauses that may last hours: the
// state poller and the upgrade steps read it from their context, so a test
// can let a day of waiting pass in a moment without any flag or setting.
#pragma once

#include <chrono>
#include <memory>

namespace rigkit {
class Context;
}

namespace rigkit::util {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The calendar time, for what is judged by date rather than waited for;
  // the system's unless a test fixes it.
  virtual std::chrono::system_clock::time_point WallNow() const { return std::chrono::system_clock::now(); }
  // Sleeps for `d` of this clock's time, or until the context is done.
  // False when the context ended first.
  virtual bool SleepFor(const Context& ctx, Duration d) const = 0;
  // Waits until this clock reads `t` or later, or until the context is
  // done, without moving the clock: for a task that watches a deadline
  // while another one works. False when the context ended first.
  virtual bool SleepUntil(const Context& ctx, TimePoint t) const;
};

// The steady clock of the system; what every context carries by default.
const Clock& SystemClock();

// A clock that runs `factor` times as fast as the system's, starting now.
std::shared_ptr<const Clock> NewFastClock(double factor);

}  // namespace rigkit::util
