// Fixture reports of hosts with nodes: the stored SHOW VARIABLES or SHOW
// STATUS EXTENDED answers of each node, `free -m` and the node labels.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/report_fixtures.h"

namespace rigkit::report::checkers::testhelp {

using Vars = std::map<std::string, std::string>;

// One node's variables, or its query error.
struct NodeVars {
  std::string id;
  Vars vars;
  std::string err;
};

// The stored answers of showVariables or showStatusExtended.
inline nlohmann::ordered_json VariablesData(const std::vector<NodeVars>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& n : nodes) {
    nlohmann::ordered_json r;
    r["DravinID"] = n.id;
    if (!n.err.empty()) {
      r["Err"] = n.err;
    } else {
      r["columns"] = {"Variable_name", "Value"};
      r["rows"] = nlohmann::ordered_json::array();
      for (const auto& [k, v] : n.vars) r["rows"].push_back({{"Variable_name", k}, {"Value", v}});
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string FreeText(std::int64_t totalMB) {
  return fmt::format(
      "               total        used        free      shared  buff/cache   available\n"
      "Mem:    {:>11}        4012        6211         402        5666       11136\n"
      "Swap:           2047           0        2047\n",
      totalMB);
}

// A host with dravinctl, its nodes and `free -m`.
inline testing::ReportBuilder& NodeHost(testing::ReportBuilder& b, const std::string& host,
                                        const std::vector<testing::NodeSpec>& nodes, std::int64_t totalMB) {
  b.Data(host, "dravinctlInfo", testing::DravinctlInfoData("/usr/bin/dravinctl"));
  b.Nodes(host, nodes);
  b.Stdout(host, "free", FreeText(totalMB));
  return b;
}

inline std::string Label(const std::string& host, int port, const std::string& id) {
  return fmt::format("{}:{} ({})", host, port, id);
}

// Host h1 with one leaf per entry, at ports 3307 and up, and the entries
// stored as the collector `id`.
inline testing::ReportBuilder LeavesWith(const std::string& id, const std::vector<NodeVars>& vars,
                                         std::int64_t totalMB = 100000) {
  testing::ReportBuilder b;
  std::vector<testing::NodeSpec> specs;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    specs.push_back({vars[i].id, dravin::role::Role::Leaf, 3307 + static_cast<int>(i), 1});
  }
  NodeHost(b, "h1", specs, totalMB);
  b.Data("h1", id, VariablesData(vars));
  return b;
}

}  // namespace rigkit::report::checkers::testhelp
