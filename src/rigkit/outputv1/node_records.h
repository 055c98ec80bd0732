// Result records of the node and membership commands: node lists, a created
// or registered node, one node's description, aggregators and leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravin/process_state/process_state.h"
#include "dravin/recovery_state/recovery_state.h"
#include "dravin/role/role.h"
#include "dravinctl/outputv1/describe_node.h"
#include "dravinctl/outputv1/members.h"
#include "io/output/format.h"

namespace rigkit::cluster {
struct Node;
}

namespace rigkit::outputv1 {

// One node as the suite lists it, with its host's hostname.
struct Node {
  std::string DravinID;                                 // "dravinId"
  dravin::role::Role Role;                              // "role"
  std::string Host;                                     // "host"
  std::int64_t Port = 0;                                // "port"
  dravin::process_state::ProcessState ProcessState;     // "processState"
  bool IsConnectable = false;                           // "isConnectable"
  std::string Version;                                  // "version"
  dravin::recovery_state::RecoveryState RecoveryState;  // "recoveryState"
  std::int64_t AvailabilityGroup = 0;                   // "availabilityGroup", omitted when 0
  std::string BindAddress;                              // "bindAddress"
  std::string NodeID;                                   // "nodeID"

  static Node From(const cluster::Node& n);
  bool operator==(const Node&) const = default;
};

struct ListNodes final : io::output::Formatter {
  // Format sorts this list in place (role, hostname, port, Dravin ID), so
  // the record keeps the printed order; one record is not formatted from
  // two threads at once.
  mutable std::vector<Node> Nodes;  // "nodes"

  // JSON: the record; human: the node table or "No nodes found"; quiet: the
  // full Dravin IDs, one per line.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// The node that create-node made or register-node registered.
struct CreateNode final : io::output::Formatter {
  std::string DravinID;  // "dravinId"
  std::string Host;      // "host"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

struct RegisterNode final : io::output::Formatter {
  std::string DravinID;  // "dravinId"
  std::string Host;      // "host"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// dravinctl's description of a node with the hostname of its host. For the
// property Host alone, Node holds nothing but Only.
struct DescribeNode final : io::output::Formatter {
  dravinctl::outputv1::DescribeNode Node;  // its keys stand directly in the JSON
  std::string Host;                        // "host", omitted when empty

  // JSON: the node's keys then "host"; human: the hostname (property Host),
  // one property, or the key/value table; quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  std::string FormatQuiet() const { return Node.FormatQuiet(); }
};

// The members as dravinctl reports them, copied over unchanged.
struct ShowAggregators final : io::output::Formatter {
  std::vector<dravinctl::outputv1::Aggregator> Aggregators;  // "aggregators"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

struct ShowLeaves final : io::output::Formatter {
  std::vector<dravinctl::outputv1::Leaf> Leaves;  // "leaves"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::outputv1
