/*
 * Judges a cluster's shape from stored query output, turning each finding into a Result. Most
 * checkers run inside withMaster, which finds the master aggregator and passes its report,
 * identifier and host as a MasterCtx; the rebalance check walks all hosts instead. The
 * masterTopology, masterRedundancyLevel and masterPartitions helpers fetch the master's data or
 * yield the single Warning that ends the checker. Failures confined to one database or node are
 * usually added to the results while the rest is still judged. FindOutliers does the quartile
 * arithmetic for the latency check, and RegisterTopologyCheckers enters the checkers in the index.
 */
#include "report/checkers/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <map>
#include <set>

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
using helpers::Row;
using helpers::UnavailableForHost;
using helpers::UnavailableForNode;
using Results = std::vector<Result>;

// A reading of the master's data, or the one Warning the checker ends with.
template <class T>
using OrEnd = std::expected<T, Result>;

// How a message names the master: by its identifier or by its label.
enum class Naming { ID, Label };

// Holds the report by reference, so it is meant to live only for the withMaster call that builds
// it. The id is the key into collected results, while host selects which host's data is read.
struct MasterCtx {
  schema::ReportReader& report;
  std::string id;
  std::string host;
  std::string name(Naming n) const { return n == Naming::ID ? id : report.NodeInfo(id); }
};

// Picks both the result field that masterTopology reads and the statement name quoted when that
// statement failed.
enum class Statement { ShowLeaves, ShowAggregators };

// The master's SHOW LEAVES or SHOW AGGREGATORS rows.
OrEnd<QueryResult> masterTopology(const MasterCtx& m, Statement statement, Naming detail) {
  // Three things can fail in turn, each with its own Warning: the host's topology data cannot be
  // read, it has no entry for the master, or the statement itself recorded an error. The `detail`
  // naming affects only the second message.
  auto topology = collectors::ClusterTopologyReader(m.report, m.host);
  if (!topology) return std::unexpected(UnavailableForNode(collectors::ids::ClusterTopology, m.host, topology.error()));
  auto it = topology->find(m.id);
  if (it == topology->end()) {
    return std::unexpected(UnavailableForNode(collectors::ids::ClusterTopology, m.id,
                                              fmt::format("cluster topology not found for node {}", m.name(detail))));
  }
  const bool leaves = statement == Statement::ShowLeaves;
  // This refers into the local `topology`, so the rows have to leave the function by value;
  // handing out a reference would dangle.
  const QueryResult& r = leaves ? it->second.ShowLeaves : it->second.ShowAggregators;
  if (!r.Err.empty()) {
    return std::unexpected(UnavailableForNode(leaves ? "SHOW LEAVES" : "SHOW AGGREGATORS", m.id, std::string_view(r.Err)));
  }
  return r;
}

// The master's redundancy_level. `hostWarning` builds the Warning for an
// unreadable host with UnavailableForHost, else with UnavailableForNode.
OrEnd<std::string> masterRedundancyLevel(const MasterCtx& m, bool hostWarning, Naming detail) {
  const char* collector = collectors::ids::ShowVariables;
  auto variables = collectors::ReadShowVariables(m.report, m.host);
  if (!variables) {
    return std::unexpected(hostWarning ? UnavailableForHost(collector, m.host, variables.error())
                                       : UnavailableForNode(collector, m.host, variables.error()));
  }
  auto it = variables->find(m.id);
  if (it == variables->end()) {
    return std::unexpected(UnavailableForNode(
        collector, m.id,
        fmt::format("Could not find `SHOW VARIABLES` result for master aggregator node {}", m.name(detail))));
  }
  if (it->second.Err) return std::unexpected(UnavailableForNode(collector, m.id, *it->second.Err));
  const auto& vars = it->second.Variables;
  // Variables has to be tested before it is dereferenced. Absent variables and a listing without
  // redundancy_level both fall through to the same Warning below.
  if (vars) {
    if (auto level = vars->find("redundancy_level"); level != vars->end()) return level->second;
  }
  return std::unexpected(UnavailableForNode("redundancy_level", m.id,
                                            std::string_view("redundancy_level not found in `SHOW VARIABLES` output")));
}

