// "index.json" of a report archive: which collectors each host holds, and
// where its directory is.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/string_set.h"
#include "util/time_text.h"

namespace rigkit::report::schema {

struct ReportIndexHost {
  util::StringSet Collectors = util::NewStringSet();  // "collectors"
  std::string GeneratedBy;                             // "generatedBy"
  util::TimePoint Timestamp;                           // "timestamp", RFC 3339 with fraction
  std::string Directory;                               // "directory"
};

struct ReportIndex {
  std::map<std::string, ReportIndexHost> Hosts;  // "hosts", written sorted
  std::string GeneratedBy;                       // "generatedBy"
  util::TimePoint Timestamp;                     // "timestamp"
  std::string RigkitVersion;                     // "rigkitVersion"
};

void to_json(nlohmann::ordered_json& j, const ReportIndexHost& h);
void to_json(nlohmann::ordered_json& j, const ReportIndex& idx);
// Missing keys leave their fields alone; a value of the wrong type throws
// the JSON library's type error.
void from_json(const nlohmann::json& j, ReportIndexHost& h);
void from_json(const nlohmann::json& j, ReportIndex& idx);

// Parses a whole text as an index.
[[nodiscard]] Result<ReportIndex> ParseReportIndex(std::string_view text);

}  // namespace rigkit::report::schema
