// Plain-text tables for the human renderings of records.
#pragma once

#include <string>
#include <vector>

#include "io/output/format.h"

namespace rigkit::io::output {

// Builds one table: titles shown as written, every cell aligned left, no
// wrapping. Render with Format(Human); a table without rows fails with
// ErrEmptyTable in every format, any other format gives ErrUnsupportedFormat.
class TableFormatter final : public Formatter {
 public:
  TableFormatter() = default;

  TableFormatter& SetHeader(std::vector<std::string> titles);
  TableFormatter& Append(std::vector<std::string> cells);

  [[nodiscard]] Result<std::string> Format(output::Format format) const override;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace rigkit::io::output
