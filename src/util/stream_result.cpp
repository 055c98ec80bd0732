#include "util/stream_result.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rigkit::util {

// A hand-over slot between the reading task and the consumer: the task puts
// one event and waits until it is taken, so nothing is read ahead.
struct RowStream::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<RowEvent> slot;
  bool over = false;       // the task has ended
  bool abandoned = false;  // the consumer has dropped the stream

  // False when the consumer has gone; the event is then dropped.
  bool deliver(RowEvent ev) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !slot || abandoned; });
    if (abandoned) return false;
    slot = std::move(ev);
    cv.notify_all();
    cv.wait(lock, [this] { return !slot || abandoned; });
    return !abandoned;
  }

  bool deliverError(Error e) {
    RowEvent ev;
    ev.kind = RowEvent::Kind::kError;
    ev.error = std::move(e);
    return deliver(std::move(ev));
  }

  bool gone() {
    std::lock_guard lock(mu);
    return abandoned;
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      over = true;
    }
    cv.notify_all();
  }
};

namespace {

void readRows(const std::shared_ptr<RowStream::State>& s, SqlCursor& cursor, const std::vector<std::string>& columns) {
  SqlCells cells(columns.size());
  bool live = true;
  while (live && !s->gone() && cursor.Next()) {
    if (Status st = cursor.Scan(cells); !st) {
      s->deliverError(st.error());
      return;
    }
    RowEvent ev;
    ev.kind = RowEvent::Kind::kRow;
    for (size_t i = 0; i < columns.size(); ++i) {
      // A repeated column name keeps the later column's value.
      ev.row.insert_or_assign(columns[i], cells[i] ? *cells[i] : std::string("NULL"));
    }
    live = s->deliver(std::move(ev));
  }
  live = live && !s->gone();
  if (live && cursor.NextResultSet()) live = s->deliverError(Error("multiple result sets not supported"));
  if (live) {
    if (Status st = cursor.Err(); !st) live = s->deliverError(st.error());
  }
  Status closed = cursor.Close();
  if (live && !closed) s->deliverError(closed.error());
}

}  // namespace

RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

RowStream::~RowStream() { abandon(); }

void RowStream::abandon() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->abandoned = true;
  }
  state_->cv.notify_all();
}

RowEvent RowStream::Next(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, stop, [this] { return state_->slot.has_value() || state_->over; });
  if (state_->slot) {
    RowEvent ev = std::move(*state_->slot);
    state_->slot.reset();
    state_->cv.notify_all();
    return ev;
  }
  RowEvent ev;
  ev.kind = state_->over ? RowEvent::Kind::kEnd : RowEvent::Kind::kStopped;
  return ev;
}

RowStream StreamResult(const Context& /*ctx*/, std::unique_ptr<SqlCursor> cursor, std::vector<std::string> columns) {
  auto state = std::make_shared<RowStream::State>();
  // Detached: the task owns the cursor and shares only the slot, so a
  // consumer that has gone never waits for a read in progress.
  std::thread([state, cursor = std::move(cursor), columns = std::move(columns)] {
    readRows(state, *cursor, columns);
    state->finish();
  }).detach();
  return RowStream(std::move(state));
}

}  // namespace rigkit::util
