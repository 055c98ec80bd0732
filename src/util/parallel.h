// The parallel executor: runs work units on a bounded number of threads.
//
// Units report their results through channels of the caller's own (see
// Channel, whose Send never blocks). The usual shape:
//
//   util::Channel<Report> reports;
//   std::vector<util::ParallelWorkUnit> units;
//   for (const auto& h : hosts)
//     units.push_back([reports, h](const Context& ctx) { reports.Send(Scan(ctx, h)); });
//   auto done = util::ParallelExecuteWithCancel(ctx, parallelism, std::move(units));
//   while (auto r = reports.Receive(done.Token())) Merge(*r);
//
// Receive hands out queued values before it honours the done token, and
// every unit has sent before the token fires, so the loop sees every result.
// A caller that wants to stop early cancels (its cancel source or the
// context) and returns: units already running finish, their results go
// into the queue unread, and no further unit starts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/channel.h"
#include "util/context.h"

namespace rigkit::util {

// One unit of work; it receives the executor's context.
using ParallelWorkUnit = std::function<void(const Context&)>;

// Signals once the executor has finished: every worker has stopped, so every
// unit that started has returned. Move-only; its destructor waits for the
// workers, so units may safely refer to the caller's locals.
class ParallelDoneChan {
 public:
  ParallelDoneChan(ParallelDoneChan&&) noexcept = default;
  ParallelDoneChan& operator=(ParallelDoneChan&&) noexcept;
  ParallelDoneChan(const ParallelDoneChan&) = delete;
  ParallelDoneChan& operator=(const ParallelDoneChan&) = delete;
  ~ParallelDoneChan();

  // Fires when the executor has finished.
  std::stop_token Token() const;
  // True once the executor has finished.
  bool Done() const;
  // Blocks until the executor has finished.
  void Wait() const;
  // Once finished: Ok when every unit was started, else why the rest were
  // skipped (the context's error, or ErrCanceled for the cancel token).
  Status Skipped() const;

  struct State;

 private:
  ParallelDoneChan(std::shared_ptr<State> s, std::vector<std::thread> workers);
  void join();

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;

  friend ParallelDoneChan ParallelExecuteWithCancel(const Context&, int, std::vector<ParallelWorkUnit>,
                                                    std::stop_token);
};

// Runs `units` in list order on at most `workers` threads (at least one, at
// most one per unit) and returns at once. Before each unit a worker checks
// `cancel` and the context: once either has fired, no further unit starts
// and the units never started are skipped without notice. A default token
// never fires.
[[nodiscard]] ParallelDoneChan ParallelExecuteWithCancel(const Context& ctx, int workers,
                                                         std::vector<ParallelWorkUnit> units,
                                                         std::stop_token cancel = {});

// For a caller that counts one report per unit, once `done` has finished:
// Ok when all `expected` reports came in; otherwise the run was cut short
// and nothing may be reported as done: "aborting (<why>)".
[[nodiscard]] Status AllReported(const ParallelDoneChan& done, std::size_t received, std::size_t expected);

// Runs `step(ctx, i)` for every i below `count`, on at most `workers`
// threads, and hands the results to `deliver(i, result)` on the calling
// thread in index order, each as soon as it and every earlier one are in:
// work overlaps while whatever the caller prints keeps a fixed order. An
// index never started because the context ended is delivered as
// `skipped(i)`.
template <class T>
void ParallelInOrder(const Context& ctx, std::size_t count, int workers,
                     const std::function<T(const Context&, std::size_t)>& step,
                     const std::function<void(std::size_t, T)>& deliver,
                     const std::function<T(std::size_t)>& skipped) {
  Channel<std::pair<std::size_t, T>> results;
  std::vector<ParallelWorkUnit> units;
  units.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    units.push_back([results, &step, i](const Context& uctx) { results.Send({i, step(uctx, i)}); });
  }
  const int threads = static_cast<int>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1,
                                                               std::max<std::size_t>(count, 1)));
  auto done = ParallelExecuteWithCancel(ctx, threads, std::move(units));
  std::vector<std::optional<T>> arrived(count);
  std::size_t next = 0;
  while (auto r = results.Receive(done.Token())) {
    arrived[r->first] = std::move(r->second);
    for (; next < count && arrived[next]; ++next) deliver(next, std::move(*arrived[next]));
  }
  for (; next < count; ++next) deliver(next, arrived[next] ? std::move(*arrived[next]) : skipped(next));
}

}  // namespace rigkit::util
