/*
 * Converts between numbers and the text used in reports, with explicit handling of infinities,
 * overflow and malformed input.
 */
#include "report/checkers/helpers/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/number_text.h"

namespace rigkit::report::checkers::helpers {

std::string FloatText(double value) {
  // NaN and infinities must leave first, since their text has no exponent for the parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  int exponent = std::stoi(text.substr(e + 1));
  // Exponents from -4 to 5 print in plain notation, others in scientific: 100000 stays "100000",
  // 1000000 becomes "1e+06" and 0.00001 becomes "1e-05".
  if (value != 0 && (exponent < -4 || exponent >= 6)) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FloatMapText(const std::map<std::string, double>& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [host, v] : values) {
    if (!first) out += ' ';
    first = false;
    out += host + ":" + FloatText(v);
  }
  return out + "]";
}

IntReading ReadInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  // Read with the sign in place so the negative limit itself fits.
  std::string whole = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // A number too large for 64 bits is clamped to the nearer limit and marked false:
  // "9223372036854775808" gives the maximum.
  if (ec == std::errc::result_out_of_range) {
    return {negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(), false};
  }
  return {v, true};
}

Result<double> ReadFinite(std::string_view text) {
  auto value = util::ParseFloat64(text);
  // A parse error is returned as it came; only a value that parsed but is infinite or NaN gets the
  // new error.
  if (value && !std::isfinite(*value)) return Fail(Errorf("parsing \"{}\": not a finite number", text));
  return value;
}

}  // namespace rigkit::report::checkers::helpers
