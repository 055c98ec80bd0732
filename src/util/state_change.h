// The state poller: calls a refresh function until it yields a target
// value, fails, or a time-out passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "util/clock.h"
#include "util/context.h"
#include "util/defer.h"
#include "util/error.h"

namespace rigkit::util {

// The delay before the try with the given number (counted from 0).
using StateNextRefreshFunc = std::function<std::chrono::nanoseconds(int)>;

// A try, under a context that ends when the wait's time-out passes (or the
// caller's context ends): a try that blocks on the host has to give up then.
template <class T>
using StateRefreshFunc = std::function<Result<T>(const Context&)>;

// Always `delay`, whatever the try number.
inline StateNextRefreshFunc ConstantRefresh(std::chrono::nanoseconds delay) {
  return [delay](int) { return delay; };
}

// The target is of one type T, so a refresh value can only match a target of
// the same type; T must be comparable and printable with fmt.
template <class T>
struct StateChange {
  T Target{};
  std::chrono::nanoseconds Timeout{0};
  // When absent, tries follow each other at once.
  StateNextRefreshFunc NextRefresh;
  StateRefreshFunc<T> Refresh;
  // Where time is read and pauses are taken; absent: the clock of the
  // context the wait is given.
  const Clock* Time = nullptr;

  // Ok once Refresh yields Target; Refresh's own error, unchanged, as soon as
  // it fails (no retry); "timeout while waiting for state to become '%v'"
  // once Timeout has passed. The try running at the time-out has its context
  // cancelled and is waited for, its result dropped, so Refresh never
  // outlives this call. The end of `ctx` ends a pause with its error.
  [[nodiscard]] Status WaitForState(const Context& ctx = Context::Background()) const {
    const Clock& clock = Time != nullptr ? *Time : ctx.Time();
    const auto deadline = clock.Now() + Timeout;
    const StateNextRefreshFunc next = NextRefresh ? NextRefresh : ConstantRefresh(std::chrono::nanoseconds(1));
    auto [tries, endTries] = WithCancel(ctx);
    // Cancels the tries once the clock reaches the deadline; it waits
    // without moving the clock, and ends when the wait does.
    auto [watch, endWatch] = WithCancel(Context::Background());
    std::jthread timer([&clock, deadline, watch = watch, endTries = endTries] {
      if (clock.SleepUntil(watch, deadline)) endTries();
    });
    Defer stopTimer([endWatch = endWatch] { endWatch(); });
    for (int attempt = 0;; ++attempt) {
      const auto delay = next(attempt);
      if (clock.Now() + delay >= deadline) {
        if (!clock.SleepFor(ctx, deadline - clock.Now())) return ctx.Err();
        return timedOut();
      }
      if (!clock.SleepFor(ctx, delay)) return ctx.Err();
      Result<T> got = Refresh(tries);
      if (clock.Now() >= deadline) return timedOut();
      if (!got) return Fail(got.error());
      if (*got == Target) return {};
    }
  }

 private:
  Status timedOut() const { return Fail(Errorf("timeout while waiting for state to become '{}'", Target)); }
};

}  // namespace rigkit::util
