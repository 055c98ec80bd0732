// Named reads: each sends one fixed statement through a node connector
// (one `dravinctl query` run on the node's host) and types the rows it
// gets back. Cluster-wide reads go to the master aggregator; GetNodeID goes
// to the node itself. An error of the connector comes back unchanged, and
// no read retries or changes anything.
#pragma once

#include <string>
#include <vector>

#include "host_connector/host_connector.h"
#include "rigkit/queries/records.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::queries {

using host_connector::NodeConnector;

inline const Error ErrVariableDoesNotExist = Error::Sentinel("Variable does not exist");
inline const Error ErrCouldNotGetNodeID = Error::Sentinel("Could not get node id");

// information_schema.DISTRIBUTED_DATABASES, one record per row.
[[nodiscard]] Result<std::vector<DistributedDatabase>> GetDistributedDatabasesFromInfoSchema(
    const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<std::vector<std::string>> GetDistributedDatabaseNamesFromInfoSchema(const Context& ctx,
                                                                                         const NodeConnector& conn);
// True when some database replicates asynchronously (IS_SYNC exactly "0").
[[nodiscard]] Result<bool> HasAsyncReplDatabases(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<bool> DoesDatabaseExist(const Context& ctx, const NodeConnector& conn,
                                             const std::string& database);

[[nodiscard]] Result<std::vector<ClusterStatus>> ShowClusterStatus(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<Rows> ShowDatabasesExtended(const Context& ctx, const NodeConnector& conn);

// The Value of the first row SHOW VARIABLES LIKE gives for the name (a LIKE
// pattern on the server); ErrVariableDoesNotExist when none matches.
[[nodiscard]] Result<std::string> GetVariableAsString(const Context& ctx, const NodeConnector& conn,
                                                      const std::string& name);
[[nodiscard]] Result<ConfigValue> GetVariable(const Context& ctx, const NodeConnector& conn, const std::string& name);

// The answering node's own node ID; ErrCouldNotGetNodeID unless exactly one
// numeric ID comes back.
[[nodiscard]] Result<std::string> GetNodeID(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<std::vector<MVNode>> GetNodes(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<std::vector<MVNode>> GetLeaves(const Context& ctx, const NodeConnector& conn);

// The partitions of a database; a ROLE other than "Master" or "Slave"
// fails the whole read.
[[nodiscard]] Result<std::vector<DistributedPartition>> ShowPartitions(const Context& ctx, const NodeConnector& conn,
                                                                      const std::string& database);
[[nodiscard]] Result<std::vector<Table>> ShowTables(const Context& ctx, const NodeConnector& conn,
                                                    const std::string& database);
// The row count of one column's segments of the database on the node.
[[nodiscard]] Result<int64_t> CountColumnstoreRows(const Context& ctx, const NodeConnector& conn, int64_t nodeID,
                                                   const std::string& database);
// The planned partition moves; none when the database is balanced.
[[nodiscard]] Result<Rows> ExplainRebalance(const Context& ctx, const NodeConnector& conn,
                                            const std::string& database);
// Ok when the table needs no repair; otherwise an error listing the options.
[[nodiscard]] Status ExplainRepairTable(const Context& ctx, const NodeConnector& conn, const std::string& database,
                                        const std::string& table);

[[nodiscard]] Result<std::string> GetClusterName(const Context& ctx, const NodeConnector& conn);
[[nodiscard]] Result<std::string> GetClusterID(const Context& ctx, const NodeConnector& conn);

// Whether a database holds user data: not information_schema, dravin,
// sharding, cluster, nor a name beginning "sharding_" or "cluster_" with
// something after the underscore.
bool IsUserDatabase(const std::string& name);

// The one value of a statement that must answer one row of one column.
[[nodiscard]] Result<std::string> getSingleValue(const Context& ctx, const NodeConnector& conn,
                                                 const std::string& sql);

}  // namespace rigkit::queries
