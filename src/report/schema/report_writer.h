// Writing a report archive: a gzip-compressed tar of NAME/DIR/ID entries per
// host and collector, and NAME/index.json last.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "report/schema/collector_output.h"
#include "report/schema/report_index.h"
#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::schema {

class TarGzWriter;

// One writer is used by one task. After an error the archive is incomplete
// and the caller discards it.
class ReportWriter {
 public:
  // NewReportWriter: writes to `out` (not closed here; it must outlive the
  // writer) with `name` as every entry's top directory.
  [[nodiscard]] static Result<std::unique_ptr<ReportWriter>> Create(util::File& out, std::string name,
                                                                    std::string generatedBy,
                                                                    util::TimePoint timestamp, std::string version);
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  const std::string& Name() const { return name_; }

  // One entry holding the whole of `body` (read from its start). A body
  // whose length changes while it is copied fails the entry, and nothing
  // more is written to the archive.
  [[nodiscard]] Status WriteFile(const std::string& entry, util::File& body);
  // One entry holding the value as two-space indented JSON and a newline.
  [[nodiscard]] Status WriteJSON(const std::string& entry, const nlohmann::ordered_json& value);
  // Stores one collector's outcome for one host. The host name must be one
  // plain path component. Files whose path would leave the collector's
  // directory are listed with an error and no body.
  [[nodiscard]] Status WriteCollector(const std::string& host, const std::string& id, const CollectorOutput* output,
                                      const Error* collectionError);
  // Writes the index and finishes the archive.
  [[nodiscard]] Status Close();

  const ReportIndex& Index() const { return index_; }

 private:
  ReportWriter() = default;
  std::unique_ptr<TarGzWriter> tar_;
  std::string name_;
  ReportIndex index_;
};

// Packs the tree under `sourceDir` into a gzip-compressed tar on `out`: the
// names begin with the directory's last component; each entry carries the
// file's permission bits and modification time. Only regular files are
// packed (a symbolic link is not followed out of the tree).
[[nodiscard]] Status PackReport(util::FileSystem& fs, const std::string& sourceDir, util::File& out);

// Whether `name` is one plain path component: not empty, ".", "..", and
// without "/" or NUL.
bool IsPlainComponent(std::string_view name);

}  // namespace rigkit::report::schema
