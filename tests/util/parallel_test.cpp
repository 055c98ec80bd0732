/*
 * Checks how ParallelExecuteWithCancel shares work units among a limited number of workers, and
 * how Channel carries their results. Gate holds units on a condition variable, so a test can count
 * those running together before it opens the gate and waits on the returned handle. That handle's
 * token ties the two halves together: it is stopped once the work is over, and a reader that
 * passes it to Receive learns from it that no more values will come.
 */
#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/channel.h"

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;

// Units that block until released, so a test can look at what runs at once.
class Gate {
 public:
  // The unit keeps a pointer to this Gate, so the Gate must outlive the executor; the tests
  // declare it before the handle, which is destroyed first. Waiting on cv_ releases mu_, and that
  // is what lets several units be counted as running at once.
  ParallelWorkUnit Unit(int id) {
    return [this, id](const Context&) {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      --running_;
      ++finished_;
    };
  }
  // Waits for exactly n, so a count that has already gone past n fails after ten seconds.
  // ASSERT_TRUE returns only from this helper, and the calling test goes on.
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return running_ == n; })) << "running " << running_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    // The gate stays open: a unit that starts later finds open_ true and goes through without
    // blocking.
    open_ = true;
    cv_.notify_all();
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  int running_ = 0, max_running_ = 0, finished_ = 0;
  bool open_ = false;
};

TEST(ParallelExecute, NoUnitsIsDoneAtOnce) {
  auto done = ParallelExecuteWithCancel(Context::Background(), 4, {});
  // With nothing to run there is nothing to wait for, so both the handle and its token report the
  // end on return.
  EXPECT_TRUE(done.Done());
  EXPECT_TRUE(done.Token().stop_requested());
}

TEST(ParallelExecute, RunsAtMostTheWorkerCountAtOnce) {
  Gate gate;
  std::vector<ParallelWorkUnit> units;
  for (int i = 0; i < 10; ++i) units.push_back(gate.Unit(i));
  auto done = ParallelExecuteWithCancel(Context::Background(), 3, std::move(units));
  gate.WaitRunning(3);
  // That a fourth unit does not start can only be seen by giving it time to do so.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Started().size(), 3u);
  EXPECT_FALSE(done.Done());
  gate.Open();
  done.Wait();
  EXPECT_EQ(gate.Finished(), 10);
  EXPECT_EQ(gate.MaxRunning(), 3);
}

TEST(ParallelExecute, WorkerCountBelowOneRunsEveryUnitInOrder) {
  for (int workers : {0, -3}) {
    SCOPED_TRACE(workers);
    // A plain vector without a lock: the units may append to it only because a count of 0 or -3
    // still means one unit at a time.
    std::vector<int> order;
    std::atomic<int> running{0}, max_running{0};
    std::vector<ParallelWorkUnit> units;
    for (int i = 0; i < 5; ++i) {
      units.push_back([&, i](const Context&) {
        int now = ++running;
        max_running = std::max(max_running.load(), now);
        order.push_back(i);
        // Keeps the unit counted in running long enough for an overlap with another one to show in
        // max_running.
        std::this_thread::sleep_for(2ms);
        --running;
      });
    }
    ParallelExecuteWithCancel(Context::Background(), workers, std::move(units)).Wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(max_running.load(), 1);
  }
}