// The master's SHOW PARTITIONS results, database by database: a database
// whose statement failed is reported in `out` and passed over.
template <class OnDatabase>
std::optional<Result> masterPartitions(const MasterCtx& m, Naming naming, Results& out, OnDatabase&& onDatabase) {
  const char* collector = collectors::ids::ShowPartitions;
  auto partitions = collectors::ShowPartitionsReader(m.report, m.host);
  if (!partitions) return UnavailableForHost(collector, m.host, partitions.error());
  auto it = partitions->find(m.id);
  if (it == partitions->end()) {
    return UnavailableForNode(
        collector, m.id,
        fmt::format("Could not find `SHOW PARTITIONS ON...` result for master aggregator node {}", m.name(naming)));
  }
  for (const auto& [db, r] : it->second) {
    if (!r.Err.empty()) {
      out.push_back(UnavailableForNode(fmt::format("`SHOW PARTITIONS ON {}`", db), m.name(naming),
                                       std::string_view(r.Err)));
      // A failed database never reaches the callback, so its partitions are missing from whatever
      // the caller collects and are not judged.
      continue;
    }
    onDatabase(db, r);
  }
  return std::nullopt;
}

// Runs `body` with the report's one master aggregator; without one, the
// master search's own results are the checker's.
template <class Body>
Results withMaster(schema::ReportReader& report, Body&& body) {
  auto master = helpers::GetMaster(report);
  // An empty identifier is the sign that no single master was settled on; the body must not run
  // then, since each lookup is keyed by that identifier.
  if (master.DravinID.empty()) return master.Results;
  return body(MasterCtx{report, master.DravinID, master.Host});
}

// Returns an empty list when each leaf is online; what an empty list means is left to the caller.
Results leavesNotOnline(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    auto leaves = masterTopology(m, Statement::ShowLeaves, Naming::ID);
    if (!leaves) return {leaves.error()};
    Results out;
    for (const auto& row : leaves->Rows()) {
      // Any text other than exactly "online" is a Failure, and the state is quoted as it was read,
      // so an unfamiliar state is reported too.
      if (Cell(row, "State") == "online") continue;
      out.push_back({Status::Failure, fmt::format("leaf node on host {} and port {} is {}", Cell(row, "Host"),
                                                  Cell(row, "Port"), Cell(row, "State"))});
    }
    return out;
  });
}

Results offlineAggregators(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    auto aggregators = masterTopology(m, Statement::ShowAggregators, Naming::Label);
    if (!aggregators) return {aggregators.error()};
    Results out;
    for (const auto& row : aggregators->Rows()) {
      // The test is the reverse of the one for leaves: only the exact state "offline" is reported,
      // and an aggregator in any other state yields nothing.
      if (Cell(row, "State") != "offline") continue;
      out.push_back({Status::Failure, fmt::format("aggregator node on host {} and port {} is offline",
                                                  Cell(row, "Host"), Cell(row, "Port"))});
    }
    return out;
  });
}

// Groups the leaves by host and fails a host that carries more than one availability group, since
// losing that host would hit both groups at once.
Results leafPairs(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    auto level = masterRedundancyLevel(m, true, Naming::ID);
    if (!level) return {level.error()};
    // With a single copy of the data there are no pairs to keep apart, so this ends with a Note
    // before the leaves are even read. The level is compared as text.
    if (*level == "1") return {{Status::Note, "redundancy_level = 1"}};
    auto leaves = masterTopology(m, Statement::ShowLeaves, Naming::ID);
    if (!leaves) return {leaves.error()};
    std::map<std::string, std::set<std::string>> groups;
    // The set folds repeated groups: two leaves on one host, both in group 1, give a set of size 1
    // and pass, while groups 1 and 2 on that host give size 2 and fail.
    for (const auto& row : leaves->Rows()) groups[Cell(row, "Host")].insert(Cell(row, "Availability_Group"));
    Results out;
    for (const auto& [host, g] : groups) {
      if (g.size() > 1) out.push_back({Status::Failure, fmt::format("Multiple availability groups found on {}", host)});
    }
    return out;
  });
}

