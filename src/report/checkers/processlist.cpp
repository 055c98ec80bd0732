/*
 * Searches the collected process list for queries that are blocked, queued, long running or killed
 * but still present, and for running backups and table changes. The checkers walk the same
 * collected query, most of them row by row through eachRow, and the two that need a node's rows
 * together through WalkQueryResults. Text columns are matched on their content, numeric ones go
 * through counter or ReadFinite, and a match is reported with the printed row.
 * RegisterProcesslistCheckers enters the checkers in the caller's index.
 */
#include "report/checkers/processlist.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "report/checkers/helpers/helpers.h"
#include "report/checkers/helpers/rows.h"
#include "report/checkers/helpers/values.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"
#include "util/number_text.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using collectors::QueryResult;
using helpers::Cell;
using helpers::HostGate;
using helpers::Lower;
using helpers::NodeName;
using helpers::PrintProcessListRow;
using helpers::Row;
using Results = std::vector<Result>;

// Every processlist row of every host, the gate first unless `gate` is None.
template <class OnRow>
void eachRow(schema::ReportReader& report, HostGate gate, Results& out, OnRow&& onRow) {
  helpers::WalkQueryRows(report, collectors::ids::InformationSchemaProcesslist,
                         collectors::InformationSchemaProcesslistReader, gate, NodeName::Label, out,
                         std::forward<OnRow>(onRow));
}

// A counter column as an integer; a text that is none is reported and
// counts as 0 (beyond the 64-bit range, as the nearest limit).
std::int64_t counter(const Row& row, const char* column, Results& out) {
  // The caller goes on with the value after a failed conversion. The thresholds are lower bounds
  // of 0 or more, so a counter taken as 0 meets none of them and a bad text does not also pass for
  // a long wait or a held lock.
  auto n = helpers::ReadInt(Cell(row, column));
  if (!n.ok) {
    out.push_back({Status::Failure, fmt::format("expected '{}' to be an integer got {}", column, Cell(row, column))});
  }
  return n.value;
}

// Makes two separate tests on a row: a query that is waiting, and a sleeping connection that holds
// locks in an open transaction. A row that meets both is reported twice.
Results blockedQueries(schema::ReportReader& report) {
  Results out;
  eachRow(report, HostGate::NodesExist, out, [&](const QueryResult& r, const Row& row) {
    // TIME is compared as text here, so nothing is converted and no conversion Failure can arise.
    // Just the exact text 0, a wait that has only begun, is let through.
    if (Lower(Cell(row, "STATE")).find("waiting") != std::string::npos && Cell(row, "TIME") != "0") {
      out.push_back({Status::Failure, fmt::format("Blocked query present on node {}\n{}", report.NodeInfo(r.DravinID),
                                                  PrintProcessListRow(row))});
    }
    // This filter stands before the counters so that an unreadable number is reported only for
    // sleeping connections with an open transaction.
    if (Lower(Cell(row, "COMMAND")) != "sleep" || Lower(Cell(row, "TRANSACTION_STATE")) != "open") return;
    std::int64_t partitionLocks = counter(row, "PARTITION_LOCKS_HELD", out);
    std::int64_t rowLocks = counter(row, "ROW_LOCKS_HELD", out);
    std::int64_t time = counter(row, "TIME", out);
    // Either kind of lock is enough, but the time must exceed 10: a sleeper holding one row lock
    // is passed over at 10 seconds and reported at 11.
    if ((partitionLocks > 0 || rowLocks > 0) && time > 10) {
      out.push_back({Status::Failure, fmt::format("Sleeping thread with open transaction present on {}\n{}",
                                                  report.NodeInfo(r.DravinID), PrintProcessListRow(row))});
    }
  });
  return out;
}

// Walks whole results instead of using eachRow because the warning about an unreadable TIME gives
// the row's position, counted from 0. Each query found adds a Warning and a Note with its row, and
// one total closes the list.
Results longRunningQueries(schema::ReportReader& report) {
  Results out;
  int count = 0;
  helpers::WalkQueryResults(report, collectors::ids::InformationSchemaProcesslist,
                            collectors::InformationSchemaProcesslistReader, HostGate::None, NodeName::Label, out,
                            [&](const QueryResult& r) {
                              const auto& rows = r.Rows();
                              for (std::size_t i = 0; i < rows.size(); ++i) {
                                const Row& row = rows[i];
                                // Read before the filters below, so an unreadable TIME is reported
                                // for sleeping connections too. Such a row is not counted.
                                auto time = helpers::ReadFinite(Cell(row, "TIME"));
                                if (!time) {
                                  out.push_back({Status::Warning,
                                                 fmt::format("can not parse the query runtime for processlist entry "
                                                             "{} on node {}",
                                                             i, report.NodeInfo(r.DravinID))});
                                  continue;
                                }
                                // COMMAND and STATE are compared as written in this checker, where
                                // the others lower the text first. The limit is strict: a query at
                                // 600 seconds is passed over, one at 601 is reported.
                                const std::string& command = Cell(row, "COMMAND");
                                // The server's own replication threads run for as long as it does.
                                if (command == "Sleep" || Cell(row, "STATE") != "executing" || !(*time > 600) ||
                                    command.find("DRAVIN REPLICATION") != std::string::npos) {
                                  continue;
                                }
                                ++count;
                                out.push_back({Status::Warning, fmt::format("Long running query found on node {}",
                                                                            report.NodeInfo(r.DravinID))});
                                out.push_back({Status::Note, PrintProcessListRow(row)});
                              }
                            });
  if (count > 0) out.push_back({Status::Warning, fmt::format("{} long running queries detected", count)});
  return out;
}

