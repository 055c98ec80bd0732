// The numbered tables from which the operator picks a host or a node. They
// are shown only in human text format; in every other format they print
// nothing.
#pragma once

#include <vector>

#include "io/output/format.h"
#include "rigkit/cluster/node.h"
#include "rigkit/system/host.h"

namespace rigkit::iohelper {

// Registered hosts in registry order, rows numbered from 1; with Multiple a
// last row for all hosts.
struct HostSelection final : io::output::Formatter {
  system::HostList Hosts;
  bool Multiple = false;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// Nodes, rows numbered from 1; with AllOption a last row for all nodes.
//
// Format sorts Nodes in place (masters, aggregators, leaves, then unknown
// roles; each by host name, port and identifier) so that a row number the
// operator reads off the table indexes Nodes afterwards. Nodes is therefore
// mutable, and a selection must be formatted before it is indexed.
struct NodeSelection final : io::output::Formatter {
  mutable std::vector<cluster::Node> Nodes;
  bool AllOption = false;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::iohelper
