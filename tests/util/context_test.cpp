/*
 * Checks how contexts derived from one another share their end and their clock. Cancellation and
 * deadlines pass from a parent to its children but not back, and the clock is inherited along the
 * same line. Deriving a context gives it together with the function that cancels it.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"

namespace rigkit {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  auto [child2, cancel_child2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  // Err() holds a value while the context runs and an error once it has ended, so has_value()
  // means "still running".
  ASSERT_FALSE(child2.Err().has_value());
  EXPECT_TRUE(Is(child2.Err().error(), ErrCanceled));
  EXPECT_TRUE(Context::Background().Err().has_value());
}

TEST(ContextTest, DeadlineEndsContextAndWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  // The 10s sleep is cut short by the 50ms deadline and returns false, so the context must be done
  // straight after it.
  EXPECT_FALSE(ctx.SleepFor(10s));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().What(), "context deadline exceeded");
}

TEST(ContextTest, ChildInheritsNearerDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for 1h, but the parent's 30ms ends sooner, so the child reports exactly the
  // parent's time point.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.SleepFor(5s);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx.Done());
  // Even a sleep of no length reports that the context has ended.
  EXPECT_TRUE(ctx.SleepFor(0s) == false);
}

// The clock reaches every context derived from the one it was given to;
// a context detached from a cancelled one keeps the clock and runs on.
TEST(ContextTest, ClockIsInheritedAndSurvivesDetaching) {
  EXPECT_EQ(&Context::Background().Time(), &util::SystemClock());
  auto fast = util::NewFastClock(1000);
  auto [run, cancel] = WithCancel(WithClock(Context::Background(), fast));
  auto [child, stop] = WithTimeout(run, 1h);
  EXPECT_EQ(&child.Time(), fast.get());
  cancel();
  ASSERT_TRUE(child.Done());
  // Detaching drops the cancellation and the 1h deadline together; only the clock is carried over.
  const Context detached = WithoutCancel(child);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(&detached.Time(), fast.get());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(detached.Time().SleepFor(detached, 10s));  // 10ms of real time
  // The limit is far above the expected 10ms, to allow for a slow machine, yet below the 10s that
  // an unscaled clock would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace rigkit