// Expects `first` to point at n values already in ascending order; it neither sorts nor checks.
// NaN stands for the median of nothing.
double median(const double* first, std::size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // For 1, 2, 3 the index 3 / 2 = 1 gives 2; for 1, 2, 3, 4 the entries at 1 and 2 give (2 + 3) /
  // 2 = 2.5.
  return n % 2 == 1 ? first[n / 2] : (first[n / 2 - 1] + first[n / 2]) / 2;
}

// Judges each online leaf by itself first, then all readable latencies together. Leaves that are
// not online are skipped silently here, as leavesNotOnline reports them.
Results leafAverageRoundtripLatency(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    auto leaves = masterTopology(m, Statement::ShowLeaves, Naming::ID);
    if (!leaves) return {leaves.error()};
    Results out;
    std::vector<double> latencies;
    std::map<std::string, double> byHost;
    for (const auto& row : leaves->Rows()) {
      if (Cell(row, "State") != "online") continue;
      const std::string& host = Cell(row, "Host");
      const std::string& port = Cell(row, "Port");
      const std::string& text = Cell(row, "Average_Roundtrip_Latency_ms");
      // These two texts are handled before parsing and kept out of `latencies`: "NULL" is no
      // number, and a 0 would pull the quartiles down and distort the fences for the other leaves.
      // Each gives a Failure and a Note explaining it.
      if (text == "NULL" || text == "0") {
        out.push_back({Status::Failure,
                       fmt::format("leaf node {}:{} has an average roundtrip latency of {}", host, port, text)});
        out.push_back({Status::Note,
                       text == "0" ? "when the average roundtrip latency is 0, it can mean heartbeats between the "
                                     "Master Aggregator and Leaf are not working as expected"
                                   : "when the average roundtrip latency is NULL, it means that the leaf is "
                                     "disconnected from the Master Aggregator"});
        continue;
      }
      auto value = helpers::ReadFinite(text);
      if (!value) {
        out.push_back(UnavailableForHost("Average_Roundtrip_Latency_ms", host, value.error()));
        continue;
      }
      // The limit is exclusive, so exactly 10 passes. A slow leaf still goes into `latencies`, so
      // it can be reported a second time as an outlier.
      if (*value > 10) {
        out.push_back({Status::Warning, fmt::format("leaf node {}:{} has {} Average_Roundtrip_Latency_ms, which is "
                                                    "greater than 10 ms",
                                                    host, port, helpers::FloatText(*value))});
      }
      latencies.push_back(*value);
      byHost[host] = *value;
    }
    auto outliers = FindOutliers(latencies);
    // Reached when no online leaf had a usable latency. The findings gathered so far are kept and
    // returned with this Warning.
    if (!outliers) {
      out.push_back({Status::Warning, "can not find Average_Roundtrip_Latency_ms outliers Input must not be empty."});
      return out;
    }
    // The hosts whose (last) latency is one of the values.
    auto hostsAt = [&](const std::vector<double>& values) {
      std::map<std::string, double> at;
      for (const auto& [host, v] : byHost) {
        // Exact comparison of doubles works here because the outlier lists hold copies of the
        // parsed values, with no arithmetic done on them.
        if (std::find(values.begin(), values.end(), v) != values.end()) at[host] = v;
      }
      return helpers::FloatMapText(at);
    };
    if (!outliers->Mild.empty()) {
      out.push_back({Status::Failure, fmt::format("Mild outliers detected ({}) in leaf Average_Roundtrip_Latency_ms. "
                                                  "Check SHOW LEAVES.",
                                                  hostsAt(outliers->Mild))});
    }
    if (!outliers->Extreme.empty()) {
      out.push_back({Status::Failure, fmt::format("Extreme outliers detected ({}) in leaf "
                                                  "Average_Roundtrip_Latency_ms. Check SHOW LEAVES.",
                                                  hostsAt(outliers->Extreme))});
    }
    return out;
  });
}

