// Reading the text cells of a statement's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rigkit/queries/records.h"

namespace rigkit::queries {

// A base-10 signed 64-bit integer; -1 for empty or unreadable text (a
// fraction, "NULL", a value out of range).
int64_t ReadIntOrNegativeOne(std::string_view text);

// The text when it reads as a base-10 signed 64-bit integer, else empty.
std::string ReadIntOrEmptyString(std::string_view text);

// The integer the whole text spells, if it does.
std::optional<int64_t> ParseInt64(std::string_view text);

// The cell of a column, read case-sensitively; a missing column is empty.
const std::string& Cell(const Row& row, const std::string& column);

// Rows in the server's own text form of a result, for messages:
// "[map[a:1 b:2] map[a:3 b:4]]", each row's cells sorted by column name.
std::string RowsText(const Rows& rows);

}  // namespace rigkit::queries
