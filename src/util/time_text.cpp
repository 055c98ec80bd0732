/*
 * Turns typed durations and dates into nanosecond counts and time points, and writes time points
 * back in the local zone. ParseTime moves one position through the text with readFixed and expect,
 * fills a TimeFields, checks its ranges and lets the C library convert it to seconds, which
 * TimePointAt joins with the fraction. Failed parses come back as errors that quote the input,
 * while TimePointAt and AddTo return nothing when the result does not fit. The local-time paths
 * depend on the process's time zone setting.
 */
#include "util/time_text.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

#include <fmt/core.h>

namespace rigkit::util {
namespace {

using std::chrono::nanoseconds;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct UnitScale {
  std::string_view name;
  std::int64_t ns;
};

// The LL factors keep the products in 64 bits, as 60 times 1000000000 exceeds a 32-bit int. No
// entry may be 0, which ParseDuration takes as no match.
constexpr UnitScale kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // micro sign
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60LL * 1000000000},
    {"h", 3600LL * 1000000000},
};

Error badDuration(std::string_view text) { return Errorf("time: invalid duration \"{}\"", text); }

// Fixed-width decimal field; false when the digits are not all there.
bool readFixed(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Position and value change only once the whole field has been read, so a failure leaves both
  // untouched.
  pos += width;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, as it indexes the table.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Fields that a layout does not read stay 0, which makes a date alone mean midnight.
struct TimeFields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  std::int64_t nanos = 0;
  bool hasZone = false;
  int offsetSeconds = 0;
};

Error parseError(TimeLayout layout, std::string_view text) {
  return Errorf("parsing time \"{}\" as \"{}\": cannot parse", text, LayoutText(layout));
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are zero as well; other numbers need a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(badDuration(text));
  // Accumulated in unsigned nanoseconds so that the most negative duration
  // still fits before the sign is applied.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && isDigit(s[i])) {
      // Tested before the multiplication, which may wrap; the flag stays set, so a wrapped value
      // is refused below.
      if (whole > (kMax + 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    bool hadWhole = i > 0;
    std::uint64_t frac = 0, fracScale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) {
        hadFrac = true;
        // Digits after the eighteenth are read but ignored, which keeps frac and fracScale within
        // 64 bits.
        if (fracScale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          fracScale *= 10;
        }
        ++i;
      }
    }
    if (!hadWhole && !hadFrac) return Fail(badDuration(text));
    // The unit runs to the next digit or point, so "3h30m" gives "h" in this round and "m" in the
    // next.
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Errorf("time: missing unit in duration \"{}\"", text));
    std::int64_t scale = 0;
    for (const auto& k : kUnits) {
      if (k.name == unit) scale = k.ns;
    }
    if (scale == 0) return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    auto uscale = static_cast<std::uint64_t>(scale);
    if (overflow || (whole != 0 && whole > (kMax + 1) / uscale)) return Fail(badDuration(text));
    std::uint64_t v = whole * uscale;
    // For "1.5s" the fraction is 5 of 10, which adds 5 * 1000000000 / 10 = 500000000 to the
    // 1000000000 of the whole part.
    v += static_cast<std::uint64_t>(static_cast<long double>(frac) * static_cast<long double>(uscale) /
                                    static_cast<long double>(fracScale));
    // v is checked first, so the subtraction cannot go below zero and the sum stays at most 2^63.
    if (v > kMax + 1 || total > kMax + 1 - v) return Fail(badDuration(text));
    total += v;
    s.remove_prefix(u);
  }
  if (!neg && total > kMax) return Fail(badDuration(text));
  // 2^63 has no positive 64-bit signed form to negate, so it maps straight to the minimum.
  if (neg) return nanoseconds(total == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total));
  return nanoseconds(static_cast<std::int64_t>(total));
}

std::string_view LayoutText(TimeLayout layout) {
  switch (layout) {
    case TimeLayout::DateTimeNumericZone:
      return "2006-01-02T15:04:05-0700";
    case TimeLayout::DateTimeRFC3339:
      return "2006-01-02T15:04:05Z07:00";
    case TimeLayout::DateTimeLocal:
      return "2006-01-02T15:04:05";
    case TimeLayout::DateOnly:
      return "2006-01-02";
  }
  return "";
}

