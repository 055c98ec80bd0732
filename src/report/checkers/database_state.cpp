/*
 * Judges databases from the rows two SQL collectors stored, and enters the seven checks that do so
 * into the catalogue. Six of them use the walks of helpers/rows.h, which turn gate answers,
 * unreadable hosts and failed nodes into results before a row reaches the check's own lambda; the
 * secondary-database check reads only the master aggregator's host. Checks that compare nodes
 * first gather rows into an ordered map and report after the walk, so grouped findings follow the
 * walk's results and come out sorted by database name.
 */
#include "report/checkers/database_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <cctype>
#include <map>

#include "report/checkers/helpers/helpers.h"
#include "report/checkers/helpers/rows.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using collectors::QueryResult;
using helpers::Row;
using Results = std::vector<Result>;

// Matches names that end in an underscore and digits with at least one character before the
// underscore: "x_12" matches, "_12" and "x_12b" do not. The pattern is compiled once and then
// shared.
const RE2& partitionDbRe() {
  static const RE2 re(R"(.+_\d+$)");
  return re;
}

using helpers::Cell;
using helpers::HostGate;
using helpers::NodeName;

Results disconnectedReplicationSlaves(schema::ReportReader& report) {
  Results out;
  helpers::WalkQueryRows(report, collectors::ids::ShowReplicationStatus, collectors::ShowReplicationStatusReader, HostGate::None,
            NodeName::Label, out, [&](const QueryResult& r, const Row& row) {
              const std::string& role = Cell(row, "Role");
              // The role may contain "slave" anywhere, so "async slave" and "sync slave" both
              // count, while "no" is compared in any letter case. A row without a Connected cell
              // reads as "" and gives no finding.
              if (role.find("slave") == std::string::npos || helpers::Lower(Cell(row, "Connected")) != "no") return;
              out.push_back({Status::Failure, fmt::format("{} for {} is disconnected on {}", role,
                                                          Cell(row, "Database"), report.NodeInfo(r.DravinID))});
            });
  return out;
}

