// A resettable one-shot timer whose signal fires once its deadline passes.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

namespace rigkit::util {

class LatchTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // A timer that fires `d` from now; one of 0 or less never fires.
  explicit LatchTimer(Clock::duration d);
  LatchTimer(LatchTimer&&) noexcept = default;
  LatchTimer& operator=(LatchTimer&&) noexcept = default;
  ~LatchTimer();

  // Fires (for good) once the deadline has passed; wait on it, or pass it
  // to Channel::Receive and friends.
  std::stop_token C() const;

  // Moves the deadline to `d` from now. A later deadline keeps the timer
  // open past the old one; an earlier one is noticed only when the current
  // sleep ends. No effect once fired, nor on a timer that never fires.
  void Reset(Clock::duration d);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread sleeper_;
};

inline LatchTimer NewLatchTimer(LatchTimer::Clock::duration d) { return LatchTimer(d); }

}  // namespace rigkit::util
