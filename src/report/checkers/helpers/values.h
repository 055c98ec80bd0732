// The printed forms of numbers and tables in checker messages, and the
// integer reading the processlist checkers judge counters with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::report::checkers::helpers {

// The shortest decimal text that reads back as the same value; exponent
// form ("1e+06", "1.5e-05") from a million up and below 0.0001; "+Inf",
// "-Inf" and "NaN" for the values without digits.
std::string FloatText(double value);

// "map[h1:1.5 h2:3]": each host and its value, hosts in byte order.
std::string FloatMapText(const std::map<std::string, double>& values);

// A decimal integer with an optional sign. `ok` is false for anything
// else; a number beyond the 64-bit range is not ok either and reads as the
// nearest limit, other failures as 0.
struct IntReading {
  std::int64_t value = 0;
  bool ok = false;
};
IntReading ReadInt(std::string_view text);

// A number as util::ParseFloat64 reads it, where "nan" and "inf" are no
// reading of a value a checker can judge: they fail as unreadable text does.
Result<double> ReadFinite(std::string_view text);

}  // namespace rigkit::report::checkers::helpers
