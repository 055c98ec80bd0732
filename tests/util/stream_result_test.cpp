/*
 * Feeds StreamResult a scripted cursor and checks the events its stream hands out: rows, errors,
 * the end, or a stop. The stream takes over the cursor, so the tests watch it through a Probe that
 * both sides share. FakeCursor plays back fixed result sets and fails where it is told to, and
 * collect drains a stream up to its first event that is not a row. The later tests call Next
 * themselves to check the order of errors, reading ahead by one row, closing on drop and
 * interrupted waits.
 */
#include "util/stream_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "util/latch_timer.h"

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;
using ResultSet = std::vector<SqlCells>;

// What a test can see of a cursor that the stream task owns (and may
// outlive the test body).
struct Probe {
  std::atomic<int> rows_read{0};
  std::atomic<bool> closed{false};
  // Close sets this promise, and a second set_value would throw, so a cursor may be closed only
  // once.
  std::promise<void> closed_signal;
  // When set, Next blocks until `release` is set.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Next waits while this is true; whoever clears it must then notify cv, or a
  // waiting Next may sleep on.
  bool hold = false;
};

// The cursor stands before the first row at -1, and Next moves it on before Scan reads. The three
// error fields must be filled before the cursor is handed to StreamResult, because it is out of
// the test's reach from then on.
class FakeCursor : public SqlCursor {
 public:
  FakeCursor(std::vector<ResultSet> sets, std::shared_ptr<Probe> probe) : sets_(std::move(sets)), probe_(std::move(probe)) {}

  std::optional<Error> scan_error, err, close_error;
  size_t columns = 0;

  bool Next() override {
    {
      std::unique_lock lock(probe_->mu);
      probe_->cv.wait(lock, [&] { return !probe_->hold; });
    }
    // The size is cast to a signed type to match row_. In an empty set -1 + 1 >= 0 holds at once,
    // while a set of two rows lets row_ reach 0 and 1 and then stops.
    if (set_ >= sets_.size() || row_ + 1 >= static_cast<long>(sets_[set_].size())) return false;
    ++row_;
    ++probe_->rows_read;
    return true;
  }
  Status Scan(SqlCells& cells) override {
    if (scan_error) return Fail(*scan_error);
    const auto& row = sets_[set_][row_];
    // The caller sizes cells by its column names, so a row of another width is refused before
    // anything is copied.
    if (cells.size() != row.size()) return Fail(Errorf("expected {} destination arguments in Scan, not {}", row.size(), cells.size()));
    cells = row;
    return {};
  }
  bool NextResultSet() override {
    if (set_ + 1 >= sets_.size()) return false;
    ++set_;
    // Back to before the first row, so that the next call of Next lands on row 0 of the new set.
    row_ = -1;
    return true;
  }
  Status Err() override {
    if (err) return Fail(*err);
    return {};
  }
  Status Close() override {
    // Recorded even when Close is about to report an error, since the cursor counts as closed
    // either way.
    probe_->closed = true;
    probe_->closed_signal.set_value();
    if (close_error) return Fail(*close_error);
    return {};
  }

 private:
  std::vector<ResultSet> sets_;
  std::shared_ptr<Probe> probe_;
  size_t set_ = 0;
  long row_ = -1;
};

struct Collected {
  std::vector<SqlRow> rows;
  std::vector<std::string> errors;  // at most one: the consumer stops there
  bool ended = false;
};

// Stops at the first event that is not a row. Errors queued behind the first one are therefore not
// seen here, and a kStopped event returns with neither an error nor the end noted.
Collected collect(RowStream& s) {
  Collected c;
  for (;;) {
    RowEvent ev = s.Next();
    if (ev.kind == RowEvent::Kind::kRow) {
      c.rows.push_back(ev.row);
      continue;
    }
    if (ev.kind == RowEvent::Kind::kError) c.errors.push_back(ev.error->What());
    if (ev.kind == RowEvent::Kind::kEnd) c.ended = true;
    return c;
  }
}

