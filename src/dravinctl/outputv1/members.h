// The answers of show-aggregators and show-leaves: cluster members as the
// server reports them, every value a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

struct Aggregator {
  std::string Host;                                    // "host"
  std::string Port;                                    // "port"
  std::string State;                                   // "state"
  std::string OpenedConnections;                       // "openedConnections"
  std::optional<std::string> AverageRoundtripLatency;  // "averageRoundtripLatency"
  std::string MasterAggregator;                        // "masterAggregator"
  std::string NodeID;                                  // "nodeID"

  bool operator==(const Aggregator&) const = default;
};

struct ShowAggregators final : io::output::Formatter {
  std::vector<Aggregator> Aggregators;  // "aggregators"

  // JSON: the record; human: the aggregator table (an empty list fails with
  // ErrEmptyTable); quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

struct Leaf {
  std::string Host;                                    // "host"
  std::string Port;                                    // "port"
  std::string AvailabilityGroup;                       // "availabilityGroup"
  std::optional<std::string> PairHost;                 // "pairHost"
  std::optional<std::string> PairPort;                 // "pairPort"
  std::string State;                                   // "state"
  std::string OpenedConnections;                       // "openedConnections"
  std::optional<std::string> AverageRoundtripLatency;  // "averageRoundtripLatency"
  std::string NodeID;                                  // "nodeID"

  bool operator==(const Leaf&) const = default;
};

struct ShowLeaves final : io::output::Formatter {
  std::vector<Leaf> Leaves;  // "leaves"

  // JSON: the record; human: the leaf table or "No leaves found".
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

}  // namespace rigkit::dravinctl::outputv1
