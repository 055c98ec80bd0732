/*
 * Runs StateChange through its exits: the target is reached, Refresh fails, or the time-out passes
 * before, between or during tries. A test fills the struct, calls WaitForState and reads the
 * returned status together with a counter kept by its Refresh lambda. The first tests run on real
 * time with short limits, while the last two hand in a SteppedClock, as a field or through the
 * context, so that hours cost nothing. Refresh returns the state it saw, and the wait goes on
 * while that differs from Target.
 */
#include "util/state_change.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "support/stepped_clock.h"
#include "util/clock.h"
#include "util/context.h"

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;

TEST(WaitForState, ReachesTheTargetOnTheThirdTry) {
  int tries = 0;
  // An empty NextRefresh selects the built-in delay, which keeps three tries far below the 900ms
  // bound checked at the end.
  StateChange<bool> sc{.Target = true, .Timeout = 10s, .NextRefresh = {}, .Refresh = [&](const Context&) -> Result<bool> {
                         return ++tries == 3;
                       }};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sc.WaitForState().has_value());
  EXPECT_EQ(tries, 3);
  // The default delay is one nanosecond, not one second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// A failed try is final: there is no second try, and the error comes back with neither a prefix
// nor a time-out text added.
TEST(WaitForState, ARefreshErrorEndsTheWaitUnchanged) {
  const Error boom("node went away");
  int tries = 0;
  StateChange<bool> sc{.Target = true, .Timeout = 10s, .NextRefresh = {}, .Refresh = [&](const Context&) -> Result<bool> {
                         ++tries;
                         return Fail(boom);
                       }};
  auto st = sc.WaitForState();
  ASSERT_FALSE(st);
  // Is finds the same error and What compares the full text, so wrapping the error in more words
  // would fail the second check.
  EXPECT_TRUE(Is(st.error(), boom));
  EXPECT_EQ(st.error().What(), "node went away");
  EXPECT_EQ(tries, 1);
}

// The expected text shows how Target is printed per type: a bool as true rather than 1, a number
// as digits, and text without further quotes of its own.
TEST(WaitForState, TimesOutWithTheTargetInItsPlainForm) {
  struct Case {
    const char* name;
    // The counter is shared and captured by value, so it stays valid even if a try were still
    // running after run has returned.
    std::function<Status(std::shared_ptr<std::atomic<int>>)> run;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"bool", [](auto tries) {
         return StateChange<bool>{.Target = true, .Timeout = 60ms, .NextRefresh = ConstantRefresh(5ms),
                                  .Refresh = [tries](const Context&) -> Result<bool> { ++*tries; return false; }}
             .WaitForState();
       },
       "timeout while waiting for state to become 'true'"},
      {"int", [](auto tries) {
         return StateChange<int>{.Target = 7, .Timeout = 60ms, .NextRefresh = ConstantRefresh(5ms),
                                 .Refresh = [tries](const Context&) -> Result<int> { ++*tries; return 6; }}
             .WaitForState();
       },
       "timeout while waiting for state to become '7'"},
      {"text", [](auto tries) {
         return StateChange<std::string>{.Target = "online", .Timeout = 60ms, .NextRefresh = ConstantRefresh(5ms),
                                         .Refresh = [tries](const Context&) -> Result<std::string> { ++*tries; return "recovering"; }}
             .WaitForState();
       },
       "timeout while waiting for state to become 'online'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tries = std::make_shared<std::atomic<int>>(0);
    auto st = c.run(tries);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_GT(tries->load(), 0);
    const int after = tries->load();
    // The pause between tries is 5ms, so a loop that was still alive would add about six tries in
    // these 30ms.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(tries->load(), after) << "a try started after the time-out";
  }
}