// Groups the partition copies of all hosts by database and role, then reports each group of two or
// more. Two master rows for "x_12" give a Failure and a Note listing both positions; one master
// and one slave land in separate groups and give nothing.
Results duplicatePartitionDatabase(schema::ReportReader& report) {
  struct Position {
    std::string DravinID, State, Position;
  };
  Results out;
  std::map<std::pair<std::string, std::string>, std::vector<Position>> copies;
  helpers::WalkQueryRows(report, collectors::ids::ShowDatabasesExtended, collectors::ShowDatabasesExtendedReader, HostGate::None,
            NodeName::Label, out, [&](const QueryResult& r, const Row& row) {
              const std::string& db = Cell(row, "Database");
              if (!IsPartitionDatabase(db)) return;
              // The server names its copies "async slave" and "sync slave";
              // a bare "slave" is not one of its roles.
              const std::string& raw = Cell(row, "Role");
              std::string role;
              if (raw == "master") role = "master";
              if (raw == "async slave" || raw == "sync slave") role = "slave";
              // A row with any other role is reported at once and kept out of the groups, so it
              // cannot also count towards a duplicate.
              if (role.empty()) {
                out.push_back({Status::Failure,
                               fmt::format("the database {} has a role '{}' on node {} which is not a 'master' or a "
                                           "'slave'",
                                           db, Cell(row, "Role"), report.NodeInfo(r.DravinID))});
                return;
              }
              copies[{db, role}].push_back({r.DravinID, Cell(row, "State"), Cell(row, "Position")});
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
  helpers::WalkQueryResults(report, collectors::ids::ShowDatabasesExtended, collectors::ShowDatabasesExtendedReader,
                            HostGate::NodesExist, NodeName::Label, out, [&](const QueryResult& r) {
                              for (const auto& row : r.Rows()) {
                                // Leaves the lambda for this record only: one matching row clears
                                // the node and the walk goes on. A record without rows falls
                                // through to the Failure, while a node whose statement failed
                                // never gets here, because the walk has already warned about it.
                                if (Cell(row, "Database") == "cluster") return;
                              }
                              out.push_back({Status::Failure,
                                             fmt::format("internal database 'cluster' does not exist on node {}",
                                                         report.NodeInfo(r.DravinID))});
                            });
  return out;
}

// Database -> the labels of the nodes that show it in `state`.
using Seen = std::map<std::string, std::vector<std::string>>;

// `gate` and `name` affect only which hosts are read and the results the walk adds to `out`; the
// labels in the returned map come from NodeInfo whichever `name` is given. The state must match
// exactly, letter case included.
Seen databasesIn(schema::ReportReader& report, const std::string& state, HostGate gate, NodeName name, Results& out) {
  Seen seen;
  helpers::WalkQueryRows(report, collectors::ids::ShowDatabasesExtended, collectors::ShowDatabasesExtendedReader, gate, name, out, [&](const QueryResult& r, const Row& row) {
              if (Cell(row, "State") == state) seen[Cell(row, "Database")].push_back(report.NodeInfo(r.DravinID));
            });
  return seen;
}

Results pendingDatabases(schema::ReportReader& report) {
  Results out;
  // The walk is complete before the loop body first runs, so its warnings stand ahead of the
  // pending findings in `out`.
  for (const auto& [db, nodes] : databasesIn(report, "pending", HostGate::None, NodeName::ID, out)) {
    out.push_back({Status::Warning, fmt::format("database {} has state 'pending' on the following nodes:\n{}", db,
                                                fmt::join(nodes, "\n"))});
  }
  return out;
}

// One Failure when any database is in `state`, a Note per database with
// its nodes, and the documentation link when anything failed (a gate's
// Failure included).
Results databasesInFailedState(schema::ReportReader& report, const std::string& state, NodeName name) {
  Results out;
  auto seen = databasesIn(report, state, HostGate::NodesExist, name, out);
  if (!seen.empty()) {
    out.push_back({Status::Failure, fmt::format("databases in '{}' state present in cluster", state)});
    for (const auto& [db, nodes] : seen) {
      out.push_back({Status::Note, fmt::format("database '{}' has state '{}' on node(s) {}", db, state,
                                               fmt::join(nodes, ", "))});
    }
  }
  // Has to come last, so that it sees the gate's results as well as the Failure pushed above.
  // Warnings about failed nodes do not bring in the link by themselves.
  helpers::AppendDocumentationNoteOnFailure(out, "database-states");
  return out;
}

Results replicationPausedDatabases(schema::ReportReader& report) {
  return databasesInFailedState(report, "replication paused", NodeName::Label);
}

Results unrecoverableDatabases(schema::ReportReader& report) {
  return databasesInFailedState(report, "unrecoverable", NodeName::ID);
}

Results secondaryDatabases(schema::ReportReader& report) {
  auto master = helpers::GetMaster(report);
  // Without exactly one master there is nothing to inspect, and the search's own results, ending
  // in a Skip or a Failure, become the whole answer.
  if (master.DravinID.empty()) return master.Results;
  const char* collector = collectors::ids::ShowReplicationStatus;
  auto records = collectors::ShowReplicationStatusReader(report, master.Host);
  if (!records) return {helpers::UnavailableForHost(collector, master.Host, records.error())};
  Results out;
  bool secondary = false;
  for (const auto& r : *records) {
    // The reading covers the host, not the node, so records of other nodes on the master's host
    // must be filtered out.
    if (r.DravinID != master.DravinID) continue;
    if (!r.Err.empty()) {
      out.push_back(helpers::UnavailableForNode(collector, report.NodeInfo(r.DravinID), std::string_view(r.Err)));
      continue;
    }
    for (const auto& row : r.Rows()) {
      const std::string& uri = Cell(row, "Master_URI");
      if (uri == "NULL") continue;
      secondary = true;
      out.push_back({Status::Warning,
                     fmt::format("Secondary database '{}' is replicating from '{}'", Cell(row, "Database"), uri)});
    }
  }
  // The link is added once after all rows, and by hand: these findings are Warnings, so
  // AppendDocumentationNoteOnFailure would not react to them.
  if (secondary) {
    out.push_back({Status::Warning, fmt::format("For details about secondary databases see {}",
                                                helpers::DocumentationLink("secondary-databases"))});
  }
  return out;
}

}  // namespace

bool IsPartitionDatabase(const std::string& name) { return RE2::PartialMatch(name, partitionDbRe()); }

// Each entry lists identifier, description, pre-install flag and check function in the order of
// Checker's fields. The partition pattern is compiled here, ahead of the first check that needs
// it.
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
  Register(index, {"replicationPausedDatabases", "Checks for databases in 'replication paused' state", false,
                   replicationPausedDatabases});
  Register(index, {"secondaryDatabases", "Checks for the presence of secondary databases", false, secondaryDatabases});
  Register(index, {"unrecoverableDatabases", "Checks for unrecoverable databases in the cluster", false,
                   unrecoverableDatabases});
}

}  // namespace rigkit::report::checkers
