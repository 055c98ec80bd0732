// The state poller: calls a refresh function until it yields a target
// value, fails, or a time-out passes.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/core.h>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::util {

// The delay before the try with the given number (counted from 0).
using StateNextRefreshFunc = std::function<std::chrono::nanoseconds(int)>;

template <class T>
using StateRefreshFunc = std::function<Result<T>()>;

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
  // Where time is read and pauses are taken; absent: the system's clock.
  const Clock* Time = nullptr;

  // Ok once Refresh yields Target; Refresh's own error, unchanged, as soon as
  // it fails (no retry); "timeout while waiting for state to become '%v'"
  // once Timeout has passed. A try still running at the time-out is waited
  // for and its result dropped, so Refresh never outlives this call.
  [[nodiscard]] Status WaitForState() const {
    const Clock& clock = Time != nullptr ? *Time : SystemClock();
    const Context never = Context::Background();
    const auto deadline = clock.Now() + Timeout;
    const StateNextRefreshFunc next = NextRefresh ? NextRefresh : ConstantRefresh(std::chrono::nanoseconds(1));
    for (int attempt = 0;; ++attempt) {
      const auto delay = next(attempt);
      if (clock.Now() + delay >= deadline) {
        clock.SleepFor(never, deadline - clock.Now());
        return timedOut();
      }
      clock.SleepFor(never, delay);
      Result<T> got = Refresh();
      if (clock.Now() >= deadline) return timedOut();
      if (!got) return Fail(got.error());
      if (*got == Target) return {};
    }
  }

 private:
  Status timedOut() const { return Fail(Errorf("timeout while waiting for state to become '{}'", Target)); }
};

}  // namespace rigkit::util
