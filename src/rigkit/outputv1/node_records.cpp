/*
 * Turns node and cluster records into JSON, tables or bare text. ListNodes works on copies made by
 * Node::From and sorts them before it prints; CreateNode and RegisterNode share one small
 * renderer. DescribeNode, ShowAggregators and ShowLeaves wrap dravinctl's own records and hand
 * their JSON to dravinctl's code, so that part of the keys is defined there, while the human
 * tables are laid out here.
 */
#include "rigkit/outputv1/node_records.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "io/output/json.h"
#include "io/output/table.h"
#include "rigkit/cluster/node.h"
#include "util/text.h"

namespace rigkit::outputv1 {

using dravin::property::Property;
using dravin::role::Role;
using io::output::ErrUnsupportedFormat;
using nlohmann::ordered_json;
namespace out = io::output;

namespace {

// Orders by the role's list position, then host, port and ID. forward_as_tuple can also bind the
// result of ListPosition() when that is a temporary, which lives until the comparison is done;
// std::tie takes only lvalues.
void sortNodes(std::vector<Node>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return std::forward_as_tuple(a.Role.ListPosition(), a.Host, a.Port, a.DravinID) <
           std::forward_as_tuple(b.Role.ListPosition(), b.Host, b.Port, b.DravinID);
  });
}

ordered_json nodeJSON(const Node& n) {
  ordered_json j = ordered_json::object();
  j["dravinId"] = n.DravinID;
  j["role"] = n.Role.String();
  j["host"] = n.Host;
  j["port"] = n.Port;
  j["processState"] = n.ProcessState.String();
  j["isConnectable"] = n.IsConnectable;
  j["version"] = n.Version;
  j["recoveryState"] = n.RecoveryState.String();
  // Group 0 means none, so the key is left out; the table in ListNodes shows a blank cell for it.
  if (n.AvailabilityGroup != 0) j["availabilityGroup"] = n.AvailabilityGroup;
  j["bindAddress"] = n.BindAddress;
  j["nodeID"] = n.NodeID;
  return j;
}

// The common output of CreateNode and RegisterNode: the ID and host as a JSON object or a one-row
// table. Any other format, Quiet included, is refused.
Result<std::string> oneNodeTable(out::Format format, const std::string& id, const std::string& host) {
  if (format == out::Format::JSON) return out::MarshalJSON(ordered_json{{"dravinId", id}, {"host", host}});
  if (format != out::Format::Human) return Fail(ErrUnsupportedFormat);
  out::TableFormatter t;
  t.SetHeader({"Dravin ID", "Host"}).Append({id, host});
  return t.Format(format);
}

// Shows 0 as "--" because the fields passed here use 0 for no value: a Pid of 0 gives "--", 4711
// gives "4711".
std::string dashIfZero(std::int64_t v) { return v == 0 ? "--" : std::to_string(v); }
std::string dashIfEmpty(const std::string& s) { return s.empty() ? "--" : s; }
// Keeps three states apart: unknown gives "--", which is not the same as "false".
std::string boolOrDash(const std::optional<bool>& b) {
  if (!b) return "--";
  return *b ? "true" : "false";
}

}  // namespace

// A node may have no host object; its Host is then the empty string, so the null pointer is never
// followed.
Node Node::From(const cluster::Node& n) {
  return Node{.DravinID = n.DravinID,
              .Role = n.Role,
              .Host = n.Host ? n.Host->Hostname() : "",
              .Port = n.Port,
              .ProcessState = n.ProcessState,
              .IsConnectable = n.IsConnectable,
              .Version = n.Version,
              .RecoveryState = n.RecoveryState,
              .AvailabilityGroup = n.AvailabilityGroup,
              .BindAddress = n.BindAddress,
              .NodeID = n.NodeID};
}

Result<std::string> ListNodes::Format(out::Format format) const {
  // Sorting comes before the choice of format, so JSON, quiet and human output agree on the order.
  // Nodes itself is reordered, and callers see that afterwards.
  sortNodes(Nodes);
  switch (format) {
    case out::Format::JSON: {
      ordered_json list = ordered_json::array();
      for (const auto& n : Nodes) list.push_back(nodeJSON(n));
      return out::MarshalJSON(ordered_json{{"nodes", std::move(list)}});
    }
    case out::Format::Quiet: {
      std::string text;
      // Prints the full IDs, unlike the table below, which shows the form made by `display`.
      for (const auto& n : Nodes) text += n.DravinID + "\n";
      return text;
    }
    case out::Format::Human: break;
    default: return Fail(ErrUnsupportedFormat);
  }
  // Only human text gets this message; an empty list is an empty array in JSON and an empty string
  // in quiet form.
  if (Nodes.empty()) return std::string("No nodes found\n");
  std::vector<std::string> ids;
  for (const auto& n : Nodes) ids.push_back(n.DravinID);
  // Needs the IDs of all nodes before the first row is made; the function it returns is then
  // applied to each ID in turn.
  auto display = util::DravinIDPrefix(ids);
  out::TableFormatter t;
  t.SetHeader({"Dravin ID", "Role", "Host", "Port", "Process State", "Connectable?", "Version", "Recovery State",
               "Availability Group", "Bind Address"});
  for (const auto& n : Nodes) {
    t.Append({display(n.DravinID), n.Role.String(), n.Host, std::to_string(n.Port), n.ProcessState.String(),
              n.IsConnectable ? "True" : "False", n.Version, n.RecoveryState.String(),
              n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup), n.BindAddress});
  }
  return t.Format(out::Format::Human);
}