// Does not go through withMaster, so it gives results even when no master can be determined.
// Findings are summed up per node, not per database.
Results explainRebalancePartitionsChecker(schema::ReportReader& report) {
  Results out;
  for (const auto& host : report.Hosts()) {
    auto plans = collectors::ExplainRebalancePartitionsReader(report, host);
    // What could be read of a host's plans is judged even beside a failure.
    if (!plans) out.push_back(UnavailableForHost("EXPLAIN REBALANCE PARTITIONS", host, plans.error()));
    for (const auto& [node, dbs] : plans.Data) {
      // Starts again for each node. An unreadable plan adds a Warning but is not counted, so the
      // total covers only plans that were read and hold rows.
      int count = 0;
      for (const auto& [db, r] : dbs) {
        // A plan that could not be read is not "nothing to move": say so.
        if (!r.Err.empty()) {
          out.push_back(UnavailableForNode(fmt::format("`EXPLAIN REBALANCE PARTITIONS ON {}`", db),
                                           report.NodeInfo(node), std::string_view(r.Err)));
          continue;
        }
        // Only the presence of rows matters: a plan of five rows counts its database once, and an
        // empty plan means nothing has to move.
        if (!r.Rows().empty()) ++count;
      }
      if (count > 0) {
        out.push_back({Status::Failure, fmt::format("found {} databases which need to be rebalanced on node {}", count,
                                                    report.NodeInfo(node))});
      }
    }
  }
  return out;
}

Results orphanDatabases(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    // This gate comes before the collector is read; when it does not pass, its own Result becomes
    // the checker's whole answer.
    auto [passed, gate] = helpers::CheckDravinctlInstalledAndNodesExist(m.report, m.host);
    if (!passed) return {gate};
    const char* collector = collectors::ids::ExplainOrphanDatabases;
    auto orphans = collectors::ExplainOrphanDatabasesReader(m.report, m.host);
    if (!orphans) return {UnavailableForHost(collector, m.host, orphans.error())};
    Results out;
    for (const auto& [node, r] : *orphans) {
      if (!r.Err.empty()) {
        out.push_back(UnavailableForNode(collector, node, std::string_view(r.Err)));
        // One node's failure does not hide the orphans listed by the others.
        continue;
      }
      for (const auto& row : r.Rows()) {
        out.push_back({Status::Warning, fmt::format("found orphan database {} on dravin node {}:{}",
                                                    Cell(row, "Database"), Cell(row, "Target_Host"),
                                                    Cell(row, "Target_Port"))});
      }
    }
    return out;
  });
}

// Database "shop" with ordinal 3 gives "shop_3". orphanTables looks this up against TABLE_SCHEMA,
// and userDatabaseRedundancy uses it to match master rows with slave rows, so a change of format
// affects both.
std::string partitionID(const std::string& db, const Row& row) { return db + "_" + Cell(row, "Ordinal"); }

