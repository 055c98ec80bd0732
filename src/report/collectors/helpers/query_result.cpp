/*
 * Runs SQL statements on a host's nodes, keeps each answer or failure as a QueryResult, and turns
 * such records into JSON, a text table or tab-separated text. QueryNodes calls QueryNode for one
 * node after another; a failed query stays inside its record, while a failed node listing fails
 * the whole call. Formatting ends in fileOf, which stores the error text in place of a body, so a
 * failed query still yields both of its files.
 */
#include "report/collectors/helpers/query_result.h"

#include "io/secret_mask.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::collectors::helpers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace outputv1 = dravinctl::outputv1;

// Columns() and Rows() return references, so a record without Output needs objects that outlive
// the call; a temporary empty vector would dangle.
const std::vector<std::string> kNoColumns;
const std::vector<std::map<std::string, std::string>> kNoRows;

// The code point a UTF-8 text starts with, or -1 when it does not start
// with a well-formed one.
long firstCodePoint(std::string_view s) {
  if (s.empty()) return -1;
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() < static_cast<std::size_t>(len)) return -1;
  // The mask keeps the payload bits of the lead byte, 0x1F for length 2. The bytes C2 A0 give
  // 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  long cp = b & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// White space as Unicode's White_Space property has it.
bool isUnicodeSpace(long cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Searches the whole field for tabs, quotes and line breaks but looks for other white space at its
// start only: " a" is quoted, "a " is not. An empty field stays bare, so an empty cell and a
// missing one look the same in the output.
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of("\t\"\r\n") != std::string_view::npos) return true;
  return isUnicodeSpace(firstCodePoint(field));
}

// Inside quotes a quote is doubled while tabs and line breaks stay raw, so a"b becomes "a""b" and
// one record may span several lines.
void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string fileName(dravin::role::Role role, const QueryResult& r, const std::string& suffix, const char* ext) {
  return IDPrefix(r.DravinID) + "-" + role.String() + "-" + suffix + ext;
}

// The query's own error takes precedence, then a formatting error, then the body. In both error
// cases the text goes into Err and into the body. When err is set the body argument is ignored, so
// callers may pass an empty placeholder.
schema::FileInfo fileOf(std::string path, Result<std::string> body, const std::string& err) {
  schema::FileInfo f;
  f.Path = std::move(path);
  if (!err.empty()) {
    f.Err = err;
    f.Body = schema::NewBytesBody(f.Path, err);
  } else if (!body) {
    f.Err = body.error().What();
    f.Body = schema::NewBytesBody(f.Path, f.Err);
  } else {
    f.Body = schema::NewBytesBody(f.Path, std::move(*body));
  }
  return f;
}

}  // namespace

const std::vector<std::string>& QueryResult::Columns() const { return Output ? Output->Columns : kNoColumns; }
const std::vector<std::map<std::string, std::string>>& QueryResult::Rows() const {
  return Output ? Output->Rows : kNoRows;
}

void to_json(ordered_json& j, const QueryResult& r) {
  j = ordered_json::object();
  j["DravinID"] = r.DravinID;
  if (!r.Err.empty()) j["Err"] = r.Err;
  if (r.Output) {
    ordered_json q;
    outputv1::ToJSON(q, *r.Output);
    for (auto& [k, v] : q.items()) j[k] = v;
  }
}

void from_json(const json& j, QueryResult& r) {
  // Clears what an earlier read into the same record left, since keys absent from j are not
  // assigned below.
  r = QueryResult{};
  if (!j.is_object()) throw json::type_error::create(302, "query result must be an object", &j);
  if (auto it = j.find("DravinID"); it != j.end() && !it->is_null()) r.DravinID = it->get<std::string>();
  if (auto it = j.find("Err"); it != j.end() && !it->is_null()) r.Err = it->get<std::string>();
  if (!j.contains("columns") && !j.contains("rows")) return;
  // Just these two keys are handed to the answer's parser; DravinID and Err do not reach it.
  json q = json::object();
  if (auto it = j.find("columns"); it != j.end()) q["columns"] = *it;
  if (auto it = j.find("rows"); it != j.end()) q["rows"] = *it;
  outputv1::Query out;
  if (auto s = outputv1::FromJSON(q, out); !s) throw json::type_error::create(302, s.error().What(), &j);
  r.Output = std::move(out);
}

Result<Nodes> MasterNodes(const Context& ctx, const dravinctl::client::Client& ctl) {
  return ctl.ListNodes(ctx, dravinctl::client::ListNodesArgs{.Role = dravin::role::Role::Master});
}

Result<Nodes> AggregatorNodes(const Context& ctx, const dravinctl::client::Client& ctl) {
  auto masters = MasterNodes(ctx, ctl);
  if (!masters) return Fail(masters.error());
  auto aggs = ctl.ListNodes(ctx, dravinctl::client::ListNodesArgs{.Role = dravin::role::Role::Aggregator});
  if (!aggs) return Fail(aggs.error());
  masters->insert(masters->end(), aggs->begin(), aggs->end());
  return masters;
}

Result<Nodes> AllNodes(const Context& ctx, const dravinctl::client::Client& ctl) { return ctl.ListNodes(ctx); }

