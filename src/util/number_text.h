// Reading numbers out of tools' text output and stored settings. Every
// failure reads `parsing "TEXT": REASON`, the reason "invalid syntax" or
// "value out of range", so callers can wrap it with their own words.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

// A base-10 signed 64-bit integer with an optional "+" or "-".
[[nodiscard]] Result<std::int64_t> ParseInt64(std::string_view text);
// A base-10 unsigned 64-bit integer; no sign.
[[nodiscard]] Result<std::uint64_t> ParseUint64(std::string_view text);
// A base-10 unsigned 32-bit integer; no sign.
[[nodiscard]] Result<std::uint32_t> ParseUint32(std::string_view text);
// A decimal floating-point number with an optional sign, point and
// exponent ("1e4", "3600.0", "-0.5"); "inf" and "nan" as well.
[[nodiscard]] Result<double> ParseFloat64(std::string_view text);

}  // namespace rigkit::util
