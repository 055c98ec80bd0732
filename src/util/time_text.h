// Durations and instants as operators type them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

using TimePoint = std::chrono::system_clock::time_point;

// An optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"): "-3h30m",
// "1.5s", ".5ms". The lone text "0" is zero.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Date and time forms, each reading the whole text:
//   DateTimeNumericZone  2006-01-02T15:04:05-0700
//   DateTimeRFC3339      2006-01-02T15:04:05Z07:00 ("Z" or ±hh:mm)
//   DateTimeLocal        2006-01-02T15:04:05 (local time zone)
//   DateOnly             2006-01-02 (local midnight)
// The hour may have one or two digits; a decimal fraction may follow the
// seconds; out-of-range fields are refused.
enum class TimeLayout { DateTimeNumericZone, DateTimeRFC3339, DateTimeLocal, DateOnly };

// The layout text of a form, written over 2 January 2006, 15:04:05.
std::string_view LayoutText(TimeLayout layout);

[[nodiscard]] Result<TimePoint> ParseTime(TimeLayout layout, std::string_view text);

// A TimePoint counts nanoseconds in 64 bits, which reach only from
// 1677-09-21 to 2262-04-11; an instant outside fails with this error (as
// the cause, ParseTime's included).
inline const Error ErrTimeOutOfRange = Error::Sentinel("time out of range (1677-09-22 to 2262-04-11)");
// The instant `secs` plus `sub` (under a second) after the epoch, or
// nothing when a TimePoint cannot hold it.
std::optional<TimePoint> TimePointAt(std::chrono::seconds secs, std::chrono::nanoseconds sub);
// t + d, or nothing when a TimePoint cannot hold it.
std::optional<TimePoint> AddTo(TimePoint t, std::chrono::nanoseconds d);

// The instant in the local time zone as RFC 3339 to the second: date, "T",
// time, then "Z" for a zero offset or ±hh:mm.
std::string FormatRFC3339Local(TimePoint t);

// The same with the fraction of the second, nanoseconds without trailing
// zeros (none for a whole second): 2006-01-02T15:04:05.999999999+01:00.
std::string FormatRFC3339NanoLocal(TimePoint t);

}  // namespace rigkit::util
