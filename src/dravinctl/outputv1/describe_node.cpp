/*
 * Turns a node record into JSON, a table or the text of one property, and reads it back from JSON.
 * Format chooses the path: JSON goes through ToJSON and ignores Only, while the human form goes to
 * FormatQuiet when Only names a property and otherwise builds the table. UnmarshalJSON parses the
 * bytes and hands the value to FromJSON, which uses the same keys as ToJSON. A key that ToJSON
 * left out is no error for FromJSON, which then keeps the field's current value.
 */
#include "dravinctl/outputv1/describe_node.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::dravinctl::outputv1 {

using dravin::property::Property;
namespace output = io::output;

namespace {

std::string dashIfZero(std::int64_t v) { return v == 0 ? "--" : std::to_string(v); }
std::string dashIfEmpty(const std::string& s) { return s.empty() ? "--" : s; }
// Keeps three states apart: an absent value shows as dashes, whereas false is printed as a known
// answer.
std::string boolOrDash(const std::optional<bool>& b) {
  if (!b) return "--";
  return *b ? "true" : "false";
}

nlohmann::ordered_json mapJSON(const StringMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

void ToJSON(nlohmann::ordered_json& j, const DescribeNode& d) {
  j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Zero counts as unset here, so a pid of 0 gives no key at all.
  auto num = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("dravinId", d.DravinID);
  if (d.Role != 0) j["role"] = d.Role.String();
  num("port", d.Port);
  text("bindAddress", d.BindAddress);
  if (d.ProcessState != 0) j["processState"] = d.ProcessState.String();
  text("version", d.Version);
  text("dravinConfig", d.DravinConfig);
  text("datadir", d.Datadir);
  text("plancachedir", d.Plancachedir);
  text("tracelogsdir", d.Tracelogsdir);
  text("auditlogsdir", d.Auditlogsdir);
  num("pid", d.Pid);
  num("dpid", d.DPid);
  text("dravind", d.Dravind);
  text("nodeID", d.NodeID);
  // The optional is tested, not the bool inside it, so a known false is still written.
  if (d.AutoRestartEnabled) j["autoRestartEnabled"] = *d.AutoRestartEnabled;
  if (d.IsConnectable) j["isConnectable"] = *d.IsConnectable;
  if (d.RecoveryState != 0) j["recoveryState"] = d.RecoveryState.String();
  num("availabilityGroup", d.AvailabilityGroup);
  // An empty map is dropped like an absent one, so reading the output into a new record gives an
  // absent Config in both cases.
  if (d.Config && !d.Config->empty()) j["config"] = mapJSON(*d.Config);
  if (d.Variables && !d.Variables->empty()) j["variables"] = mapJSON(*d.Variables);
}

Status FromJSON(const nlohmann::json& j, DescribeNode& d) {
  using namespace jsonread;
  if (Status st = ExpectObject(j, "DescribeNode"); !st) return st;
  // The whole list is evaluated, left to right, before the loop looks at a result. A port of the
  // wrong type therefore doesn't stop version from being stored, and d can be partly updated when
  // this fails. The error returned is the first in list order.
  for (Status st : {String(j, "dravinId", d.DravinID), Enum(j, "role", d.Role), Int(j, "port", d.Port),
                    String(j, "bindAddress", d.BindAddress), Enum(j, "processState", d.ProcessState),
                    String(j, "version", d.Version), String(j, "dravinConfig", d.DravinConfig),
                    String(j, "datadir", d.Datadir), String(j, "plancachedir", d.Plancachedir),
                    String(j, "tracelogsdir", d.Tracelogsdir), String(j, "auditlogsdir", d.Auditlogsdir),
                    Int(j, "pid", d.Pid), Int(j, "dpid", d.DPid), String(j, "dravind", d.Dravind),
                    String(j, "nodeID", d.NodeID), OptBool(j, "autoRestartEnabled", d.AutoRestartEnabled),
                    OptBool(j, "isConnectable", d.IsConnectable), Enum(j, "recoveryState", d.RecoveryState),
                    Int(j, "availabilityGroup", d.AvailabilityGroup), OptStringMap(j, "config", d.Config),
                    OptStringMap(j, "variables", d.Variables)}) {
    if (!st) return st;
  }
  return Ok();
}

// Decodes into the existing object, so fields without a key keep what they held. Start from a
// fresh record to avoid mixing two answers.
Status DescribeNode::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  return FromJSON(*j, *this);
}

std::string formatKeyValues(const StringMap& m, std::string_view key) {
  if (!key.empty()) {
    auto it = m.find(std::string(key));
    // An unknown key gives a bare newline, the same output as a key whose value is empty.
    return (it == m.end() ? std::string() : it->second) + "\n";
  }
  output::TableFormatter t;
  for (const auto& [k, v] : m) t.Append({k, v});
  auto out = t.Format(output::Format::Human);
  // An empty map prints nothing rather than the empty-table error.
  return out ? *out : std::string();
}

// Text properties end in a newline even when empty, and port, pid and dpid print 0 as it stands.
// Absent optional properties and an availability group of 0 give no bytes at all.
std::string DescribeNode::FormatQuiet() const {
  auto line = [](const std::string& s) { return s + "\n"; };
  auto optBool = [](const std::optional<bool>& b) -> std::string {
    if (!b) return "";
    return *b ? "true\n" : "false\n";
  };
  switch (Only.Name) {
    case Property::DravinID: return line(DravinID);
    case Property::Version: return line(Version);
    case Property::Dravind: return line(Dravind);
    case Property::DravinConfig: return line(DravinConfig);
    case Property::BindAddress: return line(BindAddress);
    case Property::Datadir: return line(Datadir);
    case Property::Tracelogsdir: return line(Tracelogsdir);
    case Property::Plancachedir: return line(Plancachedir);
    case Property::Auditlogsdir: return line(Auditlogsdir);
    case Property::NodeID: return line(NodeID);
    case Property::Role: return line(Role.String());
    case Property::ProcessState: return line(ProcessState.String());
    case Property::RecoveryState: return line(RecoveryState.String());
    case Property::Port: return line(std::to_string(Port));
    case Property::Pid: return line(std::to_string(Pid));
    case Property::DPid: return line(std::to_string(DPid));
    case Property::IsConnectable: return optBool(IsConnectable);
    case Property::AutoRestartEnabled: return optBool(AutoRestartEnabled);
    case Property::AvailabilityGroup: return AvailabilityGroup > 0 ? line(std::to_string(AvailabilityGroup)) : "";
    // NestedName picks one entry; when it is empty the whole map is printed.
    case Property::Config: return Config ? formatKeyValues(*Config, Only.NestedName) : "";
    case Property::Variables: return Variables ? formatKeyValues(*Variables, Only.NestedName) : "";
    default: return "";
  }
}

Result<std::string> DescribeNode::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    nlohmann::ordered_json j;
    ToJSON(j, *this);
    return output::MarshalJSON(j);
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  if (Only.Name != Property::Unspecified) return FormatQuiet();
  output::TableFormatter t;
  // Unlike the JSON form, the table keeps its rows when values are unset. Some of them show
  // dashes, but an unset port still shows as 0. The maps get a hint in place of their entries.
  t.Append({"dravinId", DravinID})
      .Append({"role", Role.String()})
      .Append({"port", std::to_string(Port)})
      .Append({"bindAddress", BindAddress})
      .Append({"processState", ProcessState.String()})
      .Append({"version", Version})
      .Append({"dravinConfig", DravinConfig})
      .Append({"datadir", Datadir})
      .Append({"plancachedir", Plancachedir})
      .Append({"tracelogsdir", Tracelogsdir})
      .Append({"auditlogsdir", Auditlogsdir})
      .Append({"dravind", Dravind})
      .Append({"nodeID", dashIfEmpty(NodeID)})
      .Append({"pid", dashIfZero(Pid)})
      .Append({"dpid", dashIfZero(DPid)})
      .Append({"autoRestartEnabled", boolOrDash(AutoRestartEnabled)})
      .Append({"isConnectable", boolOrDash(IsConnectable)})
      .Append({"recoveryState", RecoveryState == 0 ? "--" : RecoveryState.String()})
      .Append({"availabilityGroup", dashIfZero(AvailabilityGroup)})
      .Append({"config", "Omitted from table view. Use 'dravinctl describe-node ... --property config'"})
      .Append({"variables", Variables ? "Omitted from table view. Use 'dravinctl describe-node ... --property variables'"
                                      : "--"});
  return t.Format(output::Format::Human);
}

}  // namespace rigkit::dravinctl::outputv1
