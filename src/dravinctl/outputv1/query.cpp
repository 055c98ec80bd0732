/*
 * Carries a SQL result between JSON, the Query record and a printed table. Rows are maps from
 * column name to text, so the column order lives in Columns alone, and the table is laid out by
 * looking up each column name in each row. Long headers and cells are shortened for the table,
 * while the JSON form keeps the full text.
 */
#include "dravinctl/outputv1/query.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "io/output/table.h"
#include "util/text.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;

namespace {
// The two limits belong together: 57 kept bytes plus the three dots make 60, so a shortened text
// is never longer than the limit.
constexpr std::size_t kMaxCell = 60;
constexpr std::size_t kKeep = 57;
}  // namespace

// Counts bytes, not characters: a text of 60 bytes passes unchanged, one of 61 is cut to at most
// 57 and gets the dots.
std::string truncateString(std::string_view s) {
  if (s.size() <= kMaxCell) return std::string(s);
  return std::string(util::TruncateUTF8(s, kKeep)) + "...";
}

void ToJSON(nlohmann::ordered_json& j, const Query& q) {
  // Starting from an object makes a result without columns and rows print as {} instead of null.
  j = nlohmann::ordered_json::object();
  if (!q.Columns.empty()) j["columns"] = q.Columns;
  if (!q.Rows.empty()) {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& r : q.Rows) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // The row is a std::map, so its keys come out sorted by name, not in the order of Columns.
      for (const auto& [k, v] : r) o[k] = v;
      rows.push_back(std::move(o));
    }
    j["rows"] = std::move(rows);
  }
}

Status FromJSON(const nlohmann::json& j, Query& q) {
  using namespace jsonread;
  if (Status st = ExpectObject(j, "Query"); !st) return st;
  if (Status st = Strings(j, "columns", q.Columns); !st) return st;
  const json* rows = Member(j, "rows");
  if (rows == nullptr) return Ok();
  if (!rows->is_array()) return Fail(Errorf("json: cannot read {} value into field \"rows\" of type list", rows->type_name()));
  std::vector<std::map<std::string, std::string>> got;
  for (const auto& r : *rows) {
    std::map<std::string, std::string> m;
    // A null row becomes an empty map instead of an error, which keeps the row count and the
    // position of later rows.
    if (!r.is_null()) {
      if (Status st = StringMap(r, "rows", m); !st) return st;
    }
    got.push_back(std::move(m));
  }
  q.Rows = std::move(got);
  return Ok();
}

Status Query::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  return FromJSON(*j, *this);
}

Result<std::string> Query::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    nlohmann::ordered_json j;
    ToJSON(j, *this);
    return output::MarshalJSON(j);
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  // Columns are tested before rows, so a record without columns prints "Query OK" whatever its
  // rows hold.
  if (Columns.empty()) return std::string("Query OK\n");
  if (Rows.empty()) return std::string("Empty result set\n");
  std::vector<std::string> header;
  for (const auto& c : Columns) header.push_back(truncateString(c));
  output::TableFormatter t;
  t.SetHeader(std::move(header));
  for (const auto& r : Rows) {
    // A name given twice shows its value under the last such column only.
    std::vector<std::string> cells(Columns.size());
    std::map<std::string_view, std::size_t> last;
    // Later positions overwrite earlier ones: columns a, b, a give a=2 and b=1, so cell 0 stays
    // blank. The keys are views into Columns, which must not change while the map is in use.
    for (std::size_t i = 0; i < Columns.size(); ++i) last[Columns[i]] = i;
    for (const auto& [name, i] : last) {
      // Looks up the full name, not the shortened header; a row lacking that column keeps an empty
      // cell.
      auto it = r.find(std::string(name));
      if (it != r.end()) cells[i] = truncateString(it->second);
    }
    t.Append(std::move(cells));
  }
  return t.Format(output::Format::Human);
}

}  // namespace rigkit::dravinctl::outputv1
