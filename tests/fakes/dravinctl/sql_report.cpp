// The statements of the diagnostics report: catalogue tables, SHOW
// statements per node and per database, the listings, the schema dump and
// the backtraces. Names in statements are parsed back, so a wrongly quoted
// one matches nothing and fails as an unknown statement does.
#include <algorithm>
#include <set>

#include "sql.h"

namespace rigkit::testing::sim {
namespace {

using Rows = std::vector<std::map<std::string, std::string>>;

// The fixed columns, then any further keys the rows carry, in order of
// first appearance; a missing value reads "NULL".
SqlResult TableOf(std::vector<std::string> columns, const Rows& rows) {
  // Every row is scanned before any is written, so all rows come out with the same width. A map
  // walks its keys in sorted order, so the new keys of one row join alphabetically: fixed columns
  // {A} and a row with A, C and B give A, B, C.
  for (const auto& row : rows) {
    for (const auto& [k, _] : row) {
      if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
    }
  }
  // The columns are copied here because the loop below still walks them to line up the values of
  // each row.
  SqlResult r{columns, {}};
  for (const auto& row : rows) {
    std::vector<std::string> values;
    for (const auto& col : columns) {
      auto it = row.find(col);
      // Only an absent key reads "NULL"; a key that is present with an empty value stays empty.
      values.push_back(it == row.end() ? "NULL" : it->second);
    }
    r.rows.push_back(std::move(values));
  }
  return r;
}

// A static empty list lets the two lookups below return a reference in every case; a reference to
// a local or temporary would dangle.
const Rows& NoRows() {
  static const Rows none;
  return none;
}

// A table without an entry counts as an empty one, so its statement is answered with headers and
// no rows instead of an error. The reference points into the cluster's own data and is only good
// while that entry stays in place.
const Rows& ClusterRows(const SqlContext& c, const std::string& table) {
  auto it = c.w.cluster.rows.find(table);
  return it == c.w.cluster.rows.end() ? NoRows() : it->second;
}

const Rows& NodeRows(const SqlContext& c, const std::string& table) {
  auto it = c.node.rows.find(table);
  return it == c.node.rows.end() ? NoRows() : it->second;
}

// A master-aggregator table answered from the cluster's rows.
SqlAnswerFunc MasterTable(std::vector<std::string> columns, std::string table) {
  // The columns and the table name are captured by value because the function runs long after
  // MasterTable has returned.
  return [columns, table](SqlContext& c) -> Result<SqlResult> {
    // The role check comes before the lookup, so a node of the wrong role gets the error even when
    // the table is empty. True asks for the master aggregator, false accepts any aggregator.
    if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
    return TableOf(columns, ClusterRows(c, table));
  };
}

// A table every aggregator answers, from the cluster's rows.
SqlAnswerFunc AggregatorTable(std::vector<std::string> columns, std::string table) {
  return [columns, table](SqlContext& c) -> Result<SqlResult> {
    if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
    return TableOf(columns, ClusterRows(c, table));
  };
}

// A table every node answers from its own rows.
SqlAnswerFunc NodeTable(std::vector<std::string> columns, std::string table) {
  // There is no role check, and the rows belong to the node asked, so two nodes can answer the
  // same statement differently.
  return [columns, table](SqlContext& c) -> Result<SqlResult> { return TableOf(columns, NodeRows(c, table)); };
}

// A node without a member entry is not a leaf, which is why DatabasesHere still has to test for
// null in its other branch.
bool IsLeaf(const SqlContext& c) {
  const Member* m = MemberOf(c);
  return m != nullptr && m->role == "Leaf";
}

// The databases the node holds with the name it knows each by.
std::vector<std::pair<std::string, const Database*>> DatabasesHere(const SqlContext& c) {
  std::vector<std::pair<std::string, const Database*>> out;
  const Member* m = MemberOf(c);
  if (IsLeaf(c)) {
    // A leaf knows partitions, not whole databases. Being master or replica of ordinal 3 of "shop"
    // gives the name "shop_3", paired with the whole database it belongs to. The pointers are used
    // after this loop ends, so a placement has to point at lasting databases.
    for (const Placed& p : Placement(c.w)) {
      if (p.master == m || p.replica == m) out.emplace_back(p.db->name + "_" + std::to_string(p.ordinal), p.db);
    }
  } else if (m != nullptr) {
    // Any member that is not a leaf sees each database once under its plain name. The pointers
    // lead into the cluster's own list, which must not grow or shrink while the result is in use.
    for (const Database& d : c.w.cluster.databases) out.emplace_back(d.name, &d);
  }
  return out;
}

// Schemata lists these names, Named resolves them to an empty database and UserTables compares its
// exclusion list with them. The UserTables pattern has exactly four literals, so a fifth name here
// would make that comparison fail every time unless the pattern grows too.
const std::set<std::string>& SystemSchemata() {
  static const std::set<std::string> names = {"information_schema", "dravin", "sharding", "cluster"};
  return names;
}

Result<SqlResult> Leaves(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  // Values are matched to columns by position, so a column added here needs its value at the same
  // place in the row below.
  SqlResult r{{"Host", "Port", "Availability_Group", "Pair_Host", "Pair_Port", "State", "Opened_Connections",
               "Average_Roundtrip_Latency_ms", "NodeId"},
              {}};
  for (const Member& m : c.w.cluster.members) {
    if (m.role != "Leaf") continue;
    // A leaf without a pair has a null pointer here, and then both Pair_Host and Pair_Port read
    // "NULL" so that the row keeps its nine values.
    const Member* pair = PairOf(c.w, m);
    r.rows.push_back({m.host, std::to_string(m.port), std::to_string(m.availabilityGroup),
                      pair ? pair->host : "NULL", pair ? std::to_string(pair->port) : "NULL", MemberState(c.w, m), "1",
                      m.latencyMs, std::to_string(m.nodeId)});
  }
  return r;
}

Result<SqlResult> Aggregators(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  SqlResult r{{"Host", "Port", "State", "Opened_Connections", "Average_Roundtrip_Latency_ms", "Master_Aggregator",
               "NodeId"},
              {}};
  for (const Member& m : c.w.cluster.members) {
    if (m.role != "Master" && m.role != "Aggregator") continue;
    // The master's row has "NULL" for latency and "1" for Master_Aggregator; any other aggregator
    // shows its own latency and "0".
    r.rows.push_back({m.host, std::to_string(m.port), MemberState(c.w, m), "1",
                      m.role == "Master" ? "NULL" : m.latencyMs, m.role == "Master" ? "1" : "0",
                      std::to_string(m.nodeId)});
  }
  return r;
}

// The rows are the same leaves in the same order as in Leaves and can be joined to them by node
// id, but the column is spelled Node_ID here and NodeId there.
Result<SqlResult> LeafStatus(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  SqlResult r{{"Node_ID", "Host", "Port", "State", "Availability_Group"}, {}};
  for (const Member& m : c.w.cluster.members) {
    if (m.role != "Leaf") continue;
    r.rows.push_back({std::to_string(m.nodeId), m.host, std::to_string(m.port), MemberState(c.w, m),
                      std::to_string(m.availabilityGroup)});
  }
  return r;
}

// One row per member, as the MV_SYSINFO tables give each node's facts.
SqlAnswerFunc Sysinfo(std::vector<std::string> facts) {
  return [facts](SqlContext& c) -> Result<SqlResult> {
    if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
    SqlResult r{{"NODE_ID", "IP_ADDR", "PORT", "TYPE"}, {}};
    // The facts follow the four fixed columns, so the values pushed for them must come last in the
    // row as well.
    for (const auto& f : facts) r.columns.push_back(f);
    // Members are not filtered by role, so leaves and aggregators alike get a row.
    for (const Member& m : c.w.cluster.members) {
      std::vector<std::string> row = {std::to_string(m.nodeId), m.host, std::to_string(m.port), TypeOf(m)};
      // Each fact reads "1", one value per added column: NUM_CPUS and CPU_USAGE give rows of six
      // values, two of them "1".
      for (std::size_t i = 0; i < facts.size(); ++i) row.push_back("1");
      r.rows.push_back(std::move(row));
    }
    return r;
  };
}

Result<SqlResult> Pipelines(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  SqlResult r{{"DATABASE_NAME", "PIPELINE_NAME", "CONFIG_JSON", "STATE", "SKIPPED_BATCH_PARTITIONS"}, {}};
  for (const Database& d : c.w.cluster.databases) {
    // The stored definition is returned as CONFIG_JSON; the state and the skipped count are the
    // same for each pipeline.
    for (const auto& [name, definition] : d.pipelines) r.rows.push_back({d.name, name, definition, "Running", "0"});
  }
  return r;
}

Result<SqlResult> Routines(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  SqlResult r{{"SPECIFIC_NAME", "ROUTINE_SCHEMA", "ROUTINE_NAME", "ROUTINE_TYPE", "ROUTINE_DEFINITION"}, {}};
  for (const Database& d : c.w.cluster.databases) {
    // The procedure's name fills both SPECIFIC_NAME and ROUTINE_NAME. The schema is the plain
    // database name, since the cluster's list is read and not the node's partitions.
    for (const auto& [name, definition] : d.procedures) r.rows.push_back({name, d.name, name, "PROCEDURE", definition});
  }
  return r;
}

// One row per column group of each columnstore table.
SqlAnswerFunc Segments(bool perColumn) {
  return [perColumn](SqlContext& c) -> Result<SqlResult> {
    if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
    SqlResult r;
    // The two variants differ in width, so this choice of columns and the choice of row below must
    // agree on the same flag.
    if (perColumn) {
      r.columns = {"database_name",           "table_name",         "column_name",
                   "file_count",              "SUM(rows_count)",    "SUM(deleted_rows_count)",
                   "SUM(uncompressed_size)",  "SUM(compressed_size)"};
    } else {
      r.columns = {"database_name", "table_name", "SUM(uncompressed_size)", "SUM(compressed_size)"};
    }
    for (const Database& d : c.w.cluster.databases) {
      for (const Table& t : d.tables) {
        // Tables that are not columnstore have no segments and so leave no row, not even one with
        // zeros.
        if (!t.columnstore) continue;
        // The row count also serves as both size sums: a table of 500 rows reports 500 for
        // uncompressed and for compressed size, with no deleted rows.
        std::string rows = std::to_string(t.rows);
        if (perColumn) {
          r.rows.push_back({d.name, t.name, "c", "1", rows, "0", rows, rows});
        } else {
          r.rows.push_back({d.name, t.name, rows, rows});
        }
      }
    }
    return r;
  };
}

// information_schema.TABLES without the four system schemata; the list
// must name exactly those.
Result<SqlResult> UserTables(SqlContext& c) {
  // Comparing sets makes the order of the four names irrelevant, while a name given twice leaves
  // only three entries and is refused. The quotes have to come off first, or no name would match.
  std::set<std::string> named;
  for (const auto& g : c.groups) named.insert(UnquoteLiteral(g));
  if (named != SystemSchemata()) return Fail(Error("ERROR 1064 (42000): unexpected schema list"));
  SqlResult r{{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "TABLE_ROWS"}, {}};
  // On a leaf the schema is a partition name. A leaf holding "shop_0" and "shop_1" lists each
  // table of "shop" under both, each time with the table's full row count.
  for (const auto& [name, db] : DatabasesHere(c)) {
    for (const Table& t : db->tables) r.rows.push_back({"def", name, t.name, "BASE TABLE", std::to_string(t.rows)});
  }
  return r;
}

// This reads the cluster's list without a role check, so a leaf also answers with plain names,
// where Schemata on the same leaf gives partition names.
Result<SqlResult> DistributedNames(SqlContext& c) {
  SqlResult r{{"name"}, {}};
  for (const Database& d : c.w.cluster.databases) r.rows.push_back({d.name});
  return r;
}

Result<SqlResult> Schemata(SqlContext& c) {
  std::vector<std::string> names(SystemSchemata().begin(), SystemSchemata().end());
  for (const auto& [name, _] : DatabasesHere(c)) names.push_back(name);
  // The statement asks for order by name, and the list so far is two groups, system schemata
  // first, so they have to be merged by sorting.
  std::sort(names.begin(), names.end());
  SqlResult r{{"name"}, {}};
  for (auto& n : names) r.rows.push_back({std::move(n)});
  return r;
}

// The node's database by the name a statement gives, system schemata as
// empty ones.
Result<const Database*> Named(SqlContext& c, const std::string& name) {
  // The object is static so that the pointer handed out stays valid after the return.
  static const Database empty;
  // System schemata are tested first and are known on any node, so listing their tables gives no
  // rows and no error.
  if (SystemSchemata().count(name) != 0) return &empty;
  // The name must be the one this node uses: on a leaf "shop_3" is found if the leaf holds that
  // partition, while plain "shop" ends in the unknown database error.
  for (const auto& [here, db] : DatabasesHere(c)) {
    if (here == name) return db;
  }
  return Fail(Errorf("Error 1049: Unknown database '{}'", name));
}

Result<SqlResult> ListTables(SqlContext& c) {
  // The name is a quoted string literal here, compared with TABLE_SCHEMA, so it needs
  // UnquoteLiteral; the SHOW statements carry an identifier and use UnquoteIdent.
  auto db = Named(c, UnquoteLiteral(c.groups[0]));
  SqlResult r{{"name"}, {}};
  // A SELECT whose condition matches nothing is an empty result, so an unknown database gives
  // headers only. OnDatabase passes the same failure on as an error.
  if (!db) return r;
  for (const Table& t : (*db)->tables) r.rows.push_back({t.name});
  return r;
}

Result<SqlResult> ListRoutines(SqlContext& c) {
  auto db = Named(c, UnquoteLiteral(c.groups[0]));
  SqlResult r{{"ROUTINE_NAME", "ROUTINE_DEFINITION"}, {}};
  // As in ListTables, an unknown schema reads as one without routines.
  if (!db) return r;
  for (const auto& [name, definition] : (*db)->procedures) r.rows.push_back({name, definition});
  return r;
}

Result<SqlResult> ListPipelines(SqlContext& c) {
  auto db = Named(c, UnquoteLiteral(c.groups[0]));
  SqlResult r{{"name", "state"}, {}};
  // An unknown database likewise reads as one without pipelines.
  if (!db) return r;
  for (const auto& [name, _] : (*db)->pipelines) r.rows.push_back({name, "Running"});
  return r;
}

// A statement on one database the node holds, answered with fixed columns.
SqlAnswerFunc OnDatabase(bool master, std::vector<std::string> columns,
                         std::function<void(const std::string&, const Database&, SqlResult&)> fill) {
  // Copies are captured because the function is kept in the statement table after OnDatabase has
  // returned.
  return [=](SqlContext& c) -> Result<SqlResult> {
    if (master) {
      if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
    }
    std::string name = UnquoteIdent(c.groups[0]);
    auto db = Named(c, name);
    // The name is checked even when there is nothing to fill in, so a wrong name is an error and
    // not an empty answer.
    if (!db) return Fail(db.error());
    SqlResult r{columns, {}};
    // A null fill leaves the headers alone, which is how the redundancy and rebalance statements
    // report no actions.
    if (fill) fill(name, **db, r);
    return r;
  };
}

Result<SqlResult> ShowPartitionsOn(SqlContext& c) {
  if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
  std::string name = UnquoteIdent(c.groups[0]);
  // The lookup goes through the cluster and not through Named, whose names depend on the node
  // asked.
  auto db = DatabaseNamed(c.w, name);
  if (!db) return Fail(db.error());
  SqlResult r{{"Ordinal", "Host", "Port", "Role", "Locked"}, {}};
  for (const Placed& p : Placement(c.w)) {
    // Databases are compared by address, so the placement and the lookup must both point at the
    // same object; a copy would match no partition.
    if (p.db != *db) continue;
    r.rows.push_back({std::to_string(p.ordinal), p.master->host, std::to_string(p.master->port), "Master", "0"});
    // A partition with a replica gives two rows with the same ordinal, master first; without one
    // it gives only the master's row.
    if (p.replica != nullptr) {
      r.rows.push_back({std::to_string(p.ordinal), p.replica->host, std::to_string(p.replica->port), "Slave", "0"});
    }
  }
  return r;
}

// The object of a qualified name, or the server's error for it.
template <class F>
Result<SqlResult> ShowCreate(SqlContext& c, const char* kind, F&& find) {
  // The order of checks decides which error is seen: the role first, then the database, then the
  // object.
  if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
  std::string dbName = UnquoteIdent(c.groups[0]);
  std::string object = UnquoteIdent(c.groups[1]);
  auto db = DatabaseNamed(c.w, dbName);
  if (!db) return Fail(db.error());
  // The callback runs before this function returns, so callers may capture their locals by
  // reference. An empty optional means the object does not exist and becomes error 1146, with kind
  // used only in that text.
  auto r = find(**db, object);
  if (!r) return Fail(Errorf("Error 1146: {} '{}.{}' doesn't exist", kind, dbName, object));
  return *r;
}

bool VersionBelow(const std::string& version, int major, int minor, int patch) {
  // Parts that cannot be read stay zero: "6.7" counts as 6.7.0, and an empty or unreadable version
  // as 0.0.0, which is below any real release.
  int v[3] = {0, 0, 0};
  std::sscanf(version.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
  int want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides, and it is compared as a number: 6.7.9 is below 6.7.11
    // because 9 is less than 11, though as text it would sort after it. 7.0.0 is not below,
    // settled by the first part.
    if (v[i] != want[i]) return v[i] < want[i];
  }
  // Equal versions are not below each other, so 6.7.11 itself already gets the new names.
  return false;
}

// Before 6.7.11 the server calls routines functions.
bool OldRoutineNames(const SqlContext& c) {
  // A version set on the node itself takes precedence; only an empty one falls back to what
  // VersionOf gives for the host being called.
  const std::string version = c.node.version.empty() ? VersionOf(c.w, c.call.host) : c.node.version;
  return VersionBelow(version, 6, 7, 11);
}

Result<SqlResult> ShowProcedures(SqlContext& c) {
  if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
  std::string name = UnquoteIdent(c.groups[0]);
  auto db = DatabaseNamed(c.w, name);
  if (!db) return Fail(db.error());
  // The first header carries the database name without its quotes: for `shop` a 6.7.10 node
  // answers "Functions_in_shop" and a 6.7.11 node "Procedures_in_shop". The Type value stays
  // PROCEDURE in both cases.
  SqlResult r{{(OldRoutineNames(c) ? "Functions_in_" : "Procedures_in_") + name, "Type", "Definer"}, {}};
  for (const auto& [proc, _] : (*db)->procedures) r.rows.push_back({proc, "PROCEDURE", "root@%"});
  return r;
}

// Any node answers with its own rows, and further keys in them become further columns after STACK.
Result<SqlResult> Backtraces(SqlContext& c) {
  return TableOf({"THREAD_ID", "STACK"}, NodeRows(c, "_BT"));
}

}  // namespace

// Each entry gives either an exact text or, with the first field empty, a pattern, followed by the
// function that answers it. The captures of a pattern reach that function as c.groups in order, so
// each literal or identifier expression must capture exactly once. Dots and brackets are escaped
// in patterns but stand as they are in exact texts.
std::vector<Statement> ReportStatements() {
  const std::string lit = kLiteralRe;
  const std::string ident = kIdentRe;
  const std::string is = "SELECT * FROM information_schema.";
  // The leading space separates this from the select list it is appended to. The numbers after
  // GROUP BY are column positions and so follow that list: three for the variant with column
  // names, two without.
  const std::string segments = " FROM information_schema.COLUMNAR_SEGMENTS GROUP BY ";
  const std::vector<std::string> pipelineColumns = {"DATABASE_NAME", "PIPELINE_NAME"};
  return {
      // The master aggregator's view.
      {"SHOW LEAVES", "", Leaves},
      {"SHOW AGGREGATORS", "", Aggregators},
      {"SHOW LEAF STATUS EXTENDED", "", LeafStatus},
      {"EXPLAIN CLEAR ORPHAN DATABASES", "", MasterTable({"Database", "Target_Host", "Target_Port"}, "ORPHAN_DATABASES")},
      {is + "MV_BACKUP_HISTORY", "",
       MasterTable({"BACKUP_ID", "CLUSTER_NAME", "DATABASE_NAME", "START_TIMESTAMP", "END_TIMESTAMP", "STATUS",
                    "BACKUP_PATH"},
                   "MV_BACKUP_HISTORY")},
      {is + "MV_EVENTS", "", MasterTable({"ORIGIN_NODE_ID", "EVENT_TIME", "SEVERITY", "EVENT_TYPE", "DETAILS"}, "MV_EVENTS")},
      {is + "MV_NODES", "",
       [](SqlContext& c) -> Result<SqlResult> {
         // The role check is made here, before MvNodes builds the rows.
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         return MvNodes(c);
       }},
      {is + "MV_SYSINFO_CPU", "", Sysinfo({"NUM_CPUS", "CPU_USAGE"})},
      {is + "MV_SYSINFO_CPULIST", "", Sysinfo({"CPU_ID"})},
      {is + "MV_SYSINFO_DISK", "", Sysinfo({"DISK_NAME", "TOTAL_MB"})},
      {is + "MV_SYSINFO_MEM", "", Sysinfo({"TOTAL_MB", "USED_MB"})},
      {is + "MV_SYSINFO_NET", "", Sysinfo({"INTERFACE", "RX_BYTES"})},
      {is + "PIPELINES", "", Pipelines},
      {is + "PIPELINES_BATCHES", "", MasterTable(pipelineColumns, "PIPELINES_BATCHES")},
      {is + "PIPELINES_CURSORS", "", MasterTable(pipelineColumns, "PIPELINES_CURSORS")},
      {is + "PIPELINES_ERRORS", "", MasterTable(pipelineColumns, "PIPELINES_ERRORS")},
      {is + "PIPELINES_FILES", "", MasterTable(pipelineColumns, "PIPELINES_FILES")},
      {is + "PIPELINES_OFFSETS", "", MasterTable(pipelineColumns, "PIPELINES_OFFSETS")},
      {"SELECT database_name, table_name, column_name, COUNT(*) AS file_count, SUM(rows_count), "
       "SUM(deleted_rows_count), SUM(uncompressed_size), SUM(compressed_size)" +
           segments + "1, 2, 3",
       "", Segments(true)},
      {"SELECT database_name, table_name, SUM(uncompressed_size), SUM(compressed_size)" + segments + "1, 2", "",
       Segments(false)},
      {is + "ROUTINES", "", Routines},
      // Every node's view.
      {is + "PROCESSLIST", "",
       NodeTable({"ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO", "RPC_INFO", "PLAN_ID",
                  "TRANSACTION_STATE", "ROW_LOCKS_HELD", "PARTITION_LOCKS_HELD", "EPOCH", "LWPID", "RESOURCE_POOL"},
                 "PROCESSLIST")},
      {"", R"(SELECT \* FROM information_schema\.TABLES WHERE TABLE_SCHEMA NOT IN \()" + lit + "," + lit + "," + lit +
               "," + lit + R"(\))",
       UserTables},
      {is + "USER_PRIVILEGES", "",
       [](SqlContext&) -> Result<SqlResult> {
         return SqlResult{{"GRANTEE", "TABLE_CATALOG", "PRIVILEGE_TYPE", "IS_GRANTABLE"},
                          {{"'root'@'%'", "def", "ALL PRIVILEGES", "YES"}}};
       }},
      {is + "STATISTICS", "",
       [](SqlContext& c) -> Result<SqlResult> {
         SqlResult r{{"TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME", "COLUMN_NAME"}, {}};
         // Each table has one index row, on the same id column that SHOW CREATE TABLE shows. On a
         // leaf the tables repeat for each partition held.
         for (const auto& [name, db] : DatabasesHere(c)) {
           for (const Table& t : db->tables) r.rows.push_back({name, t.name, "PRIMARY", "id"});
         }
         return r;
       }},
      {"SHOW REPLICATION STATUS", "",
       NodeTable({"Role", "Database", "Master_URI", "Slave_URI", "Connected", "Replication_State"},
                 "REPLICATION_STATUS")},
      {"SHOW STATUS EXTENDED", "",
       [](SqlContext& c) -> Result<SqlResult> {
         Rows rows = {{{"Variable_name", "Uptime"}, {"Value", "3600"}},
                      {{"Variable_name", "Malloc_active_memory"}, {"Value", "1073741824"}}};
         // The node's own rows are added after the two fixed ones and do not replace them, so a
         // node row named Uptime would appear as a second Uptime.
         for (const auto& row : NodeRows(c, "STATUS")) rows.push_back(row);
         return TableOf({"Variable_name", "Value"}, rows);
       }},
      {"SHOW PLANCACHE", "",
       NodeTable({"Database", "QueryText", "PlanID", "Commits", "Rollbacks"}, "PLANCACHE")},
      // The aggregators' view.
      {is + "INDEX_STATISTICS", "", AggregatorTable({"DATABASE_NAME", "TABLE_NAME", "INDEX_NAME"}, "INDEX_STATISTICS")},
      {is + "TABLE_STATISTICS", "", AggregatorTable({"DATABASE_NAME", "TABLE_NAME", "ROWS"}, "TABLE_STATISTICS")},
      {is + "MV_QUERIES", "", AggregatorTable({"ACTIVITY_NAME", "QUERY_TEXT", "PLAN_WARNINGS"}, "MV_QUERIES")},
      {"SHOW RESOURCE POOLS", "",
       [](SqlContext& c) -> Result<SqlResult> {
         // False lets any aggregator answer, while a leaf gets the error.
         if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
         return SqlResult{{"Pool_Name", "Memory_Percentage", "Query_Timeout"}, {{"default_pool", "100", "NULL"}}};
       }},
      {"SHOW WORKLOAD MANAGEMENT STATUS", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
         return SqlResult{{"Stat", "Value"}, {{"Queued Queries (from global queue)", "0"}}};
       }},
      // Per database.
      {"", "EXPLAIN RESTORE REDUNDANCY ON " + ident,
       OnDatabase(true, {"Action", "Ordinal", "Target_Host", "Target_Port", "Phase"}, nullptr)},
      {"", "SHOW DATABASE STATUS FROM " + ident,
       OnDatabase(false, {"Variable_name", "Value"},
                  [](const std::string& name, const Database& db, SqlResult& r) {
                    // The name is echoed as the statement gave it, so a leaf asked about "shop_3"
                    // answers "shop_3", with the state of the whole database.
                    r.rows = {{"Database", name}, {"State", db.state}};
                  })},
      {"", "SHOW PARTITIONS ON " + ident, ShowPartitionsOn},
      {"", "SHOW REBALANCE STATUS ON " + ident,
       OnDatabase(true, {"Action", "Ordinal", "Target_Host", "Target_Port", "Phase", "Status"}, nullptr)},
      {"", "SHOW TABLE STATUS FROM " + ident,
       OnDatabase(false, {"Name", "Engine", "Rows", "BuffMgr Memory Use"},
                  [](const std::string&, const Database& db, SqlResult& r) {
                    for (const Table& t : db.tables) {
                      // The engine follows the same columnstore flag that decides whether a table
                      // appears in the segment statements.
                      r.rows.push_back(
                          {t.name, t.columnstore ? "Columnstore" : "InMemory", std::to_string(t.rows), "0"});
                    }
                  })},
      // The listings.
      {"select DATABASE_NAME as name from information_schema.distributed_databases", "", DistributedNames},
      {"select schema_name as name from schemata order by name", "", Schemata},
      {"", "select TABLE_NAME as name from information_schema\\.tables where TABLE_SCHEMA = " + lit, ListTables},
      {"", "select ROUTINE_NAME, ROUTINE_DEFINITION from information_schema\\.routines where ROUTINE_SCHEMA = " + lit,
       ListRoutines},
      {"",
       "select PIPELINE_NAME as name, STATE as state from information_schema\\.PIPELINES where DATABASE_NAME = " + lit,
       ListPipelines},
      // The schema dump.
      {"", "SHOW CREATE TABLE " + ident + "\\." + ident,
       [](SqlContext& c) {
         return ShowCreate(c, "Table", [&](const Database& db, const std::string& name) -> std::optional<SqlResult> {
           for (const Table& t : db.tables) {
             // Names are compared exactly, after the quotes have been taken off; the backticks are
             // put back when the CREATE text is built.
             if (t.name != name) continue;
             std::string create = "CREATE TABLE " + std::string("`") + name + "` (`id` bigint(20) NOT NULL)";
             return SqlResult{{"Table", "Create Table"}, {{name, create}}};
           }
           // ShowCreate turns this into an error such as "Error 1146: Table 'shop.orders' doesn't
           // exist".
           return std::nullopt;
         });
       }},
      {"", "SHOW PROCEDURES FROM " + ident, ShowProcedures},
      {"", "SHOW CREATE PROCEDURE " + ident + "\\." + ident,
       [](SqlContext& c) {
         // Both headers change with the version although the statement itself does not: a 6.7.10
         // node answers SHOW CREATE PROCEDURE with "Function" and "Create Function". The error for
         // a missing one says "Procedure" on either version.
         const bool old = OldRoutineNames(c);
         return ShowCreate(c, "Procedure", [&](const Database& db, const std::string& name) -> std::optional<SqlResult> {
           auto it = db.procedures.find(name);
           if (it == db.procedures.end()) return std::nullopt;
           return SqlResult{{old ? "Function" : "Procedure", old ? "Create Function" : "Create Procedure"},
                            {{name, it->second}}};
         });
       }},
      {"", "SHOW CREATE PIPELINE" + ident + "\\." + ident,
       [](SqlContext& c) {
         return ShowCreate(c, "Pipeline", [&](const Database& db, const std::string& name) -> std::optional<SqlResult> {
           auto it = db.pipelines.find(name);
           if (it == db.pipelines.end()) return std::nullopt;
           return SqlResult{{"Pipeline", "Create Pipeline"}, {{name, it->second}}};
         });
       }},
      // The backtraces.
      {"_BT", "", Backtraces},
  };
}

}  // namespace rigkit::testing::sim
