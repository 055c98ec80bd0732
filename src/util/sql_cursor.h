// A forward-only cursor over the result of one SQL statement, the shape a
// SQL client library gives and what StreamResult reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

// One text cell per column; nullopt is SQL NULL.
using SqlCells = std::vector<std::optional<std::string>>;

class SqlCursor {
 public:
  virtual ~SqlCursor() = default;

  // Moves to the next row of the current result set. False at its end or
  // on a failure, which Err then reports.
  virtual bool Next() = 0;

  // Reads the current row into `cells`, which holds one cell per column the
  // caller expects; a different number of columns is an error.
  [[nodiscard]] virtual Status Scan(SqlCells& cells) = 0;

  // Moves to the next result set of the statement; false when there is none.
  virtual bool NextResultSet() = 0;

  // The failure that ended Next, if any.
  [[nodiscard]] virtual Status Err() = 0;

  // Releases the result; further calls fail.
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace rigkit::util
