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

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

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

}  // namespace rigkit::util
