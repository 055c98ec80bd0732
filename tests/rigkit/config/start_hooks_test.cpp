#include "rigkit/config/start_hooks.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/wrench/wrench.h"
#include "support/process_state.h"
#include "util/defer.h"
#include "util/file_system.h"
#include "util/signal_context.h"

namespace rigkit::config {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_reachedBefore{0};
extern "C" void countSignal(int) { ++g_reachedBefore; }

// The start-up's background context holds its signals until one of them
// arrives. A test whose signal did not end it sends an interrupt at its end,
// while the start-up's handler still takes it, so that neither the
// subscription nor its handler outlives the test; the wrench, which the
// start-up pointed at the test's io, is reset as well.
void EndStartUp(const Env& env, bool started) {
  if (started && !env.BackgroundCtx.Done()) {
    ::kill(::getpid(), SIGINT);
    for (int i = 0; i < 1000 && !env.BackgroundCtx.Done(); ++i) std::this_thread::sleep_for(5ms);
    util::SettleCaughtSignals();
  }
  wrench::Init(nullptr, {});
}

// The signals that end a run: each cancels the background context, as
// Close needs it to after the operator's Ctrl-C, the terminal's hangup
// (a remote run whose SSH session went away) or a request to end (`kill`,
// `timeout`). A signal the start-up did not take reaches the counting
// handler installed before it instead of ending the test.
TEST(StartHooksTest, AnInterruptAHangupOrARequestToEndEndsTheBackgroundContext) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    g_reachedBefore = 0;
    const rigkit::testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
    struct sigaction counting {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(sig, &counting, nullptr), 0);
    util::Defer release([] { util::EndOnUntakenInterrupt(nullptr); });
    Env env;
    bool started = false;
    const util::Defer end([&] { EndStartUp(env, started); });
    env.Io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""),
                                           std::make_shared<io::BufferWriter>(), std::make_shared<io::BufferWriter>());
    ASSERT_TRUE(StartHooks(env, EnvOptions{}));
    started = true;
    EXPECT_FALSE(env.BackgroundCtx.Done());
    ::kill(::getpid(), sig);
    for (int i = 0; i < 1000 && !env.BackgroundCtx.Done(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(env.BackgroundCtx.Done());
    EXPECT_EQ(g_reachedBefore.load(), 0);
  }
}

// Started under nohup: a hangup stays ignored and the run goes on.
TEST(StartHooksTest, AHangupIgnoredFromTheStartStaysIgnored) {
  const rigkit::testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
  util::Defer release([] { util::EndOnUntakenInterrupt(nullptr); });
  Env env;
  bool started = false;
  const util::Defer end([&] { EndStartUp(env, started); });
  env.Io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                                         std::make_shared<io::BufferWriter>());
  ASSERT_TRUE(StartHooks(env, EnvOptions{}));
  started = true;
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(env.BackgroundCtx.Done());
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

bool waitDone(const Context& ctx);

// Started with interrupts ignored, as a script starts a background job
// (`cmd &`), alone or under nohup as well: a Ctrl-C meant for the script's
// foreground job does not end the run, and the signal stays ignored; a
// request to end still ends it.
TEST(StartHooksTest, AnInterruptIgnoredFromTheStartStaysIgnored) {
  struct Case {
    std::string name;
    std::vector<int> ignored;
  };
  const Case cases[] = {
      {"a background job", {SIGINT}},
      {"a background job under nohup", {SIGINT, SIGHUP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rigkit::testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : c.ignored) ASSERT_EQ(::sigaction(sig, &ignore, nullptr), 0);
    util::Defer release([] { util::EndOnUntakenInterrupt(nullptr); });
    Env env;
    bool started = false;
    // The start-up's subscription ends with the request to end, which it
    // still takes; an interrupt would not end it here.
    const util::Defer end([&] {
      if (started && !env.BackgroundCtx.Done()) ::kill(::getpid(), SIGTERM);
      if (started) waitDone(env.BackgroundCtx);
      util::SettleCaughtSignals();
      wrench::Init(nullptr, {});
    });
    env.Io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""),
                                           std::make_shared<io::BufferWriter>(), std::make_shared<io::BufferWriter>());
    ASSERT_TRUE(StartHooks(env, EnvOptions{}));
    started = true;
    for (int sig : c.ignored) {
      struct sigaction now {};
      ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(sig);
    }
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(env.BackgroundCtx.Done());
    // Only while the start-up's subscription takes it: an untaken request
    // to end would end the test.
    if (!env.BackgroundCtx.Done()) {
      ::kill(::getpid(), SIGTERM);
      EXPECT_TRUE(waitDone(env.BackgroundCtx));
    }
  }
}

bool waitDone(const Context& ctx) {
  for (int i = 0; i < 2000 && !ctx.Done(); ++i) std::this_thread::sleep_for(5ms);
  return ctx.Done();
}

// A second interrupt, or a request to end after an interrupt, while a
// clean-up runs: it ends the clean-up through the clean-up's context, and
// the program goes on to report what the clean-up left and to Close, which
// removes the session directory. (An interrupt that no clean-up takes ends
// the program; the programs' end-to-end tests show that.) A signal that
// nothing takes would end the test with it.
TEST(StartHooksTest, ASecondInterruptWhileACleanUpRunsEndsTheCleanUp) {
  struct Case {
    int first, second;
  };
  for (const Case& c : {Case{SIGINT, SIGINT}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGHUP}}) {
    SCOPED_TRACE(fmt::format("{} then {}", strsignal(c.first), strsignal(c.second)));
    const rigkit::testing::ScopedSignalDisposition keptInt(SIGINT), keptHup(SIGHUP), keptTerm(SIGTERM);
    char tmpl[] = "/tmp/rigkit_start_hooksXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string session = tmpl;
    util::Defer removeSession([&] { std::filesystem::remove_all(session); });
    util::Defer release([] { util::EndOnUntakenInterrupt(nullptr); });
    Env env;
    env.Fs = std::make_shared<util::OsFileSystem>();
    env.Paths.SessionDir = session;
    env.Io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                                           std::make_shared<io::BufferWriter>());
    ASSERT_TRUE(StartHooks(env, EnvOptions{}));
    ::kill(::getpid(), c.first);
    ASSERT_TRUE(waitDone(env.BackgroundCtx));
    auto [cleanup, end] = util::CleanupContext(env.BackgroundCtx, std::chrono::minutes(1));
    EXPECT_FALSE(cleanup.Done());
    ::kill(::getpid(), c.second);
    EXPECT_TRUE(waitDone(cleanup));
    end();
    EXPECT_TRUE(std::filesystem::exists(session));
    wrench::Init(nullptr, {});
  }
}

}  // namespace
}  // namespace rigkit::config
