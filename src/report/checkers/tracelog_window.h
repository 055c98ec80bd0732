// Reading a node's stored trace-log tail by offset: the date of its last
// dated line, where a date begins, the stretch of the last days, and counts
// of known texts. Nothing here holds more than a window of 32800 bytes of a
// log, so a log of any size costs about the logarithm of its size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::checkers {

// A calendar day, at midnight UTC.
using Date = std::chrono::sys_days;

// "YYYY-MM-DD" as a calendar date; a month 13 or a 30 February fails.
[[nodiscard]] Result<Date> ParseDate(std::string_view text);
std::string FormatDate(Date d);

// A stretch of a body, read by offset and never as a whole. The body must
// outlive it.
class LogSection {
 public:
  // The whole body; its size comes from a seek to its end.
  [[nodiscard]] static Result<LogSection> Of(util::File& body);

  std::int64_t Size() const { return size_; }
  // Up to buf.size() bytes at `offset` inside the stretch; fewer only at
  // its end.
  [[nodiscard]] Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) const;
  // The first `n` bytes, and the bytes from `offset` to the end.
  LogSection Prefix(std::int64_t n) const;
  LogSection From(std::int64_t offset) const;

 private:
  LogSection(util::File* body, std::int64_t start, std::int64_t size) : body_(body), start_(start), size_(size) {}
  util::File* body_;
  std::int64_t start_;
  std::int64_t size_;
};

struct Timestamp {
  Date date;
  std::int64_t offset = 0;  // of the line that carries it
};

// The date of the last line that begins "N YYYY-MM-DD", found by stepping
// back from the end in overlapping windows; "unable to parse any dates
// from file" when there is none.
[[nodiscard]] Result<Timestamp> getLastTimestamp(const LogSection& log);
// By bisection: in a log whose dates never decrease, the offset of the
// first line dated on or after `needle`.
[[nodiscard]] Result<std::int64_t> binarySearchTracelogForTimestamp(const LogSection& log,
                                                                    std::chrono::sys_seconds needle);
// The lines from `window` before the last date up to the end.
[[nodiscard]] Result<LogSection> tracelogTimeWindowReader(const LogSection& log, std::chrono::seconds window);
// Text -> its non-overlapping occurrences, line by line; every text gets
// an entry.
[[nodiscard]] Result<std::map<std::string, std::size_t>> countTracelogMessagesContaining(
    const LogSection& log, const std::vector<std::string>& texts);

// Non-overlapping occurrences of `text` in `s` (0 for an empty text).
std::size_t CountOccurrences(std::string_view s, std::string_view text);

}  // namespace rigkit::report::checkers
