/*
 * Prints the aggregator and leaf lists as JSON or a table and reads the JSON back. Each Format
 * puts an array of rows under one top-level key, and the matching UnmarshalJSON passes that key
 * and a row reader to readList. readList does the shared checks and replaces the stored list only
 * when every row has been read. Ports, connection counts and latencies are held as strings, so a
 * bare number in the JSON is a type error.
 */
#include "dravinctl/outputv1/members.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;
using nlohmann::ordered_json;

namespace {

// An absent value is written as null instead of being left out, and OptString reads null as
// absent.
ordered_json optJSON(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }
// Absence shows as the word null in the table, which sets it apart from empty text.
std::string optCell(const std::optional<std::string>& s) { return s ? *s : "null"; }

// The callback is called as one(element, row) and returns a Status; the first failing row ends the
// read.
template <class T, class F>
Status readList(std::string_view data, std::string_view key, std::vector<T>& out, F one) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, key); !st) return st;
  const auto* arr = jsonread::Member(*j, key);
  // A missing or null list leaves out as it was, whereas an empty array clears it.
  if (arr == nullptr) return Ok();
  if (!arr->is_array()) return Fail(Errorf("json: cannot read {} value into field \"{}\" of type list", arr->type_name(), key));
  std::vector<T> got;
  for (const auto& e : *arr) {
    // A fresh row each time, so a key missing from one element never picks up the previous
    // element's value. A null element passes the check and is kept as a row with no field read.
    T v;
    if (Status st = jsonread::ExpectObject(e, key); !st) return st;
    if (Status st = one(e, v); !st) return st;
    got.push_back(std::move(v));
  }
  out = std::move(got);
  return Ok();
}

}  // namespace

Result<std::string> ShowAggregators::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    ordered_json list = ordered_json::array();
    for (const auto& a : Aggregators) {
      // nodeID goes into the JSON only; the table has no column for it.
      list.push_back(ordered_json{{"host", a.Host},
                                  {"port", a.Port},
                                  {"state", a.State},
                                  {"openedConnections", a.OpenedConnections},
                                  {"averageRoundtripLatency", optJSON(a.AverageRoundtripLatency)},
                                  {"masterAggregator", a.MasterAggregator},
                                  {"nodeID", a.NodeID}});
    }
    return output::MarshalJSON(ordered_json{{"aggregators", std::move(list)}});
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  output::TableFormatter t;
  t.SetHeader({"Host", "Port", "State", "Opened Connections", "Average Roundtrip Latency ms", "Master Aggregator"});
  for (const auto& a : Aggregators) {
    // Cells must follow the header's order, since only position links the two.
    t.Append({a.Host, a.Port, a.State, a.OpenedConnections, optCell(a.AverageRoundtripLatency), a.MasterAggregator});
  }
  return t.Format(output::Format::Human);
}

Status ShowAggregators::UnmarshalJSON(std::string_view data) {
  return readList(data, "aggregators", Aggregators, [](const jsonread::json& e, Aggregator& a) -> Status {
    using namespace jsonread;
    // These reads all run before the first status is tested; a partly filled row is discarded when
    // readList returns the error.
    for (Status st : {String(e, "host", a.Host), String(e, "port", a.Port), String(e, "state", a.State),
                      String(e, "openedConnections", a.OpenedConnections),
                      OptString(e, "averageRoundtripLatency", a.AverageRoundtripLatency),
                      String(e, "masterAggregator", a.MasterAggregator), String(e, "nodeID", a.NodeID)}) {
      if (!st) return st;
    }
    return Ok();
  });
}

Result<std::string> ShowLeaves::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    ordered_json list = ordered_json::array();
    for (const auto& l : Leaves) {
      list.push_back(ordered_json{{"host", l.Host},
                                  {"port", l.Port},
                                  {"availabilityGroup", l.AvailabilityGroup},
                                  {"pairHost", optJSON(l.PairHost)},
                                  {"pairPort", optJSON(l.PairPort)},
                                  {"state", l.State},
                                  {"openedConnections", l.OpenedConnections},
                                  {"averageRoundtripLatency", optJSON(l.AverageRoundtripLatency)},
                                  {"nodeID", l.NodeID}});
    }
    return output::MarshalJSON(ordered_json{{"leaves", std::move(list)}});
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  // Answered before a table is started, so no header appears; the JSON form gives an empty array
  // instead.
  if (Leaves.empty()) return std::string("No leaves found\n");
  output::TableFormatter t;
  t.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State", "Opened Connections",
               "Average Roundtrip Latency ms"});
  for (const auto& l : Leaves) {
    // The pair's host and port are separate optionals, so one can print as null without the other.
    t.Append({l.Host, l.Port, l.AvailabilityGroup, optCell(l.PairHost), optCell(l.PairPort), l.State,
              l.OpenedConnections, optCell(l.AverageRoundtripLatency)});
  }
  return t.Format(output::Format::Human);
}

Status ShowLeaves::UnmarshalJSON(std::string_view data) {
  return readList(data, "leaves", Leaves, [](const jsonread::json& e, Leaf& l) -> Status {
    using namespace jsonread;
    // Only the pair fields and the latency can record absence; another missing key just leaves its
    // field at the initial value.
    for (Status st : {String(e, "host", l.Host), String(e, "port", l.Port),
                      String(e, "availabilityGroup", l.AvailabilityGroup), OptString(e, "pairHost", l.PairHost),
                      OptString(e, "pairPort", l.PairPort), String(e, "state", l.State),
                      String(e, "openedConnections", l.OpenedConnections),
                      OptString(e, "averageRoundtripLatency", l.AverageRoundtripLatency),
                      String(e, "nodeID", l.NodeID)}) {
      if (!st) return st;
    }
    return Ok();
  });
}

}  // namespace rigkit::dravinctl::outputv1