TEST(ParallelExecute, StopsHandingOutUnitsOnCancelOrEndOfContext) {
  enum class How { kCancelToken, kContext };
  for (How how : {How::kCancelToken, How::kContext}) {
    SCOPED_TRACE(static_cast<int>(how));
    Gate gate;
    std::vector<ParallelWorkUnit> units;
    for (int i = 0; i < 10; ++i) units.push_back(gate.Unit(i));
    std::stop_source cancel;
    auto [ctx, cancel_ctx] = WithCancel(Context::Background());
    auto done = ParallelExecuteWithCancel(ctx, 3, std::move(units), cancel.get_token());
    gate.WaitRunning(3);
    // Either way of stopping must have the same effect, so each round uses one and leaves the
    // other untouched.
    if (how == How::kCancelToken) {
      cancel.request_stop();
    } else {
      cancel_ctx();
    }
    // The gate opens only after the stop. In the other order a freed worker could take one of the
    // seven waiting units before the stop was requested.
    gate.Open();
    done.Wait();
    // The running units finished; none started afterwards.
    EXPECT_EQ(gate.Finished(), 3);
    EXPECT_EQ(gate.Started().size(), 3u);
  }
}

TEST(ParallelExecute, ResultsReachTheCallerThroughAChannel) {
  Channel<int> results;
  std::vector<ParallelWorkUnit> units;
  // Each unit captures its own copy of results, yet the loop below reads from the original: copies
  // of a Channel share one queue.
  for (int i = 0; i < 50; ++i) units.push_back([results, i](const Context&) { results.Send(i * i); });
  auto done = ParallelExecuteWithCancel(Context::Background(), 4, std::move(units));
  int count = 0, sum = 0;
  // Receive hands out queued values before it heeds the stopped token, so the loop ends only once
  // the queue is empty. The condition tests whether a value is present, so the 0 sent by unit 0
  // does not end it.
  while (auto r = results.Receive(done.Token())) {
    ++count;
    sum += *r;
  }
  EXPECT_TRUE(done.Done());
  EXPECT_EQ(count, 50);
  // The sum of the squares from 0 to 49 is 49 * 50 * 99 / 6 = 40425.
  EXPECT_EQ(sum, 40425);
}

// A caller that stops reading after the first result must not leave the
// finished units stuck on delivering theirs.
TEST(ParallelExecute, CallerThatStopsReadingEarlyDoesNotBlockWorkers) {
  Channel<int> results;
  std::atomic<int> ran{0};
  std::stop_source cancel;
  {
    std::vector<ParallelWorkUnit> units;
    for (int i = 0; i < 20; ++i) {
      units.push_back([results, &ran, i](const Context&) {
        ++ran;
        results.Send(i);
      });
    }
    auto done = ParallelExecuteWithCancel(Context::Background(), 4, std::move(units), cancel.get_token());
    // Receive without a token blocks until some unit has delivered, so at least one has run before
    // the cancel.
    ASSERT_TRUE(results.Receive().has_value());
    cancel.request_stop();
    // Leaving the scope waits for the units that were running.
  }
  int left = 0;
  while (results.TryReceive()) ++left;
  // Each unit that ran sent one value and one value was received above. If 7 units ran, 6 values
  // are left.
  EXPECT_EQ(left, ran.load() - 1);
}

TEST(ParallelExecute, EveryUnitGetsTheExecutorsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  std::atomic<int> with_deadline{0};
  // Six copies of one unit. The deadline serves as the mark of the context, and at an hour away it
  // does not end the run.
  std::vector<ParallelWorkUnit> units(6, [&](const Context& c) {
    if (c.Deadline() == ctx.Deadline()) ++with_deadline;
  });
  ParallelExecuteWithCancel(ctx, 2, std::move(units)).Wait();
  EXPECT_EQ(with_deadline.load(), 6);
}

TEST(Channel, HandsOutQueuedValuesBeforeCloseOrStop) {
  Channel<int> ch;
  ch.Send(1);
  ch.Send(2);
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before this call, so getting 1 shows that a queued value wins over a
  // stop.
  EXPECT_EQ(ch.Receive(stop.get_token()), 1);
  ch.Close();
  // A closed channel refuses new values but still gives out the 2 that was queued before; only
  // then does Receive return nothing.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, ReceiveWakesOnStop) {
  Channel<int> ch;
  std::stop_source stop;
  // Declared after ch and stop, so its destructor joins the thread while both still exist.
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace rigkit::util
