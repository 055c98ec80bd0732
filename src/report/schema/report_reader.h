// Reading an unpacked report: the hosts of its index and each host's
// collector outputs. The interfaces let tests read fixture directories.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>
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
  // Turns the parsed ".json" entry into one type, type-erased.
  using Decoder = Result<std::shared_ptr<const void>> (*)(const nlohmann::json&);
  // The ".json" entry decoded by `decode`; "%s not found" without it. A
  // report is not changed while it is read, so the reader of the report
  // keeps the value (or the failure) under `type` for every later reader of
  // the file: each checker reads the same few files of every host, and each
  // is read, parsed and decoded once.
  [[nodiscard]] virtual Result<std::shared_ptr<const void>> Decoded(std::type_index type, Decoder decode) = 0;
  // Decodes the ".json" entry as it is.
  [[nodiscard]] Status Unmarshal(nlohmann::json& target);
};

// The read side of a report. Checkers share one and call it from several
// threads at once.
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

// The CollectorReader::Decoder of T: its from_json, whose failures become
// errors.
template <class T>
Result<std::shared_ptr<const void>> DecodeErased(const nlohmann::json& j) {
  try {
    return std::shared_ptr<const void>(std::make_shared<const T>(j.get<T>()));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// A collector's data decoded as T, shared with every other reader of it as T.
template <class T>
[[nodiscard]] Result<std::shared_ptr<const T>> DecodeShared(CollectorReader& reader) {
  auto v = reader.Decoded(typeid(T), &DecodeErased<T>);
  if (!v) return Fail(v.error());
  return std::static_pointer_cast<const T>(std::move(*v));
}

// A copy of DecodeShared<T>.
template <class T>
[[nodiscard]] Status UnmarshalInto(CollectorReader& reader, T& out) {
  auto v = DecodeShared<T>(reader);
  if (!v) return Fail(v.error());
  out = **v;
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
