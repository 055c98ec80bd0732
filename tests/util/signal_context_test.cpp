#include "util/signal_context.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_caught{0};
extern "C" void countSignal(int) { ++g_caught; }

bool waitDone(const Context& ctx) {
  for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(5ms);
  return ctx.Done();
}

// Installs a counting handler for the test's signals, so that a signal that
// reaches the previous disposition is seen instead of ending the test.
class SignalContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_caught = 0;
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGUSR1, SIGUSR2}) ::sigaction(s, &sa, &old_[s == SIGUSR1 ? 0 : 1]);
  }
  void TearDown() override {
    ::sigaction(SIGUSR1, &old_[0], nullptr);
    ::sigaction(SIGUSR2, &old_[1], nullptr);
  }
  struct sigaction old_[2] {};
};

TEST_F(SignalContextTest, FirstSignalCancelsAndTheSecondGetsThePreviousAction) {
  Context ctx = SignalContext(Context::Background(), {SIGUSR1, SIGUSR2});
  EXPECT_FALSE(ctx.Done());
  ::raise(SIGUSR2);
  ASSERT_TRUE(waitDone(ctx));
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled));
  EXPECT_EQ(g_caught.load(), 0);
  ::raise(SIGUSR1);
  ::raise(SIGUSR2);
  EXPECT_EQ(g_caught.load(), 2);
}

TEST_F(SignalContextTest, EndsWithItsParentAndGivesTheSignalBack) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context ctx = SignalContext(parent, {SIGUSR1});
  cancel();
  ASSERT_TRUE(waitDone(ctx));
  // The subscription ends shortly after the parent; then the signal is ours.
  struct sigaction now {};
  for (int i = 0; i < 1000; ++i) {
    ::sigaction(SIGUSR1, nullptr, &now);
    if (now.sa_handler == countSignal) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(now.sa_handler, countSignal);
}

TEST_F(SignalContextTest, AnAlreadyEndedParentGivesAnEndedContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  Context ctx = SignalContext(parent, {SIGUSR1});
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace rigkit::util
