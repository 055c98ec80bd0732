/*
 * Provides a clock that passes the system's steady time through and one that scales the time
 * elapsed since its construction. Both sleep through the context, so its end cuts a wait short,
 * and SleepUntil is built on their Now and SleepFor.
 */
#include "util/clock.h"

#include "util/context.h"

namespace rigkit::util {

namespace {

class System final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
};

class Fast final : public Clock {
 public:
  // A factor of zero or less becomes 1, so the division in SleepFor stays defined.
  explicit Fast(double factor) : factor_(factor > 0 ? factor : 1), start_(std::chrono::steady_clock::now()) {}

  TimePoint Now() const override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return start_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
                        static_cast<double>(Duration(real).count()) * factor_));
  }
  bool SleepFor(const Context& ctx, Duration d) const override {
    // The inverse of Now's scaling: at factor 60, a minute of this clock takes one real second.
    const double real = static_cast<double>(d.count()) / factor_;
    return ctx.SleepFor(std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(real)));
  }

 private:
  double factor_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// A clock that runs by itself: sleeping the time left is waiting for it.
bool Clock::SleepUntil(const Context& ctx, TimePoint t) const {
  for (auto now = Now(); now < t; now = Now()) {
    if (!SleepFor(ctx, t - now)) return false;
  }
  return !ctx.Done();
}

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

std::shared_ptr<const Clock> NewFastClock(double factor) { return std::make_shared<Fast>(factor); }

}  // namespace rigkit::util
