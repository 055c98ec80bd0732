// The SQL collectors of the catalogue: the cluster's state as its nodes
// report it (one statement per node scope), the per-database statements,
// and the readers that hand their stored answers to the checkers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "report/collectors/catalogue.h"
#include "report/collectors/helpers/query_result.h"
#include "util/error.h"

namespace rigkit::report::collectors {

using helpers::QueryResult;

// The per-master record of `clusterTopology`.
struct ClusterTopologyResult {
  QueryResult ShowLeaves;
  QueryResult ShowAggregators;
  QueryResult ShowLeafStatusExtended;
};
void from_json(const nlohmann::json& j, ClusterTopologyResult& r);

// One node's SHOW STATUS EXTENDED: its error text, or its variables.
struct ShowStatusExtendedResult {
  std::string Err;
  std::optional<std::map<std::string, std::string>> Variables;
};

// One node's SHOW VARIABLES: its variables, or its error.
struct ShowVariablesResult {
  std::optional<std::map<std::string, std::string>> Variables;
  std::optional<Error> Err;
};

// Enters the 23 cluster SQL collectors and the 7 per-database ones.
void RegisterClusterSQLCollectors(Index& index);
void RegisterDatabaseSQLCollectors(Index& index);

// Readers of the list collectors.
extern const helpers::QueryResultsReader InformationSchemaIndexStatisticsReader;
extern const helpers::QueryResultsReader InformationSchemaProcesslistReader;
extern const helpers::QueryResultsReader InformationSchemaStatisticsReader;
extern const helpers::QueryResultsReader InformationSchemaTablesReader;
extern const helpers::QueryResultsReader ShowDatabasesExtendedReader;
extern const helpers::QueryResultsReader ShowPlancacheReader;
extern const helpers::QueryResultsReader ShowReplicationStatusReader;

// What a reader could decode of a collector's data: every entry that
// decodes, beside the first failure (the data missing or unreadable, or an
// entry that does not decode, which alone is left out). Read like a Result
// by the checkers that end on any failure; the others walk Data as well.
template <class T>
struct Salvaged {
  T Data;
  std::optional<Error> Err;

  explicit operator bool() const { return !Err; }
  const Error& error() const { return *Err; }
  const T& operator*() const { return Data; }
  const T* operator->() const { return &Data; }
};
template <class T>
void from_json(const nlohmann::json& j, Salvaged<T>& s);

// Master's ID -> its topology.
[[nodiscard]] Salvaged<std::map<std::string, ClusterTopologyResult>> ClusterTopologyReader(schema::ReportReader& report,
                                                                                         const std::string& host);
// Node's ID -> its status variables (a later record of an ID wins).
[[nodiscard]] Result<std::map<std::string, ShowStatusExtendedResult>> ShowStatusExtendedReader(
    schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                                   const std::string& host);

// Node's ID -> its answer.
[[nodiscard]] Salvaged<std::map<std::string, QueryResult>> ExplainOrphanDatabasesReader(schema::ReportReader& report,
                                                                                      const std::string& host);
// Node's ID -> database name -> its answer.
using PerDatabaseResults = std::map<std::string, std::map<std::string, QueryResult>>;
[[nodiscard]] Salvaged<PerDatabaseResults> ExplainRebalancePartitionsReader(schema::ReportReader& report,
                                                                            const std::string& host);
[[nodiscard]] Salvaged<PerDatabaseResults> ShowPartitionsReader(schema::ReportReader& report, const std::string& host);

}  // namespace rigkit::report::collectors