TEST(StreamResult, DeliversRowsErrorsAndTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<ResultSet> sets;
    std::optional<Error> scan_error, err, close_error;
    std::vector<SqlRow> want_rows;
    std::vector<std::string> want_errors;
  };
  // Rows read before a failure are still delivered, as in the cursor error and close failure
  // cases. With two result sets the rows 1 and 2 arrive, then an error takes the place of row 3. A
  // row is keyed by column name, which is why a repeated name leaves one entry.
  const std::vector<Case> cases = {
      {"null reads as NULL", {"a", "b"}, {{{"1", std::nullopt}}}, {}, {}, {}, {{{"a", "1"}, {"b", "NULL"}}}, {}},
      {"empty result", {"a"}, {{}}, {}, {}, {}, {}, {}},
      {"two result sets",
       {"a"},
       {{{"1"}, {"2"}}, {{"3"}}},
       {},
       {},
       {},
       {{{"a", "1"}}, {{"a", "2"}}},
       {"multiple result sets not supported"}},
      {"repeated column name keeps the later value", {"a", "a"}, {{{"1", "2"}}}, {}, {}, {}, {{{"a", "2"}}}, {}},
      {"scan failure", {"a"}, {{{"1"}}}, Error("bad cell"), {}, {}, {}, {"bad cell"}},
      {"wrong column count", {"a", "b"}, {{{"1"}}}, {}, {}, {}, {}, {"expected 1 destination arguments in Scan, not 2"}},
      {"cursor error after the rows", {"a"}, {{{"1"}}}, {}, Error("connection lost"), {}, {{{"a", "1"}}}, {"connection lost"}},
      {"close failure", {"a"}, {{{"1"}}}, {}, {}, Error("close failed"), {{{"a", "1"}}}, {"close failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    auto cursor = std::make_unique<FakeCursor>(c.sets, probe);
    cursor->scan_error = c.scan_error;
    cursor->err = c.err;
    cursor->close_error = c.close_error;
    RowStream s = StreamResult(Context::Background(), std::move(cursor), c.columns);
    Collected got = collect(s);
    EXPECT_EQ(got.rows, c.want_rows);
    EXPECT_EQ(got.errors, c.want_errors);
    // The end is reported only when no error came first.
    EXPECT_EQ(got.ended, c.want_errors.empty());
  }
}

TEST(StreamResult, ErrorsFollowOneAnotherInOrder) {
  auto probe = std::make_shared<Probe>();
  // The second result set is empty, yet its mere presence is enough for the first of the three
  // errors.
  auto cursor = std::make_unique<FakeCursor>(std::vector<ResultSet>{{{"1"}}, {}}, probe);
  cursor->err = Error("connection lost");
  cursor->close_error = Error("close failed");
  RowStream s = StreamResult(Context::Background(), std::move(cursor), {"a"});
  EXPECT_EQ(s.Next().kind, RowEvent::Kind::kRow);
  std::vector<std::string> errors;
  // Keeps asking after an error: the stream stays usable and gives the remaining errors one by
  // one, in the order in which the cursor's steps ran.
  for (RowEvent ev = s.Next(); ev.kind == RowEvent::Kind::kError; ev = s.Next()) errors.push_back(ev.error->What());
  EXPECT_EQ(errors, (std::vector<std::string>{"multiple result sets not supported", "connection lost", "close failed"}));
}

TEST(StreamResult, ReadsARowOnlyAfterThePreviousOneWasTaken) {
  auto probe = std::make_shared<Probe>();
  RowStream s = StreamResult(Context::Background(),
                             std::make_unique<FakeCursor>(std::vector<ResultSet>{{{"1"}, {"2"}, {"3"}, {"4"}}}, probe),
                             {"a"});
  std::this_thread::sleep_for(50ms);
  // One row is read before anyone asks for it, and then the reader waits with that row in hand.
  EXPECT_EQ(probe->rows_read.load(), 1);
  ASSERT_EQ(s.Next().kind, RowEvent::Kind::kRow);
  std::this_thread::sleep_for(50ms);
  // Taking row 1 lets the reader fetch row 2 and no more, so the count is rows taken plus one.
  EXPECT_EQ(probe->rows_read.load(), 2);
}

TEST(StreamResult, DroppingTheStreamClosesTheCursor) {
  auto probe = std::make_shared<Probe>();
  // The future is fetched before the stream exists, so the test can wait for a Close that happens
  // on another thread.
  auto closed = probe->closed_signal.get_future();
  {
    RowStream s = StreamResult(Context::Background(),
                               std::make_unique<FakeCursor>(std::vector<ResultSet>{{{"1"}, {"2"}, {"3"}}}, probe), {"a"});
    ASSERT_EQ(s.Next().kind, RowEvent::Kind::kRow);
  }
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  // One row was taken and at most one more was read ahead. The third must not be touched once the
  // stream is gone.
  EXPECT_LE(probe->rows_read.load(), 2);
}

TEST(StreamResult, APerRowTimerInterruptsAWaitForASlowRow) {
  auto probe = std::make_shared<Probe>();
  {
    std::lock_guard lock(probe->mu);
    // Set before the stream is created, so that even the first Next of the cursor blocks.
    probe->hold = true;
  }
  RowStream s = StreamResult(Context::Background(),
                             std::make_unique<FakeCursor>(std::vector<ResultSet>{{{"1"}}}, probe), {"a"});
  LatchTimer timer(30ms);
  // The timer ends only this call, not the stream: the row that was awaited is delivered by a
  // later Next once the cursor gets it.
  EXPECT_EQ(s.Next(timer.C()).kind, RowEvent::Kind::kStopped);
  {
    std::lock_guard lock(probe->mu);
    probe->hold = false;
  }
  probe->cv.notify_all();
  RowEvent ev = s.Next();
  ASSERT_EQ(ev.kind, RowEvent::Kind::kRow);
  EXPECT_EQ(ev.row.at("a"), "1");
  EXPECT_EQ(s.Next().kind, RowEvent::Kind::kEnd);
}

}  // namespace
}  // namespace rigkit::util
