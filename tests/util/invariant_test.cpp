/*
 * Checks that Invariant and InvariantIff return to the caller under the default hooks, and that
 * Invariant calls whatever function InvariantHook points to.
 */
#include "util/invariant.h"

#include <gtest/gtest.h>

#include <string>

#include "util/invariant/invariant.h"

namespace rigkit::util {
namespace {

TEST(InvariantTest, FalseConditionsReturnNormally) {
  int after = 0;
  Invariant(false, "lock is already acquired");
  Invariant(false, "value {} of type {}", 3, std::string("x"));
  InvariantIff(true, false, "{} and {} disagree", "a", "b");
  after = 1;
  EXPECT_EQ(after, 1);
  EXPECT_EQ(InvariantHook, &invariant::Invariant);
  EXPECT_EQ(InvariantIffHook, &invariant::InvariantIff);
}

std::string lastMessage;
void recordingHook(bool cond, std::string_view f, fmt::format_args args) {
  // The arguments are only a view of the caller's values, so they are formatted before the hook
  // returns.
  if (!cond) lastMessage = fmt::vformat(f, args);
}

TEST(InvariantTest, CallsGoThroughTheReplaceableHook) {
  // The hook is global; leaving it replaced would break the default-hook comparison in the test
  // above.
  InvariantFn saved = InvariantHook;
  InvariantHook = &recordingHook;
  Invariant(true, "not reported");
  Invariant(false, "Outline doesn't know how to handle type {}", "int");
  InvariantHook = saved;
  EXPECT_EQ(lastMessage, "Outline doesn't know how to handle type int");
}

}  // namespace
}  // namespace rigkit::util
