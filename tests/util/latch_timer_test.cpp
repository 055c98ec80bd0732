/*
 * Checks a one-shot timer that signals through a stop token: Reset postpones the signal while the
 * timer is open and cannot undo it once it has fired.
 */
#include "util/latch_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Waits until the token fires or `limit` passes; true when it fired.
bool waitFired(std::stop_token t, SteadyClock::duration limit) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so only a stop request or the time limit ends the wait.
  cv.wait_for(lock, t, limit, [] { return false; });
  return t.stop_requested();
}

TEST(LatchTimer, ZeroOrNegativeNeverFires) {
  for (auto d : {SteadyClock::duration::zero(), -SteadyClock::duration(1s)}) {
    LatchTimer t = NewLatchTimer(d);
    // Even a positive Reset does not start a timer created with zero or a negative duration.
    t.Reset(1ms);
    EXPECT_FALSE(waitFired(t.C(), 80ms));
  }
}

TEST(LatchTimer, StaysOpenWhileResetsComeAndClosesAfterTheLast) {
  LatchTimer t(100ms);
  for (int i = 0; i < 6; ++i) {
    // Six sleeps of 50ms add up to at least 300ms, well past the 100ms limit, so the timer stays
    // open only if the resets work.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(t.C().stop_requested()) << "fired during resets, at reset " << i;
    t.Reset(100ms);
  }
  const auto last = SteadyClock::now();
  ASSERT_TRUE(waitFired(t.C(), 5s));
  EXPECT_GE(SteadyClock::now() - last, 100ms);
}

TEST(LatchTimer, ResetAfterFiringHasNoEffect) {
  LatchTimer t(5ms);
  ASSERT_TRUE(waitFired(t.C(), 5s));
  t.Reset(1h);
  EXPECT_TRUE(t.C().stop_requested());
}

TEST(LatchTimer, DroppingAnOpenTimerReturnsPromptly) {
  auto start = SteadyClock::now();
  { LatchTimer t(1h); }
  EXPECT_LT(SteadyClock::now() - start, 30s);
}

}  // namespace
}  // namespace rigkit::util
