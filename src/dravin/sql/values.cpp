/*
 * Turns the text of result cells into typed values under one strict rule: the whole text must have
 * the expected form, and a cell parser writes its output only on success. Record fields pick a
 * ParseCell overload by member type; integers go through ParseSigned or ParseUnsigned with the
 * limits of their own type. Optional members deal with NULL before calling in here, so a NULL that
 * arrives is an error.
 */
#include "dravin/sql/values.h"

#include <charconv>
#include <cmath>

#include "util/float_chars.h"
#include "util/time_text.h"

namespace rigkit::dravin::sql::detail {

namespace {

Error nullInto(const char* type) { return Errorf("converting NULL to {} is unsupported", type); }

Error badText(std::string_view text, const char* type, std::string_view why) {
  return Errorf("converting \"{}\" to {}: {}", text, type, why);
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length check keeps the loop inside the text, and signs or spaces fail as non-digits.
  // Callers ask for at most six digits, so the int cannot overflow.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SqlTime> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(badText(text, "time", "not a date or date and time")); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test has to precede the reads of text[4] and text[7], since the first digits call
  // proves only four characters. Exactly ten characters are a bare date, which leaves the time at
  // midnight.
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d)) {
    return bad();
  }
  microseconds frac{0};
  if (text.size() > 10) {
    if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T') || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
      return bad();
    }
    if (text.size() > 19) {
      if (text[19] != '.' || text.size() == 20 || text.size() > 26) return bad();
      int f = 0;
      if (!digits(text, 20, text.size() - 20, f)) return bad();
      // Pads the fraction to six digits to get microseconds: with ".25" the text has 22
      // characters, so 25 is multiplied by ten four times, giving 250000.
      for (std::size_t i = text.size(); i < 26; ++i) f *= 10;
      frac = microseconds{f};
    }
  }
  // Building the date checks nothing; ok() is what rejects a day such as 2023-02-30.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The zero date the server allows in lenient modes is no time at all.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return Fail(badText(text, "time", "not a valid date and time"));
  // The server's DATETIME reaches years that a time point cannot hold.
  auto t = util::TimePointAt(sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s}, frac);
  if (!t) return Fail(Wrapf(util::ErrTimeOutOfRange, "converting \"{}\" to time", text));
  return *t;
}

Status ParseCell(const std::optional<std::string>& cell, std::string& out) {
  if (!cell) return Fail(nullInto("string"));
  out = *cell;
  return {};
}

Status ParseCell(const std::optional<std::string>& cell, bool& out) {
  if (!cell) return Fail(nullInto("bool"));
  const std::string& t = *cell;
  // Matching is exact, so "True" or "2" is an error rather than true.
  if (t == "1" || t == "true" || t == "TRUE") {
    out = true;
  } else if (t == "0" || t == "false" || t == "FALSE") {
    out = false;
  } else {
    return Fail(badText(t, "bool", "invalid syntax"));
  }
  return {};
}

namespace {

template <class F>
Status parseFloat(const std::optional<std::string>& cell, const char* type, F& out) {
  if (!cell) return Fail(nullInto(type));
  const std::string& t = *cell;
  F v{};
  auto [end, ec] = util::FloatFromChars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(badText(t, type, "value out of range"));
  // An end short of the last character means leftover text, which fails even when a number was
  // read.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return Fail(badText(t, type, "invalid syntax"));
  out = v;
  return {};
}

}  // namespace

Status ParseCell(const std::optional<std::string>& cell, double& out) { return parseFloat(cell, "double", out); }
Status ParseCell(const std::optional<std::string>& cell, float& out) { return parseFloat(cell, "float", out); }

Status ParseCell(const std::optional<std::string>& cell, SqlTime& out) {
  if (!cell) return Fail(nullInto("time"));
  auto t = ParseTime(*cell);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status ParseSigned(const std::optional<std::string>& cell, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (!cell) return Fail(nullInto("integer"));
  const std::string& t = *cell;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The range is tested on the 64-bit value, before the caller narrows it: for an 8-bit signed
  // field "200" parses but exceeds 127. This comes before the leftover check, so "200x" is
  // reported as out of range too.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (v < min || v > max))) {
    return Fail(badText(t, "integer", "value out of range"));
  }
  if (ec != std::errc() || end != t.data() + t.size()) return Fail(badText(t, "integer", "invalid syntax"));
  out = v;
  return {};
}

Status ParseUnsigned(const std::optional<std::string>& cell, std::uint64_t max, std::uint64_t& out) {
  if (!cell) return Fail(nullInto("unsigned integer"));
  const std::string& t = *cell;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > max)) {
    return Fail(badText(t, "unsigned integer", "value out of range"));
  }
  // A minus sign is not accepted for an unsigned type, so "-1" ends here as invalid syntax, not as
  // out of range.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail(badText(t, "unsigned integer", "invalid syntax"));
  }
  out = v;
  return {};
}

}  // namespace rigkit::dravin::sql::detail
