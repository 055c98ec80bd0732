/*
 * Runs a list of work units on a fixed group of threads that claim units through a shared counter.
 * The threads and the returned handle share one State; the last worker to leave marks it done,
 * which wakes Wait and fires the token. The handle joins its threads when it is destroyed or
 * assigned over. Skipped judges the run by the counter, so its answer is final only once the run
 * has finished.
 */
#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/internal_failure.h"

namespace rigkit::util {

struct ParallelDoneChan::State {
  explicit State(Context c, std::vector<ParallelWorkUnit> u, std::stop_token t)
      : ctx(std::move(c)), units(std::move(u)), cancel(std::move(t)) {}

  const Context ctx;
  // Filled before any worker starts; workers only claim indexes.
  const std::vector<ParallelWorkUnit> units;
  const std::stop_token cancel;
  // The next index to claim. It can pass the end, since each worker that runs out adds one: 3
  // units and 2 workers end at 5 if nothing stops them.
  std::atomic<size_t> next{0};

  std::mutex mu;
  std::condition_variable cv;
  size_t running_workers = 0;
  bool done = false;
  std::stop_source done_source;

  // The flag is set under the mutex so that a waiter between its test and its sleep cannot miss
  // the notification. The stop request comes after the unlock because it runs stop callbacks on
  // this thread, and one that called Done() would deadlock on the held mutex.
  void markDone() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    done_source.request_stop();
  }

  void work() {
    for (;;) {
      // The checks must come before the claim: a claimed index within the list is then certain to
      // run, which Skipped relies on.
      if (cancel.stop_requested() || ctx.Done()) break;
      size_t i = next.fetch_add(1);
      if (i >= units.size()) break;
      // A unit that throws fails alone: the others still run, and the
      // command that ran it fails with its text.
      try {
        units[i](ctx);
      } catch (...) {
        // An exception leaving a thread function would end the process through std::terminate.
        // Catching it here also lets the worker reach the countdown below.
        RecordInternalFailure(InternalErrorText(std::current_exception()));
      }
    }
    bool last = false;
    {
      std::lock_guard lock(mu);
      // Decrement and test share one lock, so exactly one worker sees zero and calls markDone.
      last = --running_workers == 0;
    }
    if (last) markDone();
  }
};

ParallelDoneChan::ParallelDoneChan(std::shared_ptr<State> s, std::vector<std::thread> workers)
    : state_(std::move(s)), workers_(std::move(workers)) {}

ParallelDoneChan& ParallelDoneChan::operator=(ParallelDoneChan&& other) noexcept {
  if (this != &other) {
    // The old workers must finish first, since destroying a joinable std::thread calls
    // std::terminate.
    join();
    state_ = std::move(other.state_);
    workers_ = std::move(other.workers_);
  }
  return *this;
}

ParallelDoneChan::~ParallelDoneChan() { join(); }

void ParallelDoneChan::join() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

std::stop_token ParallelDoneChan::Token() const { return state_->done_source.get_token(); }

bool ParallelDoneChan::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void ParallelDoneChan::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

Status ParallelDoneChan::Skipped() const {
  // A worker claims an index only after its checks; one that runs out of
  // units claims one past the end, so a short count means a skip.
  if (state_->next.load() >= state_->units.size()) return Ok();
  // If both the context and the cancel token have fired, the context's error is the one returned.
  if (!state_->ctx.Done()) return Fail(ErrCanceled);
  return state_->ctx.Err();
}

Status AllReported(const ParallelDoneChan& done, std::size_t received, std::size_t expected) {
  if (received >= expected) return Ok();
  Status why = done.Skipped();
  // Every unit was started, yet some sent no report, for example because they threw. With 3 of 5
  // received the text is "aborting (2 of 5 did not report)".
  if (why) return Fail(Errorf("aborting ({} of {} did not report)", expected - received, expected));
  return Fail(Errorf("aborting ({})", why.error().What()));
}

ParallelDoneChan ParallelExecuteWithCancel(const Context& ctx, int workers, std::vector<ParallelWorkUnit> units,
                                           std::stop_token cancel) {
  // Computed before `units` is moved away below. 8 workers for 3 units give 3 threads, 0 or fewer
  // workers count as 1, and an empty list gives 0.
  const size_t n = std::min(static_cast<size_t>(std::max(workers, 1)), units.size());
  auto state = std::make_shared<ParallelDoneChan::State>(ctx, std::move(units), std::move(cancel));
  if (n == 0) {
    // With no worker to count down, the run has to be marked done here or Wait would block
    // forever.
    state->markDone();
    return ParallelDoneChan(std::move(state), {});
  }
  // Set to the full number before the first thread starts; counting up as threads start would let
  // a quick worker reach zero early and signal done too soon.
  state->running_workers = n;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back([state] { state->work(); });
  return ParallelDoneChan(std::move(state), std::move(threads));
}

}  // namespace rigkit::util
