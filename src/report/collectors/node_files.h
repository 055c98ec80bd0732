// Collectors of the files the nodes of a host keep: the tails of each
// node's command log and trace log, its server config file, its NUMA
// binding file, its crash stack files and its plan cache; and the readers
// that hand them to the checkers by node.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report/collectors/catalogue.h"

namespace rigkit::report::collectors {

namespace ids {
inline constexpr const char* DravinCommandLogs = "dravinCommandLogs";
inline constexpr const char* DravinTracelogs = "dravinTracelogs";
inline constexpr const char* DravinConfig = "dravinConfig";
inline constexpr const char* DravinNumaConfig = "dravinNumaConfig";
inline constexpr const char* DravinStacks = "dravinStacks";
inline constexpr const char* DravinPlancache = "dravinPlancache";
}  // namespace ids

// A byte size as the log options take it: digits and a unit of bytes
// ("10mb", "30MB", "1gb", "100000", "10 MB"); the empty text is 0.
[[nodiscard]] Result<std::uint64_t> parseCommandLogSize(std::string_view text);
[[nodiscard]] Result<std::uint64_t> parseTracelogSize(std::string_view text);
// "10.0 MB", "1024 B": one decimal from above 1 KB up.
std::string HumanSize(std::uint64_t bytes);

// The six catalogue rows.
std::vector<Collector> NodeFileCollectors();

// DravinID -> the node's stored file.
[[nodiscard]] Result<std::map<std::string, schema::FileInfo>> DravinNumaConfigReader(schema::ReportReader& report,
                                                                                     const std::string& host);
[[nodiscard]] Result<std::map<std::string, schema::FileInfo>> DravinTracelogsReader(schema::ReportReader& report,
                                                                                    const std::string& host);
// DravinID -> the node's stack files; no map (and no error) when no stack
// file was stored.
[[nodiscard]] Result<std::map<std::string, std::vector<schema::FileInfo>>> DravinStacksReader(
    schema::ReportReader& report, const std::string& host);

}  // namespace rigkit::report::collectors
