// Floating-point std::from_chars with the same grammar and results, read
// through the C library's strtod in the "C" locale. libstdc++'s own
// version would load libm into every program at start-up, for the one
// rounding-mode switch it makes.
#pragma once

#include <charconv>

namespace rigkit::util {

// The general format of std::from_chars: an optional '-', then decimal
// digits with an optional point and exponent, or "inf", "infinity", "nan"
// or "nan(chars)" in any case. No leading blanks, '+' or hexadecimal.
// A value beyond the type's range (or a non-zero value that rounds to zero)
// gives result_out_of_range and leaves `value` as it was.
std::from_chars_result FloatFromChars(const char* first, const char* last, double& value);
std::from_chars_result FloatFromChars(const char* first, const char* last, float& value);

}  // namespace rigkit::util
