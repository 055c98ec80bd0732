// The typed records that the named reads make of the text rows dravinctl
// prints for a statement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dravin/role/role.h"
#include "host_connector/host_connector.h"

namespace rigkit::queries {

using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

// A server configuration value, as text.
using ConfigValue = std::string;

// One row of information_schema.DISTRIBUTED_DATABASES.
struct DistributedDatabase {
  std::string DatabaseID;
  std::string DatabaseName;
  std::string NumPartitions;
  std::string ClusterID;
  std::string RemoteName;
  std::string IsSync;
  std::string IsSyncDurability;
  std::string IsPaused;

  bool operator==(const DistributedDatabase&) const = default;
};

// One row of SHOW CLUSTER STATUS: one replica of one partition.
struct ClusterStatus {
  std::string NodeID;
  std::string Host;
  std::string Port;
  std::string Database;
  std::string Role;
  std::string MetadataRole;
  std::string State;
  std::string Position;
  std::string Details;

  bool operator==(const ClusterStatus&) const = default;
};

// One row of INFORMATION_SCHEMA.MV_NODES; numbers that do not read are -1.
struct MVNode {
  std::string ID;
  std::string IPAddr;
  int64_t Port = 0;
  dravin::role::Role Type;
  std::string State;
  int64_t AvailabilityGroup = 0;
  int64_t NumCPUs = 0;
  int64_t MaxMemoryMB = 0;
  int64_t MemoryUsedMB = 0;
  int64_t MaxTableMemoryMB = 0;
  int64_t TableMemoryUsedMB = 0;
  int64_t TotalDataDiskMB = 0;
  int64_t AvailableDataDiskMB = 0;
  int64_t Uptime = 0;

  bool operator==(const MVNode&) const = default;
};

// Which partitions a caller wants; as a partition's role only Master and
// Slave occur.
enum PartitionFilter : int64_t {
  AllPartitions = 0,
  MasterPartitions = 1,
  SlavePartitions = 2,
};

// One row of information_schema.distributed_partitions.
struct DistributedPartition {
  int64_t Ordinal = 0;
  std::string DatabaseName;
  std::string Host;
  int64_t Port = 0;
  std::string NodeID;
  PartitionFilter Role = AllPartitions;

  bool operator==(const DistributedPartition&) const = default;
};

struct Table {
  std::string Name;
  bool IsColumnstore = false;

  bool operator==(const Table&) const = default;
};

// A partition ("<database>_<ordinal>") and the connector of the leaf that
// holds it.
struct PartitionConnector {
  std::string Partition;
  std::shared_ptr<const host_connector::NodeConnector> NodeConnector;
};

}  // namespace rigkit::queries
