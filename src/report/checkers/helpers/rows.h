// Reading the SQL collectors' stored rows: a cell of a row, the walk over
// every host's records of one collector, and the outline a processlist row
// is quoted in.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report/check/result.h"
#include "report/checkers/helpers/each_host.h"
#include "report/checkers/helpers/helpers.h"
#include "report/collectors/helpers/query_result.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::checkers::helpers {

using Row = std::map<std::string, std::string>;

// The row's value of the column; a column the row lacks reads as "".
const std::string& Cell(const Row& row, std::string_view column);

// The text with ASCII letters in lower case.
std::string Lower(std::string_view text);

enum class HostGate { None, NodesExist };
// How a node whose statement failed is named in its Warning.
enum class NodeName { Label, ID };

// Walks every host's records of one collector, in the report's host order:
// the gate's answer, an unreadable host and each failed node become results
// in `out`; `onRecord` sees every other node's record in stored order. An
// unreadable host is reported and passed over, never the end of the walk:
// the hosts after it would go unjudged.
template <class OnRecord>
void WalkQueryResults(schema::ReportReader& report, std::string_view collector,
                      const collectors::helpers::QueryResultsReader& read, HostGate gate, NodeName name,
                      std::vector<check::Result>& out, OnRecord&& onRecord) {
  auto walk = [&](const std::string&, const std::vector<collectors::helpers::QueryResult>& records) {
    for (const auto& r : records) {
      if (!r.Err.empty()) {
        out.push_back(UnavailableForNode(collector, name == NodeName::Label ? report.NodeInfo(r.DravinID) : r.DravinID,
                                         std::string_view(r.Err)));
        continue;
      }
      onRecord(r);
    }
  };
  if (gate == HostGate::NodesExist) {
    EachGatedHost(report, out, std::tuple{Reading(collector, std::cref(read))}, walk);
  } else {
    EachHostReading(report, collector, std::cref(read), out, walk);
  }
}

// The same, row by row: `onRow` sees (record, row) in stored order.
template <class OnRow>
void WalkQueryRows(schema::ReportReader& report, std::string_view collector,
                   const collectors::helpers::QueryResultsReader& read, HostGate gate, NodeName name,
                   std::vector<check::Result>& out, OnRow&& onRow) {
  WalkQueryResults(report, collector, read, gate, name, out, [&](const collectors::helpers::QueryResult& r) {
    for (const auto& row : r.Rows()) onRow(r, row);
  });
}

// A processlist row as a one-level outline of its 14 printed columns,
// "  · COMMAND: ..." to "  · USER: ...", values whole, no final line end.
std::string PrintProcessListRow(const Row& row);

}  // namespace rigkit::report::checkers::helpers
