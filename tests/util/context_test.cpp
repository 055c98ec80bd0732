#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  ASSERT_FALSE(child2.Err().has_value());
  EXPECT_TRUE(Is(child2.Err().error(), ErrCanceled));
  EXPECT_TRUE(Context::Background().Err().has_value());
}

TEST(ContextTest, DeadlineEndsContextAndWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.SleepFor(10s));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().What(), "context deadline exceeded");
}

TEST(ContextTest, ChildInheritsNearerDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.SleepFor(5s);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.SleepFor(0s) == false);
}

}  // namespace
}  // namespace rigkit
