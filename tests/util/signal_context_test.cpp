#include "util/signal_context.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/process_state.h"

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

// A step whose end must be known runs on past the interrupt that ended its
// parent; a later interrupt or its limit ends it, and once it is over the
// interrupt is no longer its.
TEST_F(SignalContextTest, AWholeStepOutlivesTheInterruptThatEndsItsParent) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool secondInterrupt;  // one more interrupt while the step runs
    bool cut;              // whether the step's own end comes
  };
  const Case cases[] = {
      {"only the parent's interrupt", std::chrono::minutes(1), false, false},
      {"a later interrupt", std::chrono::minutes(1), true, true},
      {"its limit", 0ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
    // An interrupt that no context takes is counted instead of ending the
    // test.
    g_caught = 0;
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    Context parent = InterruptContext(Context::Background());
    {
      WholeStep step(parent, c.limit);
      EXPECT_TRUE(step.Ctx().InCleanup());
      ::raise(SIGINT);
      SettleCaughtSignals();
      ASSERT_TRUE(parent.Done());
      if (c.secondInterrupt) {
        ::raise(SIGINT);
        SettleCaughtSignals();
      }
      if (c.cut) {
        EXPECT_TRUE(waitDone(step.Ctx()));
      } else {
        EXPECT_FALSE(step.Ctx().Done());
      }
      EXPECT_EQ(step.Cut(), c.cut);
      EXPECT_EQ(g_caught.load(), 0);
    }
    // Over, the step takes no interrupt.
    for (int i = 0; i < 1000 && CleanupRunning(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(CleanupRunning());
    ::raise(SIGINT);
    EXPECT_EQ(g_caught.load(), 1);
  }
}

}  // namespace
}  // namespace rigkit::util
