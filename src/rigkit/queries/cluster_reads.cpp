// Reads about the cluster, its nodes and the server's variables.
#include <cctype>

#include "rigkit/queries/reads.h"
#include "rigkit/queries/row_read.h"
#include "util/sql_quote.h"

namespace rigkit::queries {

namespace {

// Matches without regard to case, so "leaf" and "LEAF" both give Leaf. The argument is a copy
// because it is upper-cased in place. Any other text, including an empty one, gives Unknown
// instead of an error.
dravin::role::Role typeOf(std::string type) {
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "MA") return dravin::role::Role::Master;
  if (type == "CA") return dravin::role::Role::Aggregator;
  if (type == "LEAF") return dravin::role::Role::Leaf;
  return dravin::role::Role::Unknown;
}

// Picks columns by name, so their order in the row does not matter. The numeric fields use -1 as
// their fallback, so code that sums or compares them must set negative values aside first; ID
// stays text and falls back to an empty string.
MVNode nodeOf(const Row& r) {
  MVNode n;
  n.ID = ReadIntOrEmptyString(Cell(r, "ID"));
  n.IPAddr = Cell(r, "IP_ADDR");
  n.Port = ReadIntOrNegativeOne(Cell(r, "PORT"));
  n.Type = typeOf(Cell(r, "TYPE"));
  n.State = Cell(r, "STATE");
  n.AvailabilityGroup = ReadIntOrNegativeOne(Cell(r, "AVAILABILITY_GROUP"));
  n.NumCPUs = ReadIntOrNegativeOne(Cell(r, "NUM_CPUS"));
  n.MaxMemoryMB = ReadIntOrNegativeOne(Cell(r, "MAX_MEMORY_MB"));
  n.MemoryUsedMB = ReadIntOrNegativeOne(Cell(r, "MEMORY_USED_MB"));
  n.MaxTableMemoryMB = ReadIntOrNegativeOne(Cell(r, "MAX_TABLE_MEMORY_MB"));
  n.TableMemoryUsedMB = ReadIntOrNegativeOne(Cell(r, "TABLE_MEMORY_USED_MB"));
  n.TotalDataDiskMB = ReadIntOrNegativeOne(Cell(r, "TOTAL_DATA_DISK_MB"));
  n.AvailableDataDiskMB = ReadIntOrNegativeOne(Cell(r, "AVAILABLE_DATA_DISK_MB"));
  n.Uptime = ReadIntOrNegativeOne(Cell(r, "UPTIME"));
  return n;
}

}  // namespace

Result<std::vector<ClusterStatus>> ShowClusterStatus(const Context& ctx, const NodeConnector& conn) {
  auto q = conn.Query(ctx, "SHOW CLUSTER STATUS");
  if (!q) return Fail(q.error());
  std::vector<ClusterStatus> out;
  out.reserve(q->Rows.size());
  for (const Row& r : q->Rows) {
    // The values are matched to ClusterStatus by position. All of them come from Cell, so two
    // swapped entries would still compile and silently exchange their columns.
    out.push_back({Cell(r, "NodeID"), Cell(r, "Host"), Cell(r, "Port"), Cell(r, "Database"), Cell(r, "Role"),
                   Cell(r, "MetadataRole"), Cell(r, "State"), Cell(r, "Position"), Cell(r, "Details")});
  }
  return out;
}

Result<std::string> GetVariableAsString(const Context& ctx, const NodeConnector& conn, const std::string& name) {
  auto q = conn.Query(ctx, "SHOW VARIABLES LIKE " + util::SqlLiteral(name));
  if (!q) return Fail(q.error());
  // No matching row has its own error, which lets a caller tell an unknown variable from a failed
  // query. A variable whose value is empty still succeeds, with an empty string.
  if (q->Rows.empty()) return Fail(ErrVariableDoesNotExist);
  return Cell(q->Rows.front(), "Value");
}

