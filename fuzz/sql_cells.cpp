// Reading a result cell of the database server into each field type the
// suite's records use: any text (or NULL, for an empty input) reads or
// fails with an error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dravin/sql/values.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sql = rigkit::dravin::sql;
  std::optional<std::string> cell;
  if (size > 0) cell = std::string(rigkit::fuzz::AsText(data, size));
  std::string s;
  bool b = false;
  double d = 0;
  float f = 0;
  sql::SqlTime t;
  int8_t i8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  (void)sql::detail::ParseCell(cell, s);
  (void)sql::detail::ParseCell(cell, b);
  (void)sql::detail::ParseCell(cell, d);
  (void)sql::detail::ParseCell(cell, f);
  (void)sql::detail::ParseCell(cell, t);
  (void)sql::detail::ParseCell(cell, i8);
  (void)sql::detail::ParseCell(cell, i32);
  (void)sql::detail::ParseCell(cell, i64);
  (void)sql::detail::ParseCell(cell, u16);
  (void)sql::detail::ParseCell(cell, u64);
  if (cell) (void)sql::detail::ParseTime(*cell);
  return 0;
}
