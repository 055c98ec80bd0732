// One node's answer to one SQL statement, the statements' node scopes, the
// pair of files every answer is stored as, and the reader that hands the
// answers back out of a report.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravin/role/role.h"
#include "dravinctl/client/client.h"
#include "dravinctl/outputv1/nodes.h"
#include "dravinctl/outputv1/query.h"
#include "report/schema/collector_output.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::report::schema {
class ReportReader;
}

namespace rigkit::report::collectors::helpers {

// JSON: "DravinID", then "Err" when set, then the answer's "columns" and
// "rows" beside them (each only when not empty). A record read back with
// neither has no answer, which reads as zero columns and zero rows.
struct QueryResult {
  std::string DravinID;
  std::string Err;
  std::optional<dravinctl::outputv1::Query> Output;

  const std::vector<std::string>& Columns() const;
  const std::vector<std::map<std::string, std::string>>& Rows() const;
};

void to_json(nlohmann::ordered_json& j, const QueryResult& r);
void from_json(const nlohmann::json& j, QueryResult& r);

using Nodes = std::vector<dravinctl::outputv1::Node>;

// The host's nodes of role Master, as listed.
[[nodiscard]] Result<Nodes> MasterNodes(const Context& ctx, const dravinctl::client::Client& ctl);
// The masters, then the other aggregators.
[[nodiscard]] Result<Nodes> AggregatorNodes(const Context& ctx, const dravinctl::client::Client& ctl);
// Every node of the host.
[[nodiscard]] Result<Nodes> AllNodes(const Context& ctx, const dravinctl::client::Client& ctl);

// Runs the statement on the node. Secrets in the answer's cells and in the
// error text are masked here, before anything is stored or written.
QueryResult QueryNode(const Context& ctx, const dravinctl::client::Client& ctl, const dravinctl::outputv1::Node& node,
                      const std::string& sql);
std::vector<QueryResult> QueryNodes(const Context& ctx, const dravinctl::client::Client& ctl, const Nodes& nodes,
                                    const std::string& sql);
[[nodiscard]] Result<std::vector<QueryResult>> QueryAllNodes(const Context& ctx,
                                                             const dravinctl::client::Client& ctl,
                                                             const std::string& sql);

// The first ten characters of a node's ID, or the whole ID when shorter.
std::string IDPrefix(std::string_view id);

// A server's name made safe as part of a file name: "%" as "%25", "/" as
// "%2F", NUL as "%00"; every other byte as it is.
std::string PathName(std::string_view name);

// "<id10>-<Role>-<suffix>.txt": the text table, cells cut at 60 bytes.
schema::FileInfo FormatQueryResultTable(dravin::role::Role role, const QueryResult& r, const std::string& suffix);
// "<id10>-<Role>-<suffix>.tsv".
schema::FileInfo FormatQueryResultTSV(dravin::role::Role role, const QueryResult& r, const std::string& suffix);
// The ".txt" entry, then the ".tsv" entry.
std::vector<schema::FileInfo> FormatQueryResult(dravin::role::Role role, const QueryResult& r,
                                                const std::string& suffix);
// Two entries per record, each named with the role of the first node of
// `nodes` with the record's ID (Unknown when none has it).
std::vector<schema::FileInfo> FormatQueryResults(const Nodes& nodes, const std::vector<QueryResult>& results,
                                                 const std::string& suffix);
// FormatQueryResults over a fresh listing of every node of the host.
[[nodiscard]] Result<std::vector<schema::FileInfo>> FormatQueryResultsAllNodes(
    const Context& ctx, const dravinctl::client::Client& ctl, const std::vector<QueryResult>& results,
    const std::string& suffix);

// Tab-separated records with RFC 4180 quoting; "Query OK\n" without
// columns, "Empty result set\n" without rows.
[[nodiscard]] Result<std::string> FormatTSV(const QueryResult& r);

using QueryResultsReader =
    std::function<Result<std::vector<QueryResult>>(schema::ReportReader& report, const std::string& host)>;

// Reads a collector whose data is a plain list of records; the report
// reader's errors pass through unchanged.
QueryResultsReader MakeQueryResultsReader(std::string collectorID);

}  // namespace rigkit::report::collectors::helpers
