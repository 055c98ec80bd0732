/*
 * Turns text into numbers with the from_chars family and accepts it only if the whole text is
 * consumed. Both parsers strip a leading plus before converting, but quote the untouched input in
 * their errors.
 */
#include "util/number_text.h"

#include <charconv>
#include <system_error>

#include "util/float_chars.h"

namespace rigkit::util {
namespace {

Error numberError(std::string_view text, std::errc ec) {
  return Errorf("parsing \"{}\": {}", text, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

template <class T>
Result<T> parseInteger(std::string_view text, bool allowSign) {
  std::string_view digits = text;
  // std::from_chars takes "-" for signed types but no "+", so one plus is dropped. In "+-5" it is
  // kept, which makes the conversion refuse the text.
  if (allowSign && digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  if (!allowSign && !digits.empty() && digits.front() == '-') return Fail(numberError(text, std::errc::invalid_argument));
  T value{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  if (digits.empty()) return Fail(numberError(text, std::errc::invalid_argument));
  if (ec == std::errc::result_out_of_range) return Fail(numberError(text, ec));
  // Text left over counts as bad syntax: "12x" converts to 12 but stops at the "x".
  if (ec != std::errc() || ptr != end) return Fail(numberError(text, std::errc::invalid_argument));
  return value;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) { return parseInteger<std::int64_t>(text, true); }
Result<std::uint64_t> ParseUint64(std::string_view text) { return parseInteger<std::uint64_t>(text, false); }
Result<std::uint32_t> ParseUint32(std::string_view text) { return parseInteger<std::uint32_t>(text, false); }

Result<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  // A plus followed by another sign stays in place, so stripping cannot turn "+-1" into a valid
  // "-1".
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = FloatFromChars(s.data(), end, value);
  if (s.empty()) return Fail(numberError(text, std::errc::invalid_argument));
  if (ec == std::errc::result_out_of_range) return Fail(numberError(text, ec));
  if (ec != std::errc() || ptr != end) return Fail(numberError(text, std::errc::invalid_argument));
  return value;
}

}  // namespace rigkit::util
