// Streams the rows of a SQL result, one at a time, from a task of their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/sql_cursor.h"

namespace rigkit::util {

// A streamed row: column name to text, SQL NULL reading as "NULL".
using SqlRow = std::map<std::string, std::string>;

struct RowEvent {
  enum class Kind {
    kRow,      // `row` holds the next row
    kEnd,      // every row has been delivered without error
    kError,    // `error` ended the stream
    kStopped,  // the stop token given to Next fired first
  };
  Kind kind = Kind::kEnd;
  SqlRow row;
  std::optional<Error> error;
};

// The consumer's end of a row stream. The cursor is read only when the
// previous row has been taken, so at most one row is in flight. Dropping the
// stream, at any point, makes the reading task close the cursor and end; it
// never waits for a consumer that has gone.
class RowStream {
 public:
  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept;
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;
  ~RowStream();

  // Waits for the next row, the end, or an error (one that has arrived is
  // always handed out before a fired `stop` is honoured). Read until kEnd or
  // kError; after an error the stream is over.
  RowEvent Next(std::stop_token stop = {});

  struct State;

 private:
  explicit RowStream(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abandon();
  std::shared_ptr<State> state_;

  friend RowStream StreamResult(const Context&, std::unique_ptr<SqlCursor>, std::vector<std::string>);
};

// Starts reading `cursor` and returns at once. Errors arrive in the order they
// happen: a failed scan (which ends the stream at once), "multiple result sets
// not supported" when the statement returned more than one result set, the
// cursor's own error, a failure to close the cursor. The context is not
// consulted: the cursor was opened under it and ends with it.
[[nodiscard]] RowStream StreamResult(const Context& ctx, std::unique_ptr<SqlCursor> cursor,
                                     std::vector<std::string> columns);

}  // namespace rigkit::util
