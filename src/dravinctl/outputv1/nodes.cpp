/*
 * Turns the node list into sorted text or JSON and reads it back. Format sorts the list in place
 * first, then picks one of four outputs from the format and the Quiet flag. UnmarshalJSON goes the
 * other way, filling one Node at a time through FromJSON and replacing the list once each entry
 * has been read. ToJSON and FromJSON use the same keys, so a key changed in one must change in the
 * other.
 */
#include "dravinctl/outputv1/nodes.h"

#include <algorithm>
#include <tuple>

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "io/output/table.h"
#include "util/text.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;

// Compares role position first, then port, then ID, so a master on port 3307 comes before a leaf
// on port 3306. Nodes equal in all three keep their earlier order because the sort is stable.
void SortNodes(std::vector<Node>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return std::forward_as_tuple(a.Role.ListPosition(), a.Port, a.DravinID) <
           std::forward_as_tuple(b.Role.ListPosition(), b.Port, b.DravinID);
  });
}

void ToJSON(nlohmann::ordered_json& j, const Node& n) {
  j = nlohmann::ordered_json::object();
  j["dravinId"] = n.DravinID;
  j["role"] = n.Role.String();
  j["port"] = n.Port;
  j["processState"] = n.ProcessState.String();
  j["isConnectable"] = n.IsConnectable;
  j["version"] = n.Version;
  j["recoveryState"] = n.RecoveryState.String();
  if (n.AvailabilityGroup != 0) j["availabilityGroup"] = n.AvailabilityGroup;
  j["bindAddress"] = n.BindAddress;
  j["nodeID"] = n.NodeID;
}

Status FromJSON(const nlohmann::json& j, Node& n) {
  using namespace jsonread;
  if (Status st = ExpectObject(j, "Node"); !st) return st;
  // The braced list runs all the reads, left to right, before the loop looks at the first status.
  // The earliest failure is returned, but fields after it may already be written, so n is not to
  // be used after an error.
  for (Status st : {String(j, "dravinId", n.DravinID), Enum(j, "role", n.Role), Int(j, "port", n.Port),
                    Enum(j, "processState", n.ProcessState), Bool(j, "isConnectable", n.IsConnectable),
                    String(j, "version", n.Version), Enum(j, "recoveryState", n.RecoveryState),
                    Int(j, "availabilityGroup", n.AvailabilityGroup), String(j, "bindAddress", n.BindAddress),
                    String(j, "nodeID", n.NodeID)}) {
    if (!st) return st;
  }
  return Ok();
}

Result<std::string> ListNodes::Format(output::Format format) const {
  // Runs before the format is checked, so even a refused format leaves Nodes reordered.
  SortNodes(Nodes);
  if (format == output::Format::JSON) {
    nlohmann::ordered_json j;
    if (Quiet) {
      // An empty quiet list prints null, while the full record below prints an empty array under
      // "nodes".
      if (Nodes.empty()) return output::MarshalJSON(nlohmann::ordered_json(nullptr));
      j = nlohmann::ordered_json::array();
      for (const auto& n : Nodes) j.push_back(n.DravinID);
      return output::MarshalJSON(j);
    }
    j["nodes"] = nlohmann::ordered_json::array();
    for (const auto& n : Nodes) {
      nlohmann::ordered_json e;
      ToJSON(e, n);
      j["nodes"].push_back(std::move(e));
    }
    return output::MarshalJSON(j);
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  if (Quiet) {
    std::string out;
    for (const auto& n : Nodes) out += n.DravinID + "\n";
    return out;
  }
  if (Nodes.empty()) return std::string("No nodes found\n");
  std::vector<std::string> ids;
  for (const auto& n : Nodes) ids.push_back(n.DravinID);
  // Built from the complete ID list, so every ID has to be collected before the first row is made.
  auto display = util::DravinIDPrefix(ids);
  output::TableFormatter t;
  t.SetHeader({"Dravin ID", "Role", "Port", "Process State", "Connectable?", "Version", "Recovery State",
               "Availability Group", "Bind Address"});
  for (const auto& n : Nodes) {
    t.Append({display(n.DravinID), n.Role.String(), std::to_string(n.Port), n.ProcessState.String(),
              n.IsConnectable ? "True" : "False", n.Version, n.RecoveryState.String(),
              n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup), n.BindAddress});
  }
  return t.Format(output::Format::Human);
}

Status ListNodes::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "ListNodes"); !st) return st;
  const auto* arr = jsonread::Member(*j, "nodes");
  // With no "nodes" member the call succeeds and the list keeps what it held before.
  if (arr == nullptr) return Ok();
  if (!arr->is_array()) return Fail(Errorf("json: cannot read {} value into field \"nodes\" of type list", arr->type_name()));
  // Entries gather in a local list, so a bad entry halfway leaves the record's own list as it was.
  std::vector<Node> nodes;
  for (const auto& e : *arr) {
    Node n;
    if (Status st = FromJSON(e, n); !st) return st;
    nodes.push_back(std::move(n));
  }
  Nodes = std::move(nodes);
  return Ok();
}

}  // namespace rigkit::dravinctl::outputv1