// A failed query is no error to the caller: the record comes back with Err set and Output empty,
// so QueryNodes goes on to the next node.
QueryResult QueryNode(const Context& ctx, const dravinctl::client::Client& ctl, const outputv1::Node& node,
                      const std::string& sql) {
  QueryResult r;
  r.DravinID = node.DravinID;
  auto q = ctl.Query(ctx, {.DravinID = node.DravinID, .SQL = sql});
  if (!q) {
    r.Err = io::MaskSecrets(q.error().What());
    return r;
  }
  // Cells are overwritten in place, so this must come before the answer is moved into the record.
  for (auto& row : q->Rows) {
    for (auto& [_, cell] : row) cell = io::MaskSecrets(cell);
  }
  r.Output = std::move(*q);
  return r;
}

// Runs the queries one at a time, so their durations add up; entry i of the result belongs to
// nodes[i].
std::vector<QueryResult> QueryNodes(const Context& ctx, const dravinctl::client::Client& ctl, const Nodes& nodes,
                                    const std::string& sql) {
  std::vector<QueryResult> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(QueryNode(ctx, ctl, n, sql));
  return out;
}

// Returns an error only when the nodes cannot be listed; query failures have to be looked for in
// each record's Err.
Result<std::vector<QueryResult>> QueryAllNodes(const Context& ctx, const dravinctl::client::Client& ctl,
                                               const std::string& sql) {
  auto nodes = AllNodes(ctx, ctl);
  if (!nodes) return Fail(nodes.error());
  return QueryNodes(ctx, ctl, *nodes, sql);
}

std::string IDPrefix(std::string_view id) { return std::string(id.substr(0, 10)); }

std::string PathName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      // Escaping the percent sign keeps different names apart: "a/b" gives "a%2Fb", while a name
      // that already reads "a%2Fb" gives "a%252Fb".
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

schema::FileInfo FormatQueryResultTable(dravin::role::Role role, const QueryResult& r, const std::string& suffix) {
  Result<std::string> body = std::string();
  // With Err set the body stays empty and fileOf writes the error instead. A record with neither
  // error nor answer reads "Query OK", the same text FormatTSV gives without columns.
  if (r.Err.empty()) body = r.Output ? r.Output->Format(io::output::Format::Human) : std::string("Query OK\n");
  return fileOf(fileName(role, r, suffix, ".txt"), std::move(body), r.Err);
}

schema::FileInfo FormatQueryResultTSV(dravin::role::Role role, const QueryResult& r, const std::string& suffix) {
  Result<std::string> body = std::string();
  if (r.Err.empty()) body = FormatTSV(r);
  return fileOf(fileName(role, r, suffix, ".tsv"), std::move(body), r.Err);
}

std::vector<schema::FileInfo> FormatQueryResult(dravin::role::Role role, const QueryResult& r,
                                                const std::string& suffix) {
  return {FormatQueryResultTable(role, r, suffix), FormatQueryResultTSV(role, r, suffix)};
}

std::vector<schema::FileInfo> FormatQueryResults(const Nodes& nodes, const std::vector<QueryResult>& results,
                                                 const std::string& suffix) {
  std::vector<schema::FileInfo> out;
  for (const auto& r : results) {
    dravin::role::Role role = dravin::role::Role::Unknown;
    for (const auto& n : nodes) {
      if (n.DravinID == r.DravinID) {
        role = n.Role;
        break;
      }
    }
    for (auto& f : FormatQueryResult(role, r, suffix)) out.push_back(std::move(f));
  }
  return out;
}

// The roles are those of this listing, not of the time the queries ran, so a node no longer listed
// gets files named Unknown.
Result<std::vector<schema::FileInfo>> FormatQueryResultsAllNodes(const Context& ctx,
                                                                 const dravinctl::client::Client& ctl,
                                                                 const std::vector<QueryResult>& results,
                                                                 const std::string& suffix) {
  auto nodes = AllNodes(ctx, ctl);
  if (!nodes) return Fail(nodes.error());
  return FormatQueryResults(*nodes, results, suffix);
}

Result<std::string> FormatTSV(const QueryResult& r) {
  const auto& columns = r.Columns();
  if (columns.empty()) return std::string("Query OK\n");
  const auto& rows = r.Rows();
  if (rows.empty()) return std::string("Empty result set\n");
  std::string out;
  auto record = [&](auto&& field) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += '\t';
      appendField(out, field(i));
    }
    out += '\n';
  };
  record([&](std::size_t i) -> std::string_view { return columns[i]; });
  for (const auto& row : rows) {
    record([&](std::size_t i) -> std::string_view {
      // Rows are maps keyed by column name, so the field order comes from `columns`. A missing key
      // gives an empty field and keeps the tab count: columns a and b with just a = 1 give "1", a
      // tab and the line end.
      auto it = row.find(columns[i]);
      return it == row.end() ? std::string_view() : std::string_view(it->second);
    });
  }
  return out;
}

QueryResultsReader MakeQueryResultsReader(std::string collectorID) {
  return [id = std::move(collectorID)](schema::ReportReader& report,
                                        const std::string& host) -> Result<std::vector<QueryResult>> {
    auto c = report.Collector(host, id);
    if (!c) return Fail(c.error());
    std::vector<QueryResult> out;
    if (auto s = schema::UnmarshalInto(**c, out); !s) return Fail(s.error());
    return out;
  };
}

}  // namespace rigkit::report::collectors::helpers