Result<std::string> CreateNode::Format(out::Format format) const { return oneNodeTable(format, DravinID, Host); }

Result<std::string> RegisterNode::Format(out::Format format) const { return oneNodeTable(format, DravinID, Host); }

Result<std::string> DescribeNode::Format(out::Format format) const {
  if (format == out::Format::JSON) {
    ordered_json j;
    // dravinctl's code writes the node's keys first, and the host, which is a field of this
    // record, is added after them when it is known.
    dravinctl::outputv1::ToJSON(j, Node);
    if (!Host.empty()) j["host"] = Host;
    return out::MarshalJSON(j);
  }
  if (format != out::Format::Human) return Fail(ErrUnsupportedFormat);
  // A request for a single property prints that value alone. Host is tested first because it is
  // answered from this record; the other properties are left to the node's own FormatQuiet.
  if (Node.Only.Name == Property::Host) return Host + "\n";
  if (Node.Only.Name != Property::Unspecified) return Node.FormatQuiet();
  const auto& d = Node;
  out::TableFormatter t;
  // With no property chosen, the table has one row per field, and some fields show "--" for a
  // missing value. The config row always holds a hint on how to print it, while the variables row
  // does so only when there are variables.
  t.Append({"dravinId", d.DravinID})
      .Append({"host", Host})
      .Append({"role", d.Role.String()})
      .Append({"port", std::to_string(d.Port)})
      .Append({"bindAddress", d.BindAddress})
      .Append({"processState", d.ProcessState.String()})
      .Append({"version", d.Version})
      .Append({"dravinConfig", d.DravinConfig})
      .Append({"datadir", d.Datadir})
      .Append({"plancachedir", d.Plancachedir})
      .Append({"tracelogsdir", d.Tracelogsdir})
      .Append({"auditlogsdir", d.Auditlogsdir})
      .Append({"dravind", d.Dravind})
      .Append({"nodeID", dashIfEmpty(d.NodeID)})
      .Append({"pid", dashIfZero(d.Pid)})
      .Append({"dpid", dashIfZero(d.DPid)})
      .Append({"autoRestartEnabled", boolOrDash(d.AutoRestartEnabled)})
      .Append({"isConnectable", boolOrDash(d.IsConnectable)})
      .Append({"recoveryState", d.RecoveryState == 0 ? "--" : d.RecoveryState.String()})
      .Append({"availabilityGroup", dashIfZero(d.AvailabilityGroup)})
      .Append({"config", "Omitted from table view. Use 'dravin-admin describe-node ... --property config'"})
      .Append({"variables", d.Variables
                                ? "Omitted from table view. Use 'dravin-admin describe-node ... --property variables'"
                                : "--"});
  return t.Format(out::Format::Human);
}

namespace {

// Shows a missing value as "null", not as the "--" of the describe table, so an empty string that
// is present stays distinct from it.
std::string nullCell(const std::optional<std::string>& s) { return s ? *s : "null"; }

}  // namespace

Result<std::string> ShowAggregators::Format(out::Format format) const {
  if (format == out::Format::JSON) {
    // The keys are dravinctl's own; its record writes them.
    dravinctl::outputv1::ShowAggregators same;
    // The list is copied into dravinctl's record, as this method is const and must leave its own
    // list in place.
    same.Aggregators = Aggregators;
    return same.Format(format);
  }
  if (format != out::Format::Human) return Fail(ErrUnsupportedFormat);
  if (Aggregators.empty()) return std::string("No aggregators found\n");
  out::TableFormatter t;
  t.SetHeader({"Host", "Port", "State", "Opened Connections", "Average Roundtrip Latency (ms)", "Master Aggregator"});
  for (const auto& a : Aggregators) {
    t.Append({a.Host, a.Port, a.State, a.OpenedConnections, nullCell(a.AverageRoundtripLatency), a.MasterAggregator});
  }
  return t.Format(out::Format::Human);
}

Result<std::string> ShowLeaves::Format(out::Format format) const {
  if (format == out::Format::JSON) {
    // As for the aggregators, the JSON is left to dravinctl's record, so a change of keys there
    // shows up here too.
    dravinctl::outputv1::ShowLeaves same;
    same.Leaves = Leaves;
    return same.Format(format);
  }
  if (format != out::Format::Human) return Fail(ErrUnsupportedFormat);
  if (Leaves.empty()) return std::string("No leaves found\n");
  out::TableFormatter t;
  t.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State", "Opened Connections",
               "Average Roundtrip Latency (ms)"});
  for (const auto& l : Leaves) {
    // The pair's host and port are optional, so a leaf without a pair shows "null" in both cells;
    // the same goes for a missing latency.
    t.Append({l.Host, l.Port, l.AvailabilityGroup, nullCell(l.PairHost), nullCell(l.PairPort), l.State,
              l.OpenedConnections, nullCell(l.AverageRoundtripLatency)});
  }
  return t.Format(out::Format::Human);
}

}  // namespace rigkit::outputv1
