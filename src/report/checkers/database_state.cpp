#include "report/checkers/database_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <cctype>
#include <map>

#include "report/checkers/helpers/helpers.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using collectors::QueryResult;
using Row = std::map<std::string, std::string>;
using Results = std::vector<Result>;

const RE2& partitionDbRe() {
  static const RE2 re(R"(.+_\d+$)");
  return re;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::string& cell(const Row& row, const char* column) {
  static const std::string empty;
  auto it = row.find(column);
  return it == row.end() ? empty : it->second;
}

enum class Gate { None, NodesExist };
enum class NodeName { Label, ID };

// Walks every host's records of one collector: the gate, the reading and
// each node's failure become results; `row` sees every other node's rows.
// An unreadable host is reported and passed over, never the end of the
// walk: the hosts after it would go unjudged.
template <class OnRow>
void walkHosts(schema::ReportReader& report, const char* collector, const collectors::helpers::QueryResultsReader& read,
               Gate gate, NodeName name, Results& out, OnRow&& row) {
  for (const auto& host : report.Hosts()) {
    if (gate == Gate::NodesExist) {
      auto [passed, result] = helpers::CheckDravinctlInstalledAndNodesExist(report, host);
      if (!passed) {
        out.push_back(result);
        continue;
      }
    }
    auto records = read(report, host);
    if (!records) {
      out.push_back(helpers::UnavailableForHost(collector, host, records.error()));
      continue;
    }
    for (const auto& r : *records) {
      if (!r.Err.empty()) {
        out.push_back(helpers::UnavailableForNode(
            collector, name == NodeName::Label ? report.NodeInfo(r.DravinID) : r.DravinID, std::string_view(r.Err)));
        continue;
      }
      for (const auto& rw : r.Rows()) row(r, rw);
    }
  }
}

Results disconnectedReplicationSlaves(schema::ReportReader& report) {
  Results out;
  walkHosts(report, collectors::ids::ShowReplicationStatus, collectors::ShowReplicationStatusReader, Gate::None,
            NodeName::Label, out, [&](const QueryResult& r, const Row& row) {
              const std::string& role = cell(row, "Role");
              if (role.find("slave") == std::string::npos || lower(cell(row, "Connected")) != "no") return;
              out.push_back({Status::Failure, fmt::format("{} for {} is disconnected on {}", role,
                                                          cell(row, "Database"), report.NodeInfo(r.DravinID))});
            });
  return out;
}

Results duplicatePartitionDatabase(schema::ReportReader& report) {
  struct Position {
    std::string DravinID, State, Position;
  };
  Results out;
  std::map<std::pair<std::string, std::string>, std::vector<Position>> copies;
  walkHosts(report, collectors::ids::ShowDatabasesExtended, collectors::ShowDatabasesExtendedReader, Gate::None,
            NodeName::Label, out, [&](const QueryResult& r, const Row& row) {
              const std::string& db = cell(row, "Database");
              if (!IsPartitionDatabase(db)) return;
              std::string role = cell(row, "Role");
              if (role == "async slave" || role == "sync slave") role = "slave";
              if (role != "master" && role != "slave") {
                out.push_back({Status::Failure,
                               fmt::format("the database {} has a role '{}' on node {} which is not a 'master' or a "
                                           "'slave'",
                                           db, cell(row, "Role"), report.NodeInfo(r.DravinID))});
                return;
              }
              copies[{db, role}].push_back({r.DravinID, cell(row, "State"), cell(row, "Position")});
            });
  for (const auto& [key, positions] : copies) {
    if (positions.size() < 2) continue;
    std::vector<std::string> lines;
    for (const auto& p : positions) {
      lines.push_back(fmt::format("on {} at position {} with state '{}'", report.NodeInfo(p.DravinID), p.Position,
                                  p.State));
    }
    out.push_back({Status::Failure, fmt::format("duplicate {} partitions found for {}", key.second, key.first)});
    out.push_back({Status::Note, fmt::format("the duplicate partitions for {}\n{}", key.first, fmt::join(lines, "\n"))});
  }
  return out;
}

Results missingClusterDb(schema::ReportReader& report) {
  Results out;
  for (const auto& host : report.Hosts()) {
    auto [passed, result] = helpers::CheckDravinctlInstalledAndNodesExist(report, host);
    if (!passed) {
      out.push_back(result);
      continue;
    }
    auto records = collectors::ShowDatabasesExtendedReader(report, host);
    if (!records) {
      out.push_back(helpers::UnavailableForHost(collectors::ids::ShowDatabasesExtended, host, records.error()));
      continue;
    }
    for (const auto& r : *records) {
      if (!r.Err.empty()) {
        out.push_back(helpers::UnavailableForNode(collectors::ids::ShowDatabasesExtended, report.NodeInfo(r.DravinID),
                                                  std::string_view(r.Err)));
        continue;
      }
      bool found = false;
      for (const auto& row : r.Rows()) {
        if (cell(row, "Database") == "cluster") {
          found = true;
          break;
        }
      }
      if (!found) {
        out.push_back({Status::Failure, fmt::format("internal database 'cluster' does not exist on node {}",
                                                    report.NodeInfo(r.DravinID))});
      }
    }
  }
  return out;
}

// Database -> the labels of the nodes that show it in `state`.
using Seen = std::map<std::string, std::vector<std::string>>;

Seen databasesIn(schema::ReportReader& report, const std::string& state, Gate gate, NodeName name, Results& out) {
  Seen seen;
  walkHosts(report, collectors::ids::ShowDatabasesExtended, collectors::ShowDatabasesExtendedReader, gate, name, out, [&](const QueryResult& r, const Row& row) {
              if (cell(row, "State") == state) seen[cell(row, "Database")].push_back(report.NodeInfo(r.DravinID));
            });
  return seen;
}

Results pendingDatabases(schema::ReportReader& report) {
  Results out;
  for (const auto& [db, nodes] : databasesIn(report, "pending", Gate::None, NodeName::ID, out)) {
    out.push_back({Status::Warning, fmt::format("database {} has state 'pending' on the following nodes:\n{}", db,
                                                fmt::join(nodes, "\n"))});
  }
  return out;
}

}  // namespace

bool IsPartitionDatabase(const std::string& name) { return RE2::PartialMatch(name, partitionDbRe()); }

void RegisterDatabaseStateCheckers(Index& index) {
  (void)partitionDbRe();
  Register(index, {"disconnectedReplicationSlaves", "Check to detect disconnected replication slaves", false,
                   disconnectedReplicationSlaves});
  Register(index, {"duplicatePartitionDatabase", "Check for duplicate partitions in cluster", false,
                   duplicatePartitionDatabase});
  Register(index, {"missingClusterDb",
                   "Checks that each Dravin node has a `cluster` database. A nonexistent cluster database indicates "
                   "the replication tree for the cluster database is broken which requires immediate intervention.",
                   false, missingClusterDb});
  Register(index, {"pendingDatabases", "Check for databases in the 'pending' state", false, pendingDatabases});
}

}  // namespace rigkit::report::checkers
