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

// Why UnpackReportWithin stopped: the entries add up to more than its limit.
inline const Error ErrReportTooLarge = Error::Sentinel("report is larger than the unpacking limit");

// As UnpackReport, the archive read from `src` and its files written into
// `dst` (a file system in memory, say), each written whole. Fails with
// ErrReportTooLarge, and leaves what it wrote, once the entries' sizes add
// up to more than `limit` bytes.
[[nodiscard]] Status UnpackReportWithin(util::FileSystem& src, const std::string& archivePath, util::FileSystem& dst,
                                        const std::string& outDir, std::int64_t limit);

// The single host of the archive's index; empty without an index entry.
[[nodiscard]] Result<std::string> GetHostnameFromReport(util::FileSystem& fs, const std::string& archivePath);

// Extracts the files of one host's directory below `outDir` and returns
// that host's index entry (empty without an index entry).
[[nodiscard]] Result<ReportIndexHost> UnpackHostFromReport(util::FileSystem& fs, const std::string& archivePath,
                                                           const std::string& host, const std::string& outDir);

}  // namespace rigkit::report::schema
