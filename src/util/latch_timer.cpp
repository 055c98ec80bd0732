#include "util/latch_timer.h"

#include <condition_variable>
#include <mutex>

namespace rigkit::util {

struct LatchTimer::State {
  std::mutex mu;
  std::condition_variable_any cv;
  Clock::time_point deadline;
  bool armed = false;
  std::stop_source fired;
};

LatchTimer::LatchTimer(Clock::duration d) : state_(std::make_shared<State>()) {
  if (d <= Clock::duration::zero()) return;
  state_->armed = true;
  state_->deadline = Clock::now() + d;
  sleeper_ = std::jthread([s = state_](std::stop_token stop) {
    std::unique_lock lock(s->mu);
    while (!stop.stop_requested()) {
      const auto until = s->deadline;
      if (Clock::now() >= until) {
        s->fired.request_stop();
        return;
      }
      // Reset does not wake this wait: a moved deadline is looked at when
      // the current sleep ends, which is all an earlier deadline needs.
      s->cv.wait_until(lock, stop, until, [] { return false; });
    }
  });
}

LatchTimer::~LatchTimer() = default;

std::stop_token LatchTimer::C() const { return state_->fired.get_token(); }

void LatchTimer::Reset(Clock::duration d) {
  std::lock_guard lock(state_->mu);
  if (!state_->armed || state_->fired.stop_requested()) return;
  state_->deadline = Clock::now() + d;
}

}  // namespace rigkit::util
