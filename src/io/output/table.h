// Plain-text tables for the human renderings of records.
#pragma once

#include <string>
#include <vector>

#include "io/output/format.h"

namespace rigkit::io::output {

// Builds one table: titles shown as written, every cell aligned left, no
// wrapping, unless the two settings below say otherwise. Render with Format(Human); a table without rows fails with
// ErrEmptyTable in every format, any other format gives ErrUnsupportedFormat.
class TableFormatter final : public Formatter {
 public:
  TableFormatter() = default;

  TableFormatter& SetHeader(std::vector<std::string> titles);
  TableFormatter& Append(std::vector<std::string> cells);

  // Titles shown in capitals, with "_" and "." shown as blanks.
  TableFormatter& SetCapitalHeaders(bool on);
  // Column `column` (from 0) is at least `width` wide, and its cells are
  // wrapped on word boundaries at that width; a longer word stands on a line
  // of its own and widens the column.
  TableFormatter& SetWrappedColumn(std::size_t column, std::size_t width);

  [[nodiscard]] Result<std::string> Format(output::Format format) const override;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  bool capital_headers_ = false;
  bool wrap_ = false;
  std::size_t wrap_column_ = 0;
  std::size_t wrap_width_ = 0;
};

}  // namespace rigkit::io::output
