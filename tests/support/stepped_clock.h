// A clock that moves only when slept on, so how busy the machine is cannot
// change how many tries fit into a wait, and pauses cost nothing and can be
// counted.
#pragma once

#include <atomic>

#include "util/clock.h"
#include "util/context.h"

namespace rigkit::testing {

class SteppedClock final : public util::Clock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  bool SleepFor(const Context& ctx, Duration d) const override {
    if (ctx.Done()) return false;
    now_ += d.count();
    return true;
  }

 private:
  mutable std::atomic<Duration::rep> now_{0};
};

}  // namespace rigkit::testing
