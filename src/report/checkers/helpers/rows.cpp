/*
 * Looks up cells in stored SQL rows, lowers text for comparison and renders processlist rows for
 * quoting.
 */
#include "report/checkers/helpers/rows.h"

#include <cctype>

#include "util/outline/outline.h"

namespace rigkit::report::checkers::helpers {

const std::string& Cell(const Row& row, std::string_view column) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  auto it = row.find(std::string(column));
  return it == row.end() ? empty : it->second;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string PrintProcessListRow(const Row& row) {
  // This list fixes the printed order; a column the row lacks still prints, with an empty value.
  static const char* const kColumns[] = {"COMMAND", "DB",    "EPOCH",          "HOST",
                                         "ID",      "INFO",  "LWPID",          "PARTITION_LOCKS_HELD",
                                         "PLAN_ID", "ROW_LOCKS_HELD", "STATE", "TIME",
                                         "TRANSACTION_STATE", "USER"};
  std::vector<std::string> lines;
  for (const char* column : kColumns) lines.push_back(std::string(column) + ": " + Cell(row, column));
  return util::outline::Outline(lines).Render();
}

}  // namespace rigkit::report::checkers::helpers
