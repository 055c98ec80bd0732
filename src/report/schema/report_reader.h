// Reading an unpacked report: the hosts of its index and each host's
// collector outputs. The interfaces let tests read fixture directories.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/schema/collector_output.h"
#include "report/schema/report_index.h"
#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::schema {

// One collector's stored output on one host.
class CollectorReader {
 public:
  virtual ~CollectorReader() = default;
  // The ".files.json" list with every body that can be opened; "%s not
  // found" without the list.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> Files() = 0;
  // Whether the list exists; a failure to find out other than absence is
  // "failed to find %s: ...".
  [[nodiscard]] virtual Result<bool> HasFiles() = 0;
  // Decodes the ".json" entry; "%s not found" without it.
  [[nodiscard]] virtual Status Unmarshal(nlohmann::json& target) = 0;
};

// The read side of a report, used by one task.
class ReportReader {
 public:
  virtual ~ReportReader() = default;
  // "No host found named %s", "No collector found with ID %s on host %s",
  // or the collector's own stored failure text, trimmed.
  [[nodiscard]] virtual Result<std::unique_ptr<CollectorReader>> Collector(const std::string& host,
                                                                           const std::string& id) = 0;
  // "no host found named %s" for a host not in the index.
  [[nodiscard]] virtual Result<bool> HasCollector(const std::string& host, const std::string& id) = 0;
  // The host names of the index, sorted.
  virtual std::vector<std::string> Hosts() = 0;
  // "host:port (first ten characters of the ID)" for a node some host lists,
  // else the identifier itself. Every node is labelled on the first miss.
  virtual std::string NodeInfo(const std::string& dravinID) = 0;
};

// Decodes a collector's data into `out` through its from_json; decoding
// failures become errors.
template <class T>
[[nodiscard]] Status UnmarshalInto(CollectorReader& reader, T& out) {
  nlohmann::json j;
  if (auto s = reader.Unmarshal(j); !s) return s;
  try {
    out = j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return Ok();
}

// Opens a reader on the report directory (the one holding "index.json").
[[nodiscard]] Result<std::unique_ptr<ReportReader>> NewReportReader(util::FileSystem& fs, const std::string& dir);
// A reader on a report directory whose index is still in memory.
std::unique_ptr<ReportReader> NewReportReaderWithIndex(util::FileSystem& fs, const std::string& dir,
                                                       ReportIndex index);

// Decodes the first JSON value of the file into `target`; what follows it
// is not read.
[[nodiscard]] Status ReadJSON(util::FileSystem& fs, const std::string& path, nlohmann::json& target);

}  // namespace rigkit::report::schema