// Passes the text on without parsing it here; the return converts the string result, or its error,
// to the declared type.
Result<ConfigValue> GetVariable(const Context& ctx, const NodeConnector& conn, const std::string& name) {
  return GetVariableAsString(ctx, conn, name);
}

Result<std::string> GetNodeID(const Context& ctx, const NodeConnector& conn) {
  auto q = conn.Query(ctx, "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES");
  if (!q) return Fail(q.error());
  // The view must yield exactly one row: none or several leave the ID undecided, and picking the
  // first could name the wrong node.
  if (q->Rows.size() != 1) return Fail(ErrCouldNotGetNodeID);
  std::string id = ReadIntOrEmptyString(Cell(q->Rows.front(), "NODE_ID"));
  // An ID that does not read as an integer arrives here as an empty string, so a successful result
  // is never empty.
  if (id.empty()) return Fail(ErrCouldNotGetNodeID);
  return id;
}

Result<std::vector<MVNode>> GetNodes(const Context& ctx, const NodeConnector& conn) {
  auto q = conn.Query(ctx, "SELECT * FROM INFORMATION_SCHEMA.MV_NODES");
  if (!q) return Fail(q.error());
  std::vector<MVNode> out;
  out.reserve(q->Rows.size());
  for (const Row& r : q->Rows) out.push_back(nodeOf(r));
  return out;
}

// Filters after the read, on the role that typeOf worked out, so a node of Unknown type is left
// out. The leaves keep the order of the reply.
Result<std::vector<MVNode>> GetLeaves(const Context& ctx, const NodeConnector& conn) {
  auto nodes = GetNodes(ctx, conn);
  if (!nodes) return Fail(nodes.error());
  std::vector<MVNode> leaves;
  // Elements are moved out because the full list is discarded on return.
  for (MVNode& n : *nodes) {
    if (n.Type == dravin::role::Role::Leaf) leaves.push_back(std::move(n));
  }
  return leaves;
}

// Insists on one row with one column, so a changed or unexpected reply becomes an error that gives
// the count found, not a wrong value.
Result<std::string> getSingleValue(const Context& ctx, const NodeConnector& conn, const std::string& sql) {
  auto q = conn.Query(ctx, sql);
  if (!q) return Fail(q.error());
  if (q->Rows.size() != 1) return Fail(Errorf("expected 1 row in the query result, got {}", q->Rows.size()));
  const Row& row = q->Rows.front();
  if (row.size() != 1) {
    return Fail(Errorf("expected 1 value in the only row of the query result, got {}", row.size()));
  }
  // Takes the only column whatever its name, so callers need not know what the server calls it.
  return row.begin()->second;
}

Result<std::string> GetClusterName(const Context& ctx, const NodeConnector& conn) {
  auto v = getSingleValue(ctx, conn, "select @@cluster_name as cluster_name");
  // The wrapped text tells which read failed, since getSingleValue's own errors do not mention the
  // query.
  if (!v) return Fail(Wrap(v.error(), "unable to get the cluster name"));
  return v;
}

Result<std::string> GetClusterID(const Context& ctx, const NodeConnector& conn) {
  auto v = getSingleValue(ctx, conn, "show cluster id");
  if (!v) return Fail(Wrap(v.error(), "unable to get the cluster id"));
  return v;
}

// Names are compared exactly, case included. "cluster" and "cluster_0" give false, while
// "clusters", "Cluster" and a bare "cluster_" give true.
bool IsUserDatabase(const std::string& name) {
  if (name == "information_schema" || name == "dravin" || name == "sharding" || name == "cluster") return false;
  // "sharding_" or "cluster_" followed by at least one character, none of
  // them a line end.
  for (std::string_view prefix : {"sharding_", "cluster_"}) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // A name with a line end after the prefix does not return here; it goes on to the next prefix
    // and ends as a user database.
    if (name.find_first_of("\n\r", prefix.size()) == std::string::npos) return false;
  }
  return true;
}

}  // namespace rigkit::queries
