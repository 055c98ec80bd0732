// An unbounded, closable queue for handing results from worker threads to
// the one task that consumes them.
//
// Sending never blocks, so a producer that has finished its work is never
// held up by a consumer that reads slowly or has stopped reading. A Channel
// is a cheap handle: copies share one queue, so a work unit can capture one
// by value and outlive the scope that made it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rigkit::util {

template <class T>
class Channel {
 public:
  Channel() : s_(std::make_shared<State>()) {}

  // Queues `v` and returns at once. Once the channel is closed the value is
  // dropped and the result is false.
  bool Send(T v) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return false;
      s_->items.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }

  // Waits for the next value. Queued values are always handed out first;
  // nullopt means the channel is closed and drained, or `stop` fired while
  // nothing was queued (tell the two apart with stop.stop_requested()).
  std::optional<T> Receive(std::stop_token stop = {}) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, stop, [this] { return !s_->items.empty() || s_->closed; });
    return popLocked();
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryReceive() const {
    std::lock_guard lock(s_->mu);
    return popLocked();
  }

  // No further values are accepted; receivers drain what is queued, then
  // get nullopt. Closing twice is harmless.
  void Close() const {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> items;
    bool closed = false;
  };

  std::optional<T> popLocked() const {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace rigkit::util
