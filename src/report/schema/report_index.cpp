/*
 * Converts the report index to and from JSON. Writing passes each host from the index overload of
 * to_json to the host overload; reading mirrors this with from_json, which fetches its keys
 * through member. Wrong shapes and bad timestamps surface as JSON exceptions, which
 * ParseReportIndex turns into an error result; direct callers of from_json must catch them.
 */
#include "report/schema/report_index.h"

#include <algorithm>

namespace rigkit::report::schema {
namespace {

// Throws the JSON library's own exception type, so a malformed time takes the same path as a value
// of the wrong type.
util::TimePoint parseTime(const nlohmann::json& v) {
  auto t = util::ParseTime(util::TimeLayout::DateTimeRFC3339, v.get<std::string>());
  if (!t) throw nlohmann::json::type_error::create(302, "timestamp: " + t.error().What(), &v);
  return *t;
}

// A null value counts as a missing key, so the field keeps what it had.
template <class F>
void member(const nlohmann::json& j, const char* key, F&& read) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) read(*it);
}

// The library's find reports no match on a non-object, so without this check `[]` would pass as an
// empty index. Null is let through, and the callers return early on it.
void expectObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) {
    throw nlohmann::json::type_error::create(302, std::string(what) + " must be an object", &j);
  }
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
void to_json(nlohmann::ordered_json& j, const ReportIndexHost& h) {
  j = nlohmann::ordered_json::object();
  // Sorted, so that the same report always reads the same.
  auto ids = h.Collectors.Elements().value_or(std::vector<std::string>{});
  std::sort(ids.begin(), ids.end());
  j["collectors"] = ids;
  j["generatedBy"] = h.GeneratedBy;
  j["timestamp"] = util::FormatRFC3339NanoLocal(h.Timestamp);
  j["directory"] = h.Directory;
}

void to_json(nlohmann::ordered_json& j, const ReportIndex& idx) {
  j = nlohmann::ordered_json::object();
  j["hosts"] = nlohmann::ordered_json::object();
  for (const auto& [name, host] : idx.Hosts) j["hosts"][name] = host;
  j["generatedBy"] = idx.GeneratedBy;
  j["timestamp"] = util::FormatRFC3339NanoLocal(idx.Timestamp);
  j["rigkitVersion"] = idx.RigkitVersion;
}

void from_json(const nlohmann::json& j, ReportIndexHost& h) {
  expectObject(j, "index host");
  if (j.is_null()) return;
  member(j, "collectors", [&](const nlohmann::json& v) { h.Collectors = v.get<util::StringSet>(); });
  member(j, "generatedBy", [&](const nlohmann::json& v) { h.GeneratedBy = v.get<std::string>(); });
  member(j, "timestamp", [&](const nlohmann::json& v) { h.Timestamp = parseTime(v); });
  member(j, "directory", [&](const nlohmann::json& v) { h.Directory = v.get<std::string>(); });
}

void from_json(const nlohmann::json& j, ReportIndex& idx) {
  expectObject(j, "index");
  if (j.is_null()) return;
  member(j, "hosts", [&](const nlohmann::json& v) {
    expectObject(v, "hosts");
    for (const auto& [name, host] : v.items()) {
      ReportIndexHost h;
      // A null host still gets an entry, with default fields.
      from_json(host, h);
      idx.Hosts[name] = std::move(h);
    }
  });
  member(j, "generatedBy", [&](const nlohmann::json& v) { idx.GeneratedBy = v.get<std::string>(); });
  member(j, "timestamp", [&](const nlohmann::json& v) { idx.Timestamp = parseTime(v); });
  member(j, "rigkitVersion", [&](const nlohmann::json& v) { idx.RigkitVersion = v.get<std::string>(); });
}

Result<ReportIndex> ParseReportIndex(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    // Filled locally, so a throw midway cannot hand out a partial index.
    ReportIndex idx;
    from_json(j, idx);
    return idx;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace rigkit::report::schema
