// Unpacking report archives through the suite's file system. No entry is
// ever written outside the output directory.
#pragma once

#include <cstdint>
#include <string>

#include "report/schema/report_index.h"
#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::schema {

// The most of an "index.json" entry that is read into memory.
inline constexpr std::int64_t kMaxIndexBytes = 16 * 1024 * 1024;

// Extracts every file below `outDir`, dropping the first component of each
// entry name.
[[nodiscard]] Status UnpackReport(util::FileSystem& fs, const std::string& archivePath, const std::string& outDir);

// The single host of the archive's index; empty without an index entry.
[[nodiscard]] Result<std::string> GetHostnameFromReport(util::FileSystem& fs, const std::string& archivePath);

// Extracts the files of one host's directory below `outDir` and returns
// that host's index entry (empty without an index entry).
[[nodiscard]] Result<ReportIndexHost> UnpackHostFromReport(util::FileSystem& fs, const std::string& archivePath,
                                                           const std::string& host, const std::string& outDir);

}  // namespace rigkit::report::schema
