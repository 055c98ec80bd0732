// Reads about databases, their partitions and tables.
#include <fmt/core.h>

#include "rigkit/queries/reads.h"
#include "rigkit/queries/row_read.h"
#include "util/sql_quote.h"

namespace rigkit::queries {

namespace {

// Shared by the record list, the name list and the asynchronous replication check. The order of
// the columns does not matter, since databaseOf picks each cell by name.
constexpr const char* kDistributedDatabases = "SELECT * FROM information_schema.DISTRIBUTED_DATABASES";

// Fills the record by position: the cells must stand in the order in which DistributedDatabase
// declares its fields. All of them are strings, so two swapped cells would still compile. A column
// the server does not send becomes an empty string through Cell.
DistributedDatabase databaseOf(const Row& r) {
  return {Cell(r, "DATABASE_ID"), Cell(r, "DATABASE_NAME"), Cell(r, "NUM_PARTITIONS"),     Cell(r, "CLUSTER_ID"),
          Cell(r, "REMOTE_NAME"), Cell(r, "IS_SYNC"),       Cell(r, "IS_SYNC_DURABILITY"), Cell(r, "IS_PAUSED")};
}

}  // namespace

Result<std::vector<DistributedDatabase>> GetDistributedDatabasesFromInfoSchema(const Context& ctx,
                                                                               const NodeConnector& conn) {
  auto q = conn.Query(ctx, kDistributedDatabases);
  if (!q) return Fail(q.error());
  std::vector<DistributedDatabase> out;
  out.reserve(q->Rows.size());
  for (const Row& r : q->Rows) out.push_back(databaseOf(r));
  return out;
}

Result<std::vector<std::string>> GetDistributedDatabaseNamesFromInfoSchema(const Context& ctx,
                                                                           const NodeConnector& conn) {
  // Builds on the full records, so the names come in the server's row order; the statement asks
  // for no particular order.
  auto dbs = GetDistributedDatabasesFromInfoSchema(ctx, conn);
  if (!dbs) return Fail(dbs.error());
  std::vector<std::string> names;
  names.reserve(dbs->size());
  for (const DistributedDatabase& d : *dbs) names.push_back(d.DatabaseName);
  return names;
}

Result<bool> HasAsyncReplDatabases(const Context& ctx, const NodeConnector& conn) {
  auto dbs = GetDistributedDatabasesFromInfoSchema(ctx, conn);
  if (!dbs) return Fail(dbs.error());
  for (const DistributedDatabase& d : *dbs) {
    // Compares text, not a number: "1", "NULL" or an empty cell from a missing column does not
    // count as asynchronous. The first match settles the answer, and a cluster without rows gives
    // false.
    if (d.IsSync == "0") return true;
  }
  return false;
}

Result<bool> DoesDatabaseExist(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  // The name is a value here and so is quoted as a literal, while ShowTables and ExplainRebalance
  // quote it as an identifier.
  auto q = conn.Query(ctx, "select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME=" +
                               util::SqlLiteral(database));
  if (!q) return Fail(q.error());
  return !q->Rows.empty();
}

Result<Rows> ShowDatabasesExtended(const Context& ctx, const NodeConnector& conn) {
  auto q = conn.Query(ctx, "SHOW DATABASES EXTENDED");
  if (!q) return Fail(q.error());
  // Rows is a member of the result, not a local of its own, so without std::move the return would
  // copy every row.
  return std::move(q->Rows);
}

Result<std::vector<DistributedPartition>> ShowPartitions(const Context& ctx, const NodeConnector& conn,
                                                         const std::string& database) {
  auto q = conn.Query(ctx,
                      "SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID FROM "
                      "information_schema.distributed_partitions WHERE DATABASE_NAME=" +
                          util::SqlLiteral(database));
  if (!q) return Fail(q.error());
  std::vector<DistributedPartition> out;
  out.reserve(q->Rows.size());
  for (const Row& r : q->Rows) {
    DistributedPartition p;
    // Refers into the row, or to Cell's static empty string, and so stays valid for this pass of
    // the loop.
    const std::string& role = Cell(r, "ROLE");
    if (role == "Master") {
      p.Role = MasterPartitions;
    } else if (role == "Slave") {
      p.Role = SlavePartitions;
    } else {
      // A single unknown role discards the partitions already read, so callers never get a partial
      // list. A missing ROLE column ends here too, with '' in the message.
      return Fail(Errorf("Read invalid role for partition '{}'", role));
    }
    // Text that is no integer, such as "NULL", gives -1 and does not fail the read, unlike a bad
    // role.
    p.Ordinal = ReadIntOrNegativeOne(Cell(r, "ORDINAL"));
    p.DatabaseName = Cell(r, "DATABASE_NAME");
    p.Host = Cell(r, "HOST");
    p.Port = ReadIntOrNegativeOne(Cell(r, "PORT"));
    // Kept as text because it is matched against cluster node IDs, which are strings. "NULL"
    // becomes empty, so ConnectorsForAllPartitions finds no leaf for such a partition.
    p.NodeID = ReadIntOrEmptyString(Cell(r, "NODE_ID"));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Table>> ShowTables(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  auto q = conn.Query(ctx, "SHOW TABLES from " + util::SqlIdentifier(database) + " EXTENDED");
  if (!q) return Fail(q.error());
  // The heading of the name column contains the database's name, so it is built from the plain
  // name, without the quoting used in the statement: "sales" gives "Tables_in_sales". Cell looks
  // it up case-sensitively, and a heading that differs would leave the table names empty.
  const std::string nameColumn = "Tables_in_" + database;
  std::vector<Table> out;
  out.reserve(q->Rows.size());
  for (const Row& r : q->Rows) out.push_back({Cell(r, nameColumn), Cell(r, "Storage_type") == "COLUMNSTORE"});
  return out;
}

Result<int64_t> CountColumnstoreRows(const Context& ctx, const NodeConnector& conn, int64_t nodeID,
                                     const std::string& database) {
  auto q = conn.Query(ctx, fmt::format("SELECT sum(rows_count) as c FROM information_schema.COLUMNAR_SEGMENTS where "
                                       "(node_id={} and database_name={}) group by column_name",
                                       nodeID, util::SqlLiteral(database)));
  if (!q) return Fail(q.error());
  // With no segments for this node and database there is nothing to group, so no row comes back at
  // all.
  if (q->Rows.empty()) return int64_t{0};
  // One row per column, each the count of that column's segments: the
  // first says how many rows the database's columnstore tables hold here.
  const std::string& c = Cell(q->Rows.front(), "c");
  // A sum over no values is SQL NULL, which arrives as the text "NULL" and would otherwise fail to
  // parse.
  if (c == "NULL") return int64_t{0};
  // ParseInt64 instead of ReadIntOrNegativeOne, so that unreadable text becomes an error and not a
  // count of -1.
  auto n = ParseInt64(c);
  if (!n) return Fail(Errorf("cannot read the columnstore row count \"{}\" as an integer", c));
  return *n;
}

Result<Rows> ExplainRebalance(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  auto q = conn.Query(ctx, "EXPLAIN REBALANCE PARTITIONS on " + util::SqlIdentifier(database));
  if (!q) return Fail(q.error());
  return std::move(q->Rows);
}

Status ExplainRepairTable(const Context& ctx, const NodeConnector& conn, const std::string& database,
                          const std::string& table) {
  // Database and table are quoted separately, so that the dot between them stays a separator and
  // does not become part of one name.
  auto q = conn.Query(ctx, "EXPLAIN _REPAIR_TABLE " + util::SqlIdentifier(database) + "." + util::SqlIdentifier(table));
  if (!q) return Fail(q.error());
  // Each row is a pending repair option, so an empty answer is the good outcome and any row turns
  // into the error below.
  if (q->Rows.empty()) return Ok();
  return Fail(Errorf("Pending repair options for table `{}`.`{}`:\n{}", database, table, RowsText(q->Rows)));
}

}  // namespace rigkit::queries
