/*
 * Registers the collectors that run SQL on the nodes of a cluster and reads their stored records
 * back. A registered row holds a collect function that, when run, lists its nodes, queries them
 * and returns JSON data together with formatted files. The layout of that JSON depends on the
 * function that built it, and a reader has to decode the layout its collector wrote. Failing to
 * list nodes or databases ends the whole step, while a record has its own field for the error of
 * its statement. Readers that return Salvaged keep the entries that decode beside the first error.
 */
#include "report/collectors/sql.h"

#include <cctype>

#include "report/driver/collector_env.h"
#include "report/query/listings.h"
#include "report/schema/report_reader.h"
#include "util/sql_quote.h"

namespace rigkit::report::collectors {
namespace {

using helpers::Nodes;
using nlohmann::json;
using nlohmann::ordered_json;

// Chooses the nodes a statement runs on. listCollect treats All as a path of its own, while
// perDatabaseCollect sends all three values through listScope.
enum class Scope { Master, Aggregators, All };

Result<Nodes> listScope(const Context& ctx, const dravinctl::client::Client& ctl, Scope scope) {
  switch (scope) {
    case Scope::Master: return helpers::MasterNodes(ctx, ctl);
    case Scope::Aggregators: return helpers::AggregatorNodes(ctx, ctl);
    // All leaves the switch and shares the final return, so the function returns a value on every
    // path and the switch still names each scope.
    case Scope::All: break;
  }
  return helpers::AllNodes(ctx, ctl);
}

// One Error built on first use and handed out by reference, so the collect functions here report a
// missing client with the same text.
const Error& noClient() {
  static const Error err("no dravinctl client");
  return err;
}

// Starts from an explicit array, so no results are stored as [] and not as null, which a reader
// expecting a list could not decode.
ordered_json listData(const std::vector<QueryResult>& results) {
  ordered_json data = ordered_json::array();
  for (const auto& r : results) data.push_back(r);
  return data;
}

// The file list is taken by value and its elements moved out, so a temporary list passes its
// bodies on without copying them.
void append(std::vector<schema::FileInfo>& to, std::vector<schema::FileInfo> files) {
  for (auto& f : files) to.push_back(std::move(f));
}

// One statement over one scope; the records as a list.
CollectFn listCollect(Scope scope, std::string sql, std::string suffix) {
  // Captures by value because the closure is stored in the catalogue and runs long after
  // listCollect has returned. The client is tested at run time, since `env` arrives with the call.
  return [=](const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) -> Collected {
    if (!env.Ctl) return FailedStep(noClient());
    schema::CollectorOutput out;
    // The all-nodes helpers find the nodes themselves, and both querying and formatting can fail
    // as a whole. If formatting fails, the results already fetched are dropped with the step.
    if (scope == Scope::All) {
      auto results = helpers::QueryAllNodes(ctx, *env.Ctl, sql);
      if (!results) return FailedStep(results.error());
      auto files = helpers::FormatQueryResultsAllNodes(ctx, *env.Ctl, *results, suffix);
      if (!files) return FailedStep(files.error());
      out.Data = listData(*results);
      out.Files = std::move(*files);
      return {std::move(out), std::nullopt};
    }
    auto nodes = listScope(ctx, *env.Ctl, scope);
    if (!nodes) return FailedStep(nodes.error());
    // Once the node list is known this path has no failure exit: QueryNodes returns plain records,
    // not a Result, and these go into both the data and the files.
    auto results = helpers::QueryNodes(ctx, *env.Ctl, *nodes, sql);
    out.Data = listData(results);
    out.Files = helpers::FormatQueryResults(*nodes, results, suffix);
    return {std::move(out), std::nullopt};
  };
}

// One statement of a per-master collector. Field becomes the key in the stored JSON, so renaming
// it also affects code that reads that key; Suffix goes into the file name. SQL is a string, not a
// literal, because some statements are joined from parts.
struct Named {
  const char* Field;
  std::string SQL;
  const char* Suffix;
};

// Several statements on every master; per master an object of the named
// records.
CollectFn perMasterCollect(std::vector<Named> statements) {
  // The data has the form master ID -> Field -> record. The list of statements is copied into the
  // closure and is the same for all masters.
  return [=](const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) -> Collected {
    if (!env.Ctl) return FailedStep(noClient());
    auto masters = helpers::MasterNodes(ctx, *env.Ctl);
    if (!masters) return FailedStep(masters.error());
    schema::CollectorOutput out;
    // An explicit object, so a run that finds no masters stores {} and not null.
    out.Data = ordered_json::object();
    for (const auto& m : *masters) {
      ordered_json record = ordered_json::object();
      std::vector<QueryResult> results;
      for (const auto& s : statements) {
        results.push_back(helpers::QueryNode(ctx, *env.Ctl, m, s.SQL));
        // The assignment turns the result into JSON and leaves the original in `results`, which is
        // still needed for the files below.
        record[s.Field] = results.back();
      }
      (*out.Data)[m.DravinID] = std::move(record);
      // Statement i produced result i, as both loops walk the same list without skipping; the
      // index is what joins a result to its suffix.
      for (std::size_t i = 0; i < statements.size(); ++i) {
        append(out.Files, helpers::FormatQueryResult(m.Role, results[i], statements[i].Suffix));
      }
    }
    return {std::move(out), std::nullopt};
  };
}

// "MV_SYSINFO_CPU" -> "mv-sysinfo-cpu".
std::string tableSuffix(std::string table) {
  // The cast to unsigned char is required by std::tolower, whose behaviour is undefined for
  // negative values, which plain char can hold.
  for (char& c : table) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return table;
}

// Groups by table first: table name -> list of records, one query round over the masters per
// table. This is the reverse of perMasterCollect, where the master's ID is the outer key.
Collected collectMvSysinfo(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  // A name in this list serves three times: as JSON key, as table in the statement and, through
  // tableSuffix, as part of the file name.
  static const char* const kTables[] = {"MV_SYSINFO_CPU", "MV_SYSINFO_CPULIST", "MV_SYSINFO_DISK", "MV_SYSINFO_MEM",
                                        "MV_SYSINFO_NET"};
  if (!env.Ctl) return FailedStep(noClient());
  auto masters = helpers::MasterNodes(ctx, *env.Ctl);
  if (!masters) return FailedStep(masters.error());
  schema::CollectorOutput out;
  out.Data = ordered_json::object();
  for (const char* table : kTables) {
    auto results = helpers::QueryNodes(ctx, *env.Ctl, *masters, std::string("SELECT * FROM information_schema.") + table);
    (*out.Data)[table] = listData(results);
    append(out.Files, helpers::FormatQueryResults(*masters, results, tableSuffix(table)));
  }
  return {std::move(out), std::nullopt};
}

using Listing = Result<std::vector<query::Database>> (*)(const Context&, driver::CollectorEnv&,
                                                         const dravinctl::outputv1::Node&);

// One statement per database of each node of the scope; per node an
// object of database name -> record.
CollectFn perDatabaseCollect(Scope scope, Listing listing, std::string statement, std::string suffix) {
  // The data has the form node ID -> database name -> record. The listing function is passed in,
  // so rows can differ in which databases they cover without a second collect function.
  return [=](const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) -> Collected {
    if (!env.Ctl) return FailedStep(noClient());
    auto nodes = listScope(ctx, *env.Ctl, scope);
    if (!nodes) return FailedStep(nodes.error());
    schema::CollectorOutput out;
    out.Data = ordered_json::object();
    for (const auto& n : *nodes) {
      auto dbs = listing(ctx, env, n);
      // A failed listing on one node ends the step, and the output gathered from earlier nodes
      // goes with it.
      if (!dbs) return FailedStep(dbs.error());
      // A node without databases still gets an entry, an empty object, so it can be told apart
      // from a node that was not visited.
      ordered_json inner = ordered_json::object();
      for (const auto& db : *dbs) {
        // The name is quoted as an SQL identifier because it is joined into the statement text; a
        // name with a blank or a dash would otherwise break the syntax.
        auto r = helpers::QueryNode(ctx, *env.Ctl, n, statement + " " + util::SqlIdentifier(db.Name));
        // The file name gets the PathName form of the database name, while the JSON key below
        // keeps the name as listed. Formatting has to come before the record is moved into
        // `inner`.
        append(out.Files, helpers::FormatQueryResult(n.Role, r, suffix + helpers::PathName(db.Name)));
        inner[db.Name] = std::move(r);
      }
      (*out.Data)[n.DravinID] = std::move(inner);
    }
    return {std::move(out), std::nullopt};
  };
}

// Stores master ID -> record directly. With perMasterCollect there would be one more level for the
// Field name, which ExplainOrphanDatabasesReader does not expect.
Collected collectOrphanDatabases(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  if (!env.Ctl) return FailedStep(noClient());
  auto masters = helpers::MasterNodes(ctx, *env.Ctl);
  if (!masters) return FailedStep(masters.error());
  schema::CollectorOutput out;
  out.Data = ordered_json::object();
  for (const auto& m : *masters) {
    auto r = helpers::QueryNode(ctx, *env.Ctl, m, "EXPLAIN CLEAR ORPHAN DATABASES");
    // The files are made first because the next statement moves the record away.
    append(out.Files, helpers::FormatQueryResult(m.Role, r, "orphan-databases"));
    (*out.Data)[m.DravinID] = std::move(r);
  }
  return {std::move(out), std::nullopt};
}

// Builds a row with all its flags off. Rows that need one set change it by name on the returned
// record before registering it.
Collector sqlRow(const char* id, const char* description, CollectFn fn) {
  return Collector{id, description, false, false, false, {}, std::move(fn)};
}

template <class T>
Result<std::shared_ptr<const T>> sharedData(schema::ReportReader& report, const std::string& host, const char* id) {
  // Fails when the report cannot give this collector's data for the host; a failure to decode
  // comes from DecodeShared instead. Callers get a shared pointer to const and so have to copy
  // what they want to own.
  auto c = report.Collector(host, id);
  if (!c) return Fail(c.error());
  return schema::DecodeShared<T>(**c);
}

// Tells decodeEntries at compile time whether a value is itself a map with string keys and must be
// salvaged entry by entry, or is a plain record that decodes as a whole or not at all.
template <class V>
struct isMap : std::false_type {};
template <class V>
struct isMap<std::map<std::string, V>> : std::true_type {};

// Decodes the object `j` entry by entry into `out`: an entry that does not
// decode is left out, and the first such failure kept in `err`.
template <class V>
void decodeEntries(const json& j, std::map<std::string, V>& out, std::optional<Error>& err) {
  // Later failures are dropped: with three bad entries the caller learns the text of the first, in
  // the order the object is walked.
  auto fail = [&](const json::exception& e) {
    if (!err) err = Error(e.what());
  };
  // A value that is no object, null included, is still given to the library, which throws; that
  // puts the library's own wording into `err` and leaves `out` empty.
  if (!j.is_object()) {
    try {
      out = j.get<std::map<std::string, V>>();
    } catch (const json::exception& e) {
      fail(e);
    }
    return;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if constexpr (isMap<V>::value) {
      // An inner record that is no record at all is left out whole.
      V inner;
      // The inner call gets an error of its own because `err` may already hold one from an earlier
      // entry, and the test below must know about this entry alone.
      std::optional<Error> innerErr;
      decodeEntries(value, inner, innerErr);
      if (innerErr && !err) err = innerErr;
      // Suppose a node maps to {"a": good, "b": bad}: the node is kept with "a", and the error is
      // noted. If the node maps to a plain string, it is skipped, so that it does not look like a
      // node with no databases.
      if (innerErr && !value.is_object()) continue;
      out.emplace(key, std::move(inner));
    } else {
      // The try block surrounds one entry, so a throw costs that entry alone and the loop goes on.
      try {
        out.emplace(key, value.get<V>());
      } catch (const json::exception& e) {
        fail(e);
      }
    }
  }
}

template <class T>
Salvaged<T> readData(schema::ReportReader& report, const std::string& host, const char* id) {
  // Two kinds of failure end up in one Err. If the collector's data cannot be had, Data is empty;
  // if some entries did not decode, Data holds the others and Err the first failure.
  auto shared = sharedData<Salvaged<T>>(report, host, id);
  if (!shared) return {{}, shared.error()};
  // Returns a copy, since the decoded object is shared and const.
  return **shared;
}

// Turns rows of the columns Variable_name and Value into a map. A missing column counts as an
// empty string, and when a name comes twice the later row wins.
std::map<std::string, std::string> variablesOf(const QueryResult& r) {
  std::map<std::string, std::string> vars;
  for (const auto& row : r.Rows()) {
    auto name = row.find("Variable_name");
    auto value = row.find("Value");
    vars[name == row.end() ? std::string() : name->second] = value == row.end() ? std::string() : value->second;
  }
  return vars;
}

// Node's ID -> its variables, or its failure as `failed` records it; a
// later record of an ID replaces an earlier one.
template <class Entry, class OnError>
Result<std::map<std::string, Entry>> variableMaps(schema::ReportReader& report, const std::string& host,
                                                  const char* id, OnError failed) {
  // Reads the list layout that listCollect writes. Only a failure to read or decode that list
  // fails the call; a node whose statement failed keeps its place in the map.
  auto results = sharedData<std::vector<QueryResult>>(report, host, id);
  if (!results) return Fail(results.error());
  std::map<std::string, Entry> out;
  for (const auto& r : **results) {
    Entry entry;
    // A record with an error has its Variables left empty, so callers should look at Err before
    // taking a missing variable as unset. The callback exists because the entry types store the
    // error differently.
    if (!r.Err.empty()) {
      failed(entry, r.Err);
    } else {
      entry.Variables = variablesOf(r);
    }
    out[r.DravinID] = std::move(entry);
  }
  return out;
}

}  // namespace

// The JSON library finds this by argument-dependent lookup when it decodes a Salvaged. It catches
// the library's exceptions per entry, so damaged data gives a partial result where a plain map
// would throw.
template <class T>
void from_json(const json& j, Salvaged<T>& s) {
  s = {};
  decodeEntries(j, s.Data, s.Err);
}
// The template body is in this source file, so other translation units can link only against the
// types instantiated here. Decoding a Salvaged of a further type from elsewhere needs another
// line.
template void from_json(const json&, Salvaged<std::map<std::string, ClusterTopologyResult>>&);
template void from_json(const json&, Salvaged<std::map<std::string, QueryResult>>&);
template void from_json(const json&, Salvaged<PerDatabaseResults>&);

void from_json(const json& j, ClusterTopologyResult& r) {
  r = ClusterTopologyResult{};
  // Throws the library's own exception type because decodeEntries catches json::exception; it then
  // leaves out this entry and goes on with the next.
  if (!j.is_object()) throw json::type_error::create(302, "topology must be an object", &j);
  auto field = [&](const char* key, QueryResult& out) {
    // A key that is absent or null leaves the default record in place. A present value of the
    // wrong form throws and costs the whole topology entry, not just this field.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<QueryResult>();
  };
  field("ShowLeaves", r.ShowLeaves);
  field("ShowAggregators", r.ShowAggregators);
  field("ShowLeafStatusExtended", r.ShowLeafStatusExtended);
}

// These readers serve collectors built by listCollect, whose data is one flat list of records.
// They are set up during static initialization, and C++ leaves the order between source files
// open, so a global object elsewhere cannot rely on them in its own constructor.
const helpers::QueryResultsReader InformationSchemaIndexStatisticsReader =
    helpers::MakeQueryResultsReader(ids::InformationSchemaIndexStatistics);
const helpers::QueryResultsReader InformationSchemaProcesslistReader =
    helpers::MakeQueryResultsReader(ids::InformationSchemaProcesslist);
const helpers::QueryResultsReader InformationSchemaStatisticsReader =
    helpers::MakeQueryResultsReader(ids::InformationSchemaStatistics);
const helpers::QueryResultsReader InformationSchemaTablesReader =
    helpers::MakeQueryResultsReader(ids::InformationSchemaTables);
const helpers::QueryResultsReader ShowDatabasesExtendedReader =
    helpers::MakeQueryResultsReader(ids::ShowDatabasesExtended);
const helpers::QueryResultsReader ShowPlancacheReader = helpers::MakeQueryResultsReader(ids::ShowPlancache);
const helpers::QueryResultsReader ShowReplicationStatusReader =
    helpers::MakeQueryResultsReader(ids::ShowReplicationStatus);

// Registers the rows whose statements do not name a database. Most are plain table rows; a row
// stands apart when it has several statements, its own collect function or a flag to set.
void RegisterClusterSQLCollectors(Index& index) {
  // Both columnstore statements share this tail and add the grouping as column positions: "1, 2,
  // 3" groups by the first three selected columns, "1, 2" by the first two. Reordering the
  // selected columns would change the grouping.
  const std::string segments = " FROM information_schema.COLUMNAR_SEGMENTS GROUP BY ";
  // The first string of each triple is the JSON key that from_json for ClusterTopologyResult looks
  // up. A mismatch raises no error there: the field would just stay at its default.
  Register(index, sqlRow(ids::ClusterTopology,
                         "Runs SHOW LEAVES, SHOW AGGREGATORS, and SHOW LEAF STATUS EXTENDED on the master aggregator",
                         perMasterCollect({{"ShowLeaves", "SHOW LEAVES", "show-leaves"},
                                           {"ShowAggregators", "SHOW AGGREGATORS", "show-aggregators"},
                                           {"ShowLeafStatusExtended", "SHOW LEAF STATUS EXTENDED",
                                            "show-leaf-status-extended"}})));
  // "Count" gives figures per column of a table and "Size" sums over the whole table, which is why
  // the two group differently.
  Collector columnar = sqlRow(
      ids::InformationSchemaColumnarSegments,
      "Collects columnstore debugging information from information_schema on the master aggregator",
      perMasterCollect({{"Count",
                         "SELECT database_name, table_name, column_name, COUNT(*) AS file_count, SUM(rows_count), "
                         "SUM(deleted_rows_count), SUM(uncompressed_size), SUM(compressed_size)" +
                             segments + "1, 2, 3",
                         "count"},
                        {"Size",
                         "SELECT database_name, table_name, SUM(uncompressed_size), SUM(compressed_size)" + segments +
                             "1, 2",
                         "size"}}));
  // The flag has to be set before the record is moved into the index.
  columnar.ExcludedByDefault = true;
  Register(index, std::move(columnar));

  // `sql` is a std::string while the other texts are literals, because the statement for
  // information_schema.TABLES is joined at run time with the list from DatabasesToSkipSQL().
  struct ListRow {
    const char* id;
    const char* description;
    Scope scope;
    std::string sql;
    const char* suffix;
  };
  // Adding a single-statement collector takes one row here. Scope decides how many nodes are
  // asked, so the description has to be kept in step with it by hand.
  const ListRow rows[] = {
      {ids::InformationSchemaIndexStatistics,
       "Runs SELECT * FROM information_schema.INDEX_STATISTICS on each aggregator", Scope::Aggregators,
       "SELECT * FROM information_schema.INDEX_STATISTICS", "index-statistics"},
      {ids::InformationSchemaMvBackupHistory,
       "Runs SELECT * FROM information_schema.MV_BACKUP_HISTORY on the master aggregator", Scope::Master,
       "SELECT * FROM information_schema.MV_BACKUP_HISTORY", "mv-backup-history"},
      {ids::InformationSchemaMvEvents, "Runs SELECT * FROM information_schema.MV_EVENTS on the master aggregator",
       Scope::Master, "SELECT * FROM information_schema.MV_EVENTS", "mv-events"},
      {ids::InformationSchemaMvNodes, "Runs SELECT * FROM information_schema.MV_NODES on the master aggregator",
       Scope::Master, "SELECT * FROM information_schema.MV_NODES", "mv-nodes"},
      {ids::InformationSchemaMvQueries, "Runs SELECT * FROM information_schema.MV_QUERIES on all aggregator nodes",
       Scope::Aggregators, "SELECT * FROM information_schema.MV_QUERIES", "mv-queries"},
      {ids::InformationSchemaProcesslist, "Records the PROCESSLIST for each Dravin node", Scope::All,
       "SELECT * FROM information_schema.PROCESSLIST", "information-schema-processlist"},
      {ids::InformationSchemaStatistics, "Collects information_schema.statistics on each node", Scope::All,
       "SELECT * FROM information_schema.STATISTICS", "information-schema-statistics"},
      {ids::InformationSchemaTableStatistics,
       "Runs SELECT * FROM information_schema.TABLE_STATISTICS on each aggregator", Scope::Aggregators,
       "SELECT * FROM information_schema.TABLE_STATISTICS", "table-statistics"},
      {ids::InformationSchemaTables, "Collects table metadata from each node", Scope::All,
       "SELECT * FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN " + DatabasesToSkipSQL(),
       "information-schema-tables"},
      {ids::ShowClusterStatus, "collects cluster status by running `SHOW CLUSTER STATUS` on MA", Scope::Master,
       "SHOW CLUSTER STATUS", "show-cluster-status"},
      {ids::ShowDatabasesExtended, "Runs SHOW DATABASES EXTENDED on each node", Scope::All, "SHOW DATABASES EXTENDED",
       "show-databases-extended"},
      {ids::ShowPlancache, "Runs SHOW PLANCACHE on each node", Scope::All, "SHOW PLANCACHE", "show_plancache"},
      {ids::ShowReplicationStatus, "Runs SHOW REPLICATION STATUS on each node", Scope::All, "SHOW REPLICATION STATUS",
       "show-replication-status"},
      {ids::ShowResourcePools, "Runs SHOW RESOURCE POOLS on each aggregator", Scope::Aggregators,
       "SHOW RESOURCE POOLS", "show-resource-pools"},
      {ids::ShowStatusExtended, "Runs SHOW STATUS EXTENDED on each node", Scope::All, "SHOW STATUS EXTENDED",
       "show-status-extended"},
      {ids::ShowVariables, "Runs SHOW VARIABLES LIKE '%' on each node", Scope::All, "SHOW VARIABLES LIKE '%'",
       "show-variables"},
      {ids::ShowWorkloadManagementStatus, "Runs SHOW WORKLOAD MANAGEMENT STATUS on each aggregator",
       Scope::Aggregators, "SHOW WORKLOAD MANAGEMENT STATUS", "show-workload-management-status"},
  };
  // listCollect takes the statement and suffix by value, so the registered closures hold copies
  // and `rows` may go away when this function returns.
  for (const auto& r : rows) Register(index, sqlRow(r.id, r.description, listCollect(r.scope, r.sql, r.suffix)));

  // Uses listCollect like the table rows but is written out because it also sets
  // ValidForPreinstall, for which ListRow has no column.
  Collector privileges = sqlRow(ids::InformationSchemaUserPrivileges,
                                "Collects information_schema.USER_PRIVILEGES from each node",
                                listCollect(Scope::All, "SELECT * FROM information_schema.USER_PRIVILEGES",
                                            "information-schema-user-privileges"));
  privileges.ValidForPreinstall = true;
  Register(index, std::move(privileges));

  Register(index, sqlRow(ids::InformationSchemaMvSysinfo,
                         "Collects all the MV_SYSINFO tables from information_schema master on the master aggregator",
                         collectMvSysinfo));
  // All six statements run on one master before the next is asked, and their records share one
  // object under that master's ID.
  Register(index,
           sqlRow(ids::InformationSchemaPipelines,
                  "Collects pipelines debugging information from information_schema on master aggregators",
                  perMasterCollect({
                      {"Pipelines", "SELECT * FROM information_schema.PIPELINES", "pipelines"},
                      {"PipelinesBatches", "SELECT * FROM information_schema.PIPELINES_BATCHES", "pipelines-batches"},
                      {"PipelinesCursors", "SELECT * FROM information_schema.PIPELINES_CURSORS", "pipelines-cursors"},
                      {"PipelinesErrors", "SELECT * FROM information_schema.PIPELINES_ERRORS", "pipelines-errors"},
                      {"PipelinesFiles", "SELECT * FROM information_schema.PIPELINES_FILES", "pipelines-files"},
                      {"PipelinesOffsets", "SELECT * FROM information_schema.PIPELINES_OFFSETS", "pipelines-offsets"},
                  })));
  Register(index, sqlRow(ids::InformationSchemaRoutines,
                         "Collects list of user-defined functions and stored procedures from information_schema on "
                         "the master aggregator",
                         perMasterCollect({{"Routines", "SELECT * FROM information_schema.ROUTINES", "routines"}})));
}

// Registers the statements about databases: one that covers a whole master at once, then a table
// of those repeated for each listed database.
void RegisterDatabaseSQLCollectors(Index& index) {
  Register(index, sqlRow(ids::ExplainOrphanDatabases, "Runs EXPLAIN CLEAR ORPHAN DATABASES on the master aggregator",
                         collectOrphanDatabases));
  struct Row {
    const char* id;
    const char* description;
    Scope scope;
    Listing listing;
    const char* statement;
    const char* suffix;
  };
  // A statement ends where the quoted database name is to follow, and a suffix ends in "-" because
  // the name is appended to it. ShowDatabaseStatus takes its names from query::AllDatabases, the
  // other rows from query::Databases.
  const Row rows[] = {
      {ids::ExplainRebalancePartitions, "Runs EXPLAIN REBALANCE PARTITIONS for each user database", Scope::Master,
       query::Databases, "EXPLAIN REBALANCE PARTITIONS ON", "explain-rebalance-partitions-"},
      {ids::ExplainRestoreRedundancy, "Runs EXPLAIN RESTORE REDUNDANCY for each user database", Scope::Master,
       query::Databases, "EXPLAIN RESTORE REDUNDANCY ON", "explain-restore-redundancy-"},
      {ids::ShowDatabaseStatus, "Collects database status for each database, on each node", Scope::All,
       query::AllDatabases, "SHOW DATABASE STATUS FROM", "database-status-"},
      {ids::ShowPartitions, "Collects database partition metadata from each aggregator", Scope::Aggregators,
       query::Databases, "SHOW PARTITIONS ON", "show-partitions-"},
      {ids::ShowRebalanceStatus, "Collects rebalance status for each database on the master aggregator",
       Scope::Master, query::Databases, "SHOW REBALANCE STATUS ON", "show-rebalance-status-"},
      {ids::ShowTableStatus, "Collects table status for each database on each aggregator", Scope::Aggregators,
       query::Databases, "SHOW TABLE STATUS FROM", "show-table-status-"},
  };
  for (const auto& r : rows) {
    Register(index, sqlRow(r.id, r.description, perDatabaseCollect(r.scope, r.listing, r.statement, r.suffix)));
  }
}

Salvaged<std::map<std::string, ClusterTopologyResult>> ClusterTopologyReader(schema::ReportReader& report,
                                                                           const std::string& host) {
  // The outer map is salvaged by master, so one unreadable topology leaves those of the other
  // masters usable.
  return readData<std::map<std::string, ClusterTopologyResult>>(report, host, ids::ClusterTopology);
}

Result<std::map<std::string, ShowStatusExtendedResult>> ShowStatusExtendedReader(schema::ReportReader& report,
                                                                                 const std::string& host) {
  // Keeps the failure of a node as the recorded text; ReadShowVariables wraps the same text in an
  // Error. Everything else is shared through variableMaps.
  return variableMaps<ShowStatusExtendedResult>(report, host, ids::ShowStatusExtended,
                                                [](ShowStatusExtendedResult& e, const std::string& err) { e.Err = err; });
}

Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                     const std::string& host) {
  return variableMaps<ShowVariablesResult>(report, host, ids::ShowVariables,
                                           [](ShowVariablesResult& e, const std::string& err) { e.Err = Error(err); });
}

Salvaged<std::map<std::string, QueryResult>> ExplainOrphanDatabasesReader(schema::ReportReader& report,
                                                                        const std::string& host) {
  // One level of nesting, matching collectOrphanDatabases: the key is the master's ID and the
  // value its single record.
  return readData<std::map<std::string, QueryResult>>(report, host, ids::ExplainOrphanDatabases);
}

Salvaged<PerDatabaseResults> ExplainRebalancePartitionsReader(schema::ReportReader& report, const std::string& host) {
  // Two levels of nesting, matching perDatabaseCollect: the outer key is the node's ID, the inner
  // one the database name. Salvaging works on both, so one bad record costs one database and not
  // the node.
  return readData<PerDatabaseResults>(report, host, ids::ExplainRebalancePartitions);
}

Salvaged<PerDatabaseResults> ShowPartitionsReader(schema::ReportReader& report, const std::string& host) {
  // Covers the aggregators, so the same database can appear under several node IDs, once for each
  // aggregator that listed it.
  return readData<PerDatabaseResults>(report, host, ids::ShowPartitions);
}

}  // namespace rigkit::report::collectors
