// The stored query results of a report as the SQL readers decode them: a
// list of records, per-node records and per-database records. Whatever
// decodes must format into both file forms and survive a second round
// through its own JSON unchanged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "report/collectors/sql.h"

namespace {

using rigkit::report::collectors::ClusterTopologyResult;
using rigkit::report::collectors::QueryResult;
using rigkit::report::collectors::Salvaged;
namespace helpers = rigkit::report::collectors::helpers;

void Exercise(const QueryResult& r) {
  (void)helpers::FormatTSV(r);
  for (const auto& f : helpers::FormatQueryResult(rigkit::dravin::role::Role::Leaf, r, "s")) {
    rigkit::fuzz::Check(f.Body != nullptr, "a query result file without a body", f.Path);
  }
  nlohmann::ordered_json once = r;
  QueryResult back = nlohmann::json::parse(once.dump()).get<QueryResult>();
  nlohmann::ordered_json twice = back;
  rigkit::fuzz::Check(once == twice, "a query result changed through its JSON", once.dump());
}

template <class T>
bool Decode(const nlohmann::json& j, T& out) {
  try {
    out = j.get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = nlohmann::json::parse(rigkit::fuzz::AsText(data, size), nullptr, false);
  if (j.is_discarded()) return 0;
  if (std::vector<QueryResult> list; Decode(j, list)) {
    for (const auto& r : list) Exercise(r);
  }
  if (std::map<std::string, ClusterTopologyResult> topology; Decode(j, topology)) {
    for (const auto& [_, t] : topology) {
      Exercise(t.ShowLeaves);
      Exercise(t.ShowAggregators);
      Exercise(t.ShowLeafStatusExtended);
    }
  }
  if (std::map<std::string, std::map<std::string, QueryResult>> perDatabase; Decode(j, perDatabase)) {
    for (const auto& [_, dbs] : perDatabase) {
      for (const auto& [_, r] : dbs) Exercise(r);
    }
  }
  // What the readers keep of a partly malformed record: every entry they
  // keep decodes on its own, and a whole that decodes loses nothing.
  if (Salvaged<std::map<std::string, std::map<std::string, QueryResult>>> salvaged; Decode(j, salvaged)) {
    std::map<std::string, std::map<std::string, QueryResult>> whole;
    if (Decode(j, whole)) {
      rigkit::fuzz::Check(!salvaged.Err && salvaged.Data.size() == whole.size(), "a whole record lost entries");
    }
    for (const auto& [_, dbs] : salvaged.Data) {
      for (const auto& [_, r] : dbs) Exercise(r);
    }
  }
  if (Salvaged<std::map<std::string, ClusterTopologyResult>> salvaged; Decode(j, salvaged)) {
    for (const auto& [_, t] : salvaged.Data) Exercise(t.ShowLeaves);
  }
  return 0;
}
