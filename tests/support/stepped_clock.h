// A clock that moves only when slept on or advanced, so how busy the machine
// is cannot change how many tries fit into a wait, and pauses cost nothing
// and can be counted.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/clock.h"
#include "util/context.h"

namespace rigkit::testing {

class SteppedClock final : public util::Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return TimePoint(now_);
  }
  bool SleepFor(const Context& ctx, Duration d) const override {
    if (ctx.Done()) return false;
    Advance(d);
    return true;
  }
  // Waits for whoever moves the clock.
  bool SleepUntil(const Context& ctx, TimePoint t) const override {
    std::unique_lock lock(mu_);
    moved_.wait(lock, ctx.Token(), [&] { return TimePoint(now_) >= t; });
    return TimePoint(now_) >= t && !ctx.Done();
  }
  // Time passing while a task is busy.
  void Advance(Duration d) const {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any moved_;
  mutable Duration now_{0};
};

}  // namespace rigkit::testing