// The single try takes 60ms against a limit of 20ms and then reports the target. The wait still
// ends as timed out, because a result that arrives too late does not count.
TEST(WaitForState, TheResultOfATryOverrunningTheTimeOutIsDropped) {
  StateChange<bool> sc{.Target = true, .Timeout = 20ms, .NextRefresh = {}, .Refresh = [](const Context&) -> Result<bool> {
                         std::this_thread::sleep_for(60ms);
                         return true;
                       }};
  auto st = sc.WaitForState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout while waiting for state to become 'true'");
}

// NextRefresh is asked before each try, the first included: four tries give the four numbers 0 to
// 3, where asking only after a miss would give three.
TEST(WaitForState, NextRefreshGetsTheTryNumber) {
  std::vector<int> seen;
  int tries = 0;
  StateChange<bool> sc{.Target = true,
                       .Timeout = 10s,
                       .NextRefresh = [&](int n) {
                         seen.push_back(n);
                         return std::chrono::nanoseconds(0);
                       },
                       .Refresh = [&](const Context&) -> Result<bool> { return ++tries == 4; }};
  ASSERT_TRUE(sc.WaitForState());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  // ConstantRefresh ignores the try number.
  EXPECT_EQ(ConstantRefresh(3s)(0), 3s);
  EXPECT_EQ(ConstantRefresh(3s)(99), 3s);
}

using rigkit::testing::SteppedClock;

// Waits of a day, paced by hours, pass in moments on another clock: its
// time-out and its pauses both follow it.
TEST(WaitForState, TimeAndPausesFollowTheGivenClock) {
  const SteppedClock stepped;
  int tries = 0;
  const auto started = std::chrono::steady_clock::now();
  // With a pause before each try, try 1 runs at 1h and try 23 at 23h. The next pause would end at
  // 24h, exactly the time-out, so no further try starts.
  auto st = StateChange<bool>{.Target = true, .Timeout = 24h, .NextRefresh = ConstantRefresh(1h),
                              .Refresh = [&](const Context&) -> Result<bool> { ++tries; return false; }, .Time = &stepped}
                .WaitForState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout while waiting for state to become 'true'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // One try an hour; the 24th pause would end at the time-out itself.
  EXPECT_EQ(tries, 23);
  // The clock stands at exactly 24h, so the wait did not sleep past its own time-out.
  EXPECT_EQ(stepped.Now(), Clock::TimePoint(Clock::Duration(24h)));
}

// A try that hangs on a frozen host gives up when the time-out passes: its
// context ends then, and the wait ends with the time-out once it has.
TEST(WaitForState, TheTimeOutCancelsTheTryInProgress) {
  auto clock = std::make_shared<SteppedClock>();
  // Here the clock travels in the context instead of the Time field, and the wait has to pick it
  // up from there.
  const Context ctx = WithClock(Context::Background(), clock);
  std::promise<void> started;
  std::atomic<bool> tryEnded{false};
  StateChange<bool> sc{.Target = true, .Timeout = 10min, .NextRefresh = {},
                       .Refresh = [&](const Context& tryCtx) -> Result<bool> {
                         // A promise can be set only once, so a second try would throw here.
                         started.set_value();
                         std::mutex mu;
                         std::condition_variable_any cv;
                         std::unique_lock lock(mu);
                         // The predicate is never true, so only a stop request on the try's own
                         // token can end this wait.
                         cv.wait(lock, tryCtx.Token(), [] { return false; });
                         tryEnded = true;
                         return Fail(tryCtx.Err().error());
                       }};
  auto waited = std::async(std::launch::async, [&] { return sc.WaitForState(ctx); });
  // Move the clock only once the try is running; otherwise the eleven minutes could pass with no
  // try in progress to cancel.
  started.get_future().wait();
  clock->Advance(11min);
  auto st = waited.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout while waiting for state to become 'true'");
  // The flag is set after the token fires and before Refresh returns, so finding it true means
  // that the wait joined its try and did not abandon it.
  EXPECT_TRUE(tryEnded) << "the wait returned before its try had ended";
}

}  // namespace
}  // namespace rigkit::util