// Works in three passes: map each master partition to its database, gather the tables the master
// lists per database, then look on every host for partition tables whose name is missing from the
// parent database. Table "old" in "shop_3" is an orphan when the master lists no "old" in "shop".
Results orphanTables(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    Results out;
    std::map<std::string, std::string> partitionDbs;  // partition identifier -> its database
    auto end = masterPartitions(m, Naming::ID, out, [&](const std::string& db, const QueryResult& r) {
      for (const auto& row : r.Rows()) {
        if (Cell(row, "Role") == "Master") partitionDbs[partitionID(db, row)] = db;
      }
    });
    if (end) return {*end};
    const char* collector = collectors::ids::InformationSchemaTables;
    auto masterTables = collectors::InformationSchemaTablesReader(m.report, m.host);
    if (!masterTables) {
      out.push_back(UnavailableForHost(collector, m.host, masterTables.error()));
      return out;
    }
    // Without the master's own listing every partition table would look
    // like an orphan: judge none.
    std::map<std::string, std::set<std::string>> tablesOf;
    // A flag of its own is needed because an empty `tablesOf` is ambiguous: the master's result
    // may be absent, or present without rows. Only absence ends the check here.
    bool listed = false;
    for (const auto& r : *masterTables) {
      // The host's data can hold results of several nodes; only the master's listing may serve as
      // the reference.
      if (r.DravinID != m.id) continue;
      if (!r.Err.empty()) {
        out.push_back(UnavailableForNode(collector, m.report.NodeInfo(r.DravinID), std::string_view(r.Err)));
        return out;
      }
      listed = true;
      for (const auto& row : r.Rows()) tablesOf[Cell(row, "TABLE_SCHEMA")].insert(Cell(row, "TABLE_NAME"));
    }
    if (!listed) {
      out.push_back(UnavailableForNode(collector, m.report.NodeInfo(m.id),
                                       std::string_view("no tables listed for the master aggregator")));
      return out;
    }
    struct Orphan {
      std::string DravinID, Database, Table;
      // The defaulted comparison follows the order of declaration, so the members' order decides
      // the report's order: node, then database, then table.
      auto operator<=>(const Orphan&) const = default;
    };
    std::vector<Orphan> orphans;
    for (const auto& host : m.report.Hosts()) {
      auto tables = collectors::InformationSchemaTablesReader(m.report, host);
      if (!tables) {
        out.push_back(UnavailableForHost(collector, host, tables.error()));
        // Unlike a failure of the master's listing, one host's or node's failure only leaves its
        // own tables unjudged, so the loop goes on.
        continue;
      }
      for (const auto& r : *tables) {
        if (!r.Err.empty()) {
          out.push_back(UnavailableForNode(collector, m.report.NodeInfo(r.DravinID), std::string_view(r.Err)));
          continue;
        }
        for (const auto& row : r.Rows()) {
          const std::string& schema = Cell(row, "TABLE_SCHEMA");
          auto parent = partitionDbs.find(schema);
          // Schemas that are not known master partitions are ignored. That covers ordinary
          // databases as well as partitions of a database whose SHOW PARTITIONS failed, which
          // would otherwise have no parent to compare with.
          if (parent == partitionDbs.end()) continue;
          auto set = tablesOf.find(parent->second);
          const std::string& table = Cell(row, "TABLE_NAME");
          // When the master lists no table at all for the parent database, there is no set to
          // search and each table in the partition counts as an orphan.
          if (set == tablesOf.end() || !set->second.contains(table)) orphans.push_back({r.DravinID, schema, table});
        }
      }
    }
    std::stable_sort(orphans.begin(), orphans.end());
    // Two separate numbers: 100 orphans are all listed, but 101 are cut to the first 50 in sorted
    // order, framed by the notices that give the full count.
    constexpr std::size_t kLimit = 100, kShown = 50;
    const bool truncated = orphans.size() > kLimit;
    if (truncated) out.push_back({Status::Failure, "More than 100 orphan tables found."});
    const std::size_t shown = truncated ? kShown : orphans.size();
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& o = orphans[i];
      out.push_back({Status::Failure, fmt::format("Found orphan table {}.{} on {}", o.Database, o.Table,
                                                  m.report.NodeInfo(o.DravinID))});
    }
    if (truncated) {
      out.push_back({Status::Warning, "Output truncated..."});
      out.push_back({Status::Warning, fmt::format("Only showing {}/{} orphan tables", kShown, orphans.size())});
    }
    return out;
  });
}

// Reads only SHOW PARTITIONS and relies on the text "NULL" that stands in its cells for a missing
// value.
Results unmappedMasterPartitions(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    Results out;
    auto end = masterPartitions(m, Naming::Label, out, [&](const std::string& db, const QueryResult& r) {
      for (const auto& row : r.Rows()) {
        int nulls = 0;
        for (const char* column : {"Host", "Port", "Role"}) nulls += Cell(row, column) == "NULL" ? 1 : 0;
        // Host, Port and Role must all be NULL for a partition to count as unmapped. One or two
        // NULLs, such as a Host and Port without a Role, contradict each other and are reported as
        // uninterpretable; none means the row is mapped.
        if (nulls == 3) {
          out.push_back({Status::Failure, fmt::format("unmapped master partition present in cluster: '{}_{}'", db,
                                                      Cell(row, "Ordinal"))});
        } else if (nulls > 0) {
          out.push_back({Status::Failure, fmt::format("uninterpretable row in `SHOW PARTITIONS` output for '{}_{}'",
                                                      db, Cell(row, "Ordinal"))});
        }
      }
    });
    if (end) return {*end};
    return out;
  });
}