Result<TimePoint> ParseTime(TimeLayout layout, std::string_view s) {
  TimeFields f;
  std::size_t pos = 0;
  if (!readFixed(s, pos, 4, f.year) || !expect(s, pos, '-') || !readFixed(s, pos, 2, f.month) ||
      !expect(s, pos, '-') || !readFixed(s, pos, 2, f.day)) {
    return Fail(parseError(layout, s));
  }
  if (layout != TimeLayout::DateOnly) {
    if (!expect(s, pos, 'T')) return Fail(parseError(layout, s));
    // One or two hour digits.
    std::size_t hourDigits = (pos + 1 < s.size() && isDigit(s[pos + 1])) ? 2 : 1;
    if (!readFixed(s, pos, hourDigits, f.hour) || !expect(s, pos, ':') || !readFixed(s, pos, 2, f.min) ||
        !expect(s, pos, ':') || !readFixed(s, pos, 2, f.sec)) {
      return Fail(parseError(layout, s));
    }
    if (pos < s.size() && s[pos] == '.' && pos + 1 < s.size() && isDigit(s[pos + 1])) {
      ++pos;
      // The first digit counts 100000000 ns, so ".25" gives 250000000. After nine digits scale is
      // 0 and further ones add nothing.
      std::int64_t scale = 100000000;
      while (pos < s.size() && isDigit(s[pos])) {
        f.nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
    int zh = 0, zm = 0;
    switch (layout) {
      case TimeLayout::DateTimeNumericZone:
      case TimeLayout::DateTimeRFC3339: {
        bool rfc = layout == TimeLayout::DateTimeRFC3339;
        if (rfc && pos < s.size() && s[pos] == 'Z') {
          ++pos;
          f.hasZone = true;
          break;
        }
        if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return Fail(parseError(layout, s));
        int sign = s[pos++] == '-' ? -1 : 1;
        if (!readFixed(s, pos, 2, zh) || (rfc && !expect(s, pos, ':')) || !readFixed(s, pos, 2, zm) || zh > 24 ||
            zm > 59) {
          return Fail(parseError(layout, s));
        }
        f.hasZone = true;
        // Positive means east of UTC: "-0730" gives -(7 * 3600 + 30 * 60) = -27000.
        f.offsetSeconds = sign * (zh * 3600 + zm * 60);
        break;
      }
      default:
        break;
    }
  }
  if (pos != s.size()) return Fail(Errorf("parsing time \"{}\": extra text \"{}\"", s, s.substr(pos)));
  // The month is checked before the day because daysIn indexes its table by it.
  if (f.month < 1 || f.month > 12) return Fail(Errorf("parsing time \"{}\": month out of range", s));
  if (f.day < 1 || f.day > daysIn(f.year, f.month)) return Fail(Errorf("parsing time \"{}\": day out of range", s));
  if (f.hour > 23) return Fail(Errorf("parsing time \"{}\": hour out of range", s));
  if (f.min > 59) return Fail(Errorf("parsing time \"{}\": minute out of range", s));
  if (f.sec > 59) return Fail(Errorf("parsing time \"{}\": second out of range", s));

  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  std::time_t secs;
  if (f.hasZone) {
    // timegm reads the fields as UTC, and taking the offset away gives the true instant; an offset
    // of -27000 thus adds 27000 seconds.
    secs = timegm(&tm) - f.offsetSeconds;
  } else {
    // -1 lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    secs = std::mktime(&tm);
  }
  auto t = TimePointAt(std::chrono::seconds(secs), nanoseconds(f.nanos));
  if (!t) return Fail(Wrapf(ErrTimeOutOfRange, "parsing time \"{}\"", s));
  return *t;
}

std::optional<TimePoint> TimePointAt(std::chrono::seconds secs, nanoseconds sub) {
  using D = TimePoint::duration;
  // A second short of each end, which leaves room for `sub`.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(D::max()) - std::chrono::seconds(1);
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(D::min()) + std::chrono::seconds(1);
  // Compared in seconds, since converting a far-off value to nanoseconds could overflow. The
  // limits are 9223372035 seconds either way.
  if (secs > kMax || secs < kMin) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<D>(secs) + std::chrono::duration_cast<D>(sub));
}

std::optional<TimePoint> AddTo(TimePoint t, nanoseconds d) {
  // The counts are added directly, which is right only while both use the same tick.
  static_assert(std::is_same_v<TimePoint::duration, nanoseconds>);
  TimePoint::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return TimePoint(TimePoint::duration(sum));
}

namespace {

std::string formatLocal(TimePoint t, bool nanos) {
  auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the fraction from going negative before the epoch:
  // -0.25 s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::seconds(secs)).count();
    if (ns > 0) {
      // Padding to nine digits keeps the place values: 50000000 ns becomes "050000000", then "05".
      // As ns is above 0, the trimming stops at a nonzero digit.
      std::string frac = fmt::format("{:09}", ns);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -12600 prints as -03:30.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace

std::string FormatRFC3339Local(TimePoint t) { return formatLocal(t, false); }

std::string FormatRFC3339NanoLocal(TimePoint t) { return formatLocal(t, true); }

}  // namespace rigkit::util