Results queuedQueries(schema::ReportReader& report) {
  Results out;
  eachRow(report, HostGate::NodesExist, out, [&](const QueryResult& r, const Row& row) {
    // Looks for the word anywhere in the lowered state, so longer state texts that contain it
    // match as well.
    if (Lower(Cell(row, "STATE")).find("queued") == std::string::npos) return;
    out.push_back({Status::Warning, fmt::format("Queued query present on node {}\n{}", report.NodeInfo(r.DravinID),
                                                PrintProcessListRow(row))});
  });
  return out;
}

Results runningAlterOrTruncate(schema::ReportReader& report) {
  Results out;
  int count = 0;
  eachRow(report, HostGate::NodesExist, out, [&](const QueryResult& r, const Row& row) {
    // INFO is lowered so that the case in which a statement was typed does not matter; the words
    // may stand anywhere in it.
    std::string info = Lower(Cell(row, "INFO"));
    if (info.find("truncate") == std::string::npos && info.find("alter") == std::string::npos) return;
    ++count;
    out.push_back({Status::Warning, fmt::format("Running ALTER TABLE or TRUNCATE TABLE found on node {}\n{}",
                                                report.NodeInfo(r.DravinID), PrintProcessListRow(row))});
  });
  // The explanation follows the rows and is given once, however many statements were found.
  if (count > 0) {
    out.push_back({Status::Note, "A running ALTER TABLE or TRUNCATE TABLE takes the global operations lock."});
    out.push_back({Status::Note,
                   "A running ALTER TABLE or TRUNCATE TABLE blocks other clustering operations (e.g., ADD/REMOVE "
                   "LEAF, ATTACH/DETACH LEAF, REBALANCE PARTITIONS, ATTACH PARTITION, DROP PARTITION, ALTER TABLE "
                   "etc)."});
  }
  return out;
}

// Collects the matches of all nodes before reporting, since the explaining Notes must come ahead
// of the Failures and appear only when there is a backup. A node with two backup rows gets one
// Failure showing both, separated by a blank line.
Results runningBackup(schema::ReportReader& report) {
  // The matches of one node, with the rows already printed as text so that they can be joined
  // later.
  struct NodeBackup {
    std::string DravinID;
    std::vector<std::string> Rows;
  };
  Results out;
  std::vector<NodeBackup> backups;
  helpers::WalkQueryResults(report, collectors::ids::InformationSchemaProcesslist,
                            collectors::InformationSchemaProcesslistReader, HostGate::NodesExist, NodeName::Label, out,
                            [&](const QueryResult& r) {
                              NodeBackup b{r.DravinID, {}};
                              for (const auto& row : r.Rows()) {
                                if (Lower(Cell(row, "INFO")).find("backup") != std::string::npos) {
                                  b.Rows.push_back(PrintProcessListRow(row));
                                }
                              }
                              if (!b.Rows.empty()) backups.push_back(std::move(b));
                            });
  // The list may already hold results added by the walk itself, so it is returned as it stands and
  // not as an empty one.
  if (backups.empty()) return out;
  out.push_back({Status::Note,
                 "A running backup takes the global operations lock, which blocks other clustering operations. It does "
                 "not block failover"});
  out.push_back({Status::Note, fmt::format("For more details see {}", helpers::DocumentationLink("running-backup"))});
  for (const auto& b : backups) {
    out.push_back({Status::Failure, fmt::format("Active backup present on node {}\n{}", report.NodeInfo(b.DravinID),
                                                fmt::join(b.Rows, "\n\n"))});
  }
  return out;
}

Results unkillableQueries(schema::ReportReader& report) {
  Results out;
  eachRow(report, HostGate::NodesExist, out, [&](const QueryResult& r, const Row& row) {
    // Converted before the state is looked at, so an unreadable TIME is a Failure on any row,
    // whatever its state.
    std::int64_t time = counter(row, "TIME", out);
    std::string state = Lower(Cell(row, "STATE"));
    // The lowered state must equal one of the two words in full, unlike the searches for part of a
    // text above. An entry at 60 seconds is still given time to end; at 61 it is reported.
    if ((state == "killed" || state == "aborted") && time > 60) {
      out.push_back({Status::Failure, fmt::format("Killed or aborted query present on node {}\n{}",
                                                  report.NodeInfo(r.DravinID), PrintProcessListRow(row))});
    }
  });
  return out;
}

}  // namespace

// The descriptions repeat limits that are set in the functions, such as 10 minutes for the 600
// seconds of longRunningQueries, so the two have to be changed together.
void RegisterProcesslistCheckers(Index& index) {
  Register(index, {"blockedQueries",
                   "Checks for processlist entries that are blocked from running, which can cause cascading failures "
                   "within the cluster",
                   false, blockedQueries});
  Register(index, {"longRunningQueries", "check for queries in process list that are running for more than 10 minutes",
                   false, longRunningQueries});
  Register(index, {"queuedQueries", "Checks for processlist entries that are queued from running", false,
                   queuedQueries});
  Register(index, {"runningAlterOrTruncate",
                   "Checks processlist for a running Alter table or Truncate table, which can block other clustering "
                   "operations",
                   false, runningAlterOrTruncate});
  Register(index, {"runningBackup", "Check to detect if there is a backup running in the cluster", false,
                   runningBackup});
  Register(index, {"unkillableQueries",
                   "Checks for processlist entries with state 'Aborted' or 'Killed.' Aborted or Killed entries with a "
                   "sufficient age (check 'TIME:') is typically indicative of an unkillable query. An unkillable query "
                   "can block other operations from proceeding and lead to cascading failures.",
                   false, unkillableQueries});
}

}  // namespace rigkit::report::checkers
