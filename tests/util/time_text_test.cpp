/*
 * Checks parsing of durations and times and the printing of a time in the local zone. Local
 * results depend on the process-wide TZ variable, so LocalZone sets it for a scope and puts it
 * back. Most time cases describe one and the same instant in different layouts, which lets them be
 * compared with each other instead of with separate numbers.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;

// Runs the test body in a fixed local zone, restoring the old one after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer. An unset variable
    // leaves saved_ empty, which differs from one set to empty text.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ only when told to, here and again on restoring.
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::int64_t unixSeconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

TEST(ParseDurationTest, Cases) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"-3h30m", -(3h + 30min)}, {"1.5s", 1500ms}, {".5ms", 500us},
      {"+2m", 2min},     {"10us", 10us},            {"10µs", 10us},   {"3ns", 3ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << d.error().What();
    EXPECT_EQ(*d, c.want);
  }
  // A number needs a unit, with a bare 0 as the exception. The long hour count overflows: 64-bit
  // nanoseconds hold about 2.56 million hours.
  for (const char* bad : {"", "-", "5", "1x", "h", ".s", "1.2.3s", "99999999999h", "--1s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad));
  }
}

TEST(ParseTimeTest, FormsAndRanges) {
  LocalZone zone("UTC+2");  // POSIX: two hours behind UTC
  auto zoned = ParseTime(TimeLayout::DateTimeNumericZone, "2024-03-05T07:08:09+0100");
  ASSERT_TRUE(zoned);
  // 07:08:09 at +0100 is 06:08:09 UTC, or 22089 seconds after the midnight at 1709596800.
  EXPECT_EQ(unixSeconds(*zoned), 1709618889);
  auto rfc = ParseTime(TimeLayout::DateTimeRFC3339, "2024-03-05T06:08:09Z");
  ASSERT_TRUE(rfc);
  EXPECT_EQ(*rfc, *zoned);
  EXPECT_EQ(*ParseTime(TimeLayout::DateTimeRFC3339, "2024-03-05T07:08:09+01:00"), *zoned);
  // The hour may have one digit in this layout. 4:08:09 local, two hours behind UTC, is the same
  // 06:08:09 UTC.
  auto oneDigitHour = ParseTime(TimeLayout::DateTimeLocal, "2024-03-05T4:08:09");
  ASSERT_TRUE(oneDigitHour);
  EXPECT_EQ(*oneDigitHour, *zoned);
  auto frac = ParseTime(TimeLayout::DateTimeRFC3339, "2024-03-05T06:08:09.25Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(*frac - *zoned, 250ms);
  auto day = ParseTime(TimeLayout::DateOnly, "2024-03-05");
  ASSERT_TRUE(day);
  // A date alone means local midnight, which is 02:00 UTC in this zone.
  EXPECT_EQ(unixSeconds(*day), 1709596800 + 2 * 3600);

  for (const char* bad : {"2024-13-05", "2024-02-30", "2024-3-05", "20240305", "2024-03-05x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(TimeLayout::DateOnly, bad));
  }
  // Hours stop at 23, and a layout accepts only its own zone form: none for local time, and no
  // colon in the numeric offset.
  EXPECT_FALSE(ParseTime(TimeLayout::DateTimeLocal, "2024-03-05T24:00:00"));
  EXPECT_FALSE(ParseTime(TimeLayout::DateTimeLocal, "2024-03-05T06:08:09Z"));
  EXPECT_FALSE(ParseTime(TimeLayout::DateTimeNumericZone, "2024-03-05T06:08:09+01:00"));

  // Years a time point cannot hold fail rather than wrap around.
  for (const char* far : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1677-09-21T00:00:00Z"}) {
    SCOPED_TRACE(far);
    auto got = ParseTime(TimeLayout::DateTimeRFC3339, far);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(),
              fmt::format("parsing time \"{}\": time out of range (1677-09-22 to 2262-04-11)", far));
  }
  EXPECT_TRUE(ParseTime(TimeLayout::DateTimeRFC3339, "2262-04-11T00:00:00Z"));
}

TEST(FormatRFC3339LocalTest, ZoneOffsetOrZ) {
  auto t = *ParseTime(TimeLayout::DateTimeRFC3339, "2024-03-05T06:08:09Z");
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T06:08:09Z");
  }
  {
    // POSIX signs are reversed: a minus means ahead of UTC, so 06:08:09 becomes 11:38:09 and
    // prints as +05:30.
    LocalZone zone("UTC-05:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T11:38:09+05:30");
  }
  {
    LocalZone zone("UTC+3");
    EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T03:08:09-03:00");
  }
}

}  // namespace
}  // namespace rigkit::util
