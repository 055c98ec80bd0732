// The answer of `dravinctl list-nodes`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dravin/process_state/process_state.h"
#include "dravin/recovery_state/recovery_state.h"
#include "dravin/role/role.h"
#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

// One node of a host, as dravinctl reports it.
struct Node {
  std::string DravinID;                                 // "dravinId"
  dravin::role::Role Role;                              // "role"
  std::int64_t Port = 0;                                // "port"
  dravin::process_state::ProcessState ProcessState;     // "processState"
  bool IsConnectable = false;                           // "isConnectable"
  std::string Version;                                  // "version"
  dravin::recovery_state::RecoveryState RecoveryState;  // "recoveryState"
  std::int64_t AvailabilityGroup = 0;                   // "availabilityGroup", omitted when 0
  std::string BindAddress;                              // "bindAddress"
  std::string NodeID;                                   // "nodeID"

  bool operator==(const Node&) const = default;
};

void ToJSON(nlohmann::ordered_json& j, const Node& n);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Node& n);

struct ListNodes final : io::output::Formatter {
  // Format sorts this list in place (role, then port, then node ID), so the
  // record keeps the printed order; one record is not formatted from two
  // threads at once.
  mutable std::vector<Node> Nodes;  // "nodes"
  // Print node IDs only; never part of the JSON form.
  bool Quiet = false;

  // JSON: the record, or the list of IDs when Quiet; human: the node table,
  // or one ID per line when Quiet; quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

// Sorts nodes by role (master, aggregator, leaf, unknown), port, node ID.
void SortNodes(std::vector<Node>& nodes);

}  // namespace rigkit::dravinctl::outputv1