// Collects the master and slave partitions of all databases and reports each master that has no
// slave.
Results userDatabaseRedundancy(schema::ReportReader& report) {
  return withMaster(report, [](const MasterCtx& m) -> Results {
    auto level = masterRedundancyLevel(m, false, Naming::Label);
    if (!level) return {level.error()};
    // Every level but the exact text "2" ends here with one Warning, before any partition is read.
    if (*level != "2") return {{Status::Warning, "this cluster is not configured for high availabililty"}};
    Results out;
    std::set<std::string> replicated;
    std::map<std::string, std::string> masters;  // partition identifier -> "host:port"
    auto end = masterPartitions(m, Naming::Label, out, [&](const std::string& db, const QueryResult& r) {
      for (const auto& row : r.Rows()) {
        // Roles are compared in lower case, so "Slave" and "slave" count alike. Rows with another
        // role are passed over.
        std::string role = helpers::Lower(Cell(row, "Role"));
        if (role == "slave") replicated.insert(partitionID(db, row));
        if (role == "master") masters[partitionID(db, row)] = Cell(row, "Host") + ":" + Cell(row, "Port");
      }
    });
    if (end) return {*end};
    // The match has to wait until all rows are read, since a slave row may come after its master
    // row. One slave is enough, and a slave without a master is not reported.
    for (const auto& [id, where] : masters) {
      if (!replicated.contains(id)) {
        out.push_back({Status::Failure, fmt::format("master partition {} (on {}) missing slave partition", id, where)});
      }
    }
    return out;
  });
}

}  // namespace

// Takes its own copy because it has to sort. For 1, 2, 3, 4, 5, 6, 7, 30 the quartiles are 2.5 and
// 6.5 and the IQR is 4, so the upper fences lie at 12.5 and 18.5 and 30 is extreme; a 15 in its
// place would be mild.
std::optional<Outliers> FindOutliers(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size(), half = n / 2;
  const double q1 = median(values.data(), half);
  // Starting at n - half leaves the middle value of an odd count out of both halves. With a single
  // value both halves are empty, the quartiles are NaN, every comparison below is false and
  // nothing is an outlier.
  const double q3 = median(values.data() + (n - half), half);
  const double iqr = q3 - q1;
  Outliers out;
  for (double v : values) {
    // The outer fences must be tested first, because a value beyond them is also beyond the inner
    // ones. Values exactly on a fence are not outliers, and the sorted input keeps both lists
    // ascending.
    if (v < q1 - 3 * iqr || v > q3 + 3 * iqr) {
      out.Extreme.push_back(v);
    } else if (v < q1 - 1.5 * iqr || v > q3 + 1.5 * iqr) {
      out.Mild.push_back(v);
    }
  }
  return out;
}

// The checkers have internal linkage, so the index is the way they are reached from outside; a new
// one has no effect until it is entered here.
void RegisterTopologyCheckers(Index& index) {
  Register(index, {"explainRebalancePartitionsChecker",
                   "Checks if output of EXPLAIN REBALANCE PARTITIONS collector is nil", false,
                   explainRebalancePartitionsChecker});
  Register(index, {"leafAverageRoundtripLatency",
                   "Check for abnormal values of Average_Roundtrip_Latency_ms for each online leaf", false,
                   leafAverageRoundtripLatency});
  Register(index, {"leafPairs", "Checks that leaf availability groups are distributed on different hosts", false,
                   leafPairs});
  Register(index, {"leavesNotOnline", "Check for leaves that are not online", false, leavesNotOnline});
  Register(index, {"offlineAggregators", "Check for offline aggregators in SHOW AGGREGATORS", false,
                   offlineAggregators});
  Register(index, {"orphanDatabases", "Checks the cluster for orphan databases", false, orphanDatabases});
  Register(index, {"orphanTables", "Checks the cluster for orphan tables", false, orphanTables});
  Register(index, {"unmappedMasterPartitions",
                   "Checks if there are any master partitions unmapped in the cluster. An unmapped master partition is "
                   "typically indicative of a master partition which has been dropped using DROP PARTITION or the node "
                   "hosting the partition is offine (e.g. the hosting leaf node crashed and remains offline). If a "
                   "database contains an unmapped master partition that database will be offline.",
                   false, unmappedMasterPartitions});
  Register(index, {"userDatabaseRedundancy", "Check for missing user database redundancy", false,
                   userDatabaseRedundancy});
}

}  // namespace rigkit::report::checkers
