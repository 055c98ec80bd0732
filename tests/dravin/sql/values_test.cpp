/*
 * Checks how text cells of an SQL result become C++ values: ParseTime reads a date, with or
 * without a time, as a UTC time point, and ParseCell converts an optional string to the type of
 * the field it is given. Both return a result that tests true on success and otherwise carries an
 * error. The cases sit mostly at the edges of a format or a numeric range.
 */
#include "dravin/sql/values.h"

#include <gtest/gtest.h>

namespace rigkit::dravin::sql {
namespace {

using namespace std::chrono;

TEST(ParseTime, DatesAndTimesReadAsUTC) {
  const SqlTime day = sys_days{year{2026} / 12 / 15};
  struct Case {
    const char* text;
    SqlTime want;
  };
  // 3723s is 01:02:03, that is 3600 + 120 + 3. A fraction is scaled by its number of digits, so .5
  // is 500 ms and .000042 is 42 us. The last case lies one second before the epoch and so needs a
  // negative count.
  const Case cases[] = {
      {"2026-12-15", day},
      {"2026-12-15 01:02:03", day + 3723s},
      {"2026-12-15T01:02:03", day + 3723s},
      {"2026-12-15 01:02:03.5", day + 3723s + 500ms},
      {"2026-12-15 01:02:03.000042", day + 3723s + 42us},
      {"1969-12-31 23:59:59", sys_days{year{1970} / 1 / 1} - 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::ParseTime(c.text);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"", "2026-12", "2026-02-30", "0000-00-00 00:00:00", "2026-12-15 24:00:00",
                          "2026-12-15 01:02:03.", "2026-12-15 01:02:03.1234567", "2026-12-15 1:02:03", "12:00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::ParseTime(bad));
  }
}

// The server's DATETIME reaches from the year 1000 to 9999; a time point
// holds less, and an instant beyond it is an error, not a wrapped value.
TEST(ParseTime, InstantsATimePointCannotHoldAreRefused) {
  // The limits fit a signed 64-bit count of nanoseconds around 1970: the lowest instant falls
  // shortly after midnight on 1677-09-21, so midnight of that day does not fit and midnight of the
  // 22nd does. 0000-02-08 is a real calendar date, so it is the range that refuses it.
  for (const char* text : {"1000-01-01 00:00:00", "1677-09-21", "2262-04-12", "9999-12-31 23:59:59.999999",
                           "0000-02-08"}) {
    SCOPED_TRACE(text);
    auto got = detail::ParseTime(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(),
              fmt::format("converting \"{}\" to time: time out of range (1677-09-22 to 2262-04-11)", text));
  }
  EXPECT_TRUE(detail::ParseTime("1677-09-22"));
  EXPECT_TRUE(detail::ParseTime("2262-04-11 00:00:00"));
}

TEST(ParseCell, NumbersAndFlagsAreCheckedAgainstTheirField) {
  std::int8_t small = 0;
  EXPECT_TRUE(detail::ParseCell(std::optional<std::string>("-128"), small));
  EXPECT_EQ(small, -128);
  // 128 is one past the top of int8_t and must fail, not wrap to -128.
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("128"), small));
  std::uint16_t port = 0;
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("-1"), port));
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("65536"), port));
  // The whole text has to be the number, so one trailing space is enough to refuse it.
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("3306 "), port));
  EXPECT_TRUE(detail::ParseCell(std::optional<std::string>("3306"), port));
  EXPECT_EQ(port, 3306);
  std::uint64_t big = 0;
  EXPECT_TRUE(detail::ParseCell(std::optional<std::string>("18446744073709551615"), big));
  EXPECT_EQ(big, 18446744073709551615ULL);

  double d = 0;
  EXPECT_TRUE(detail::ParseCell(std::optional<std::string>("-1.5e3"), d));
  EXPECT_EQ(d, -1500);
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>(""), d));
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("1.5x"), d));

  bool flag = false;
  EXPECT_TRUE(detail::ParseCell(std::optional<std::string>("1"), flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(detail::ParseCell(std::optional<std::string>("2"), flag));

  // NULL fits only an optional field, which it empties.
  std::optional<std::int64_t> maybe = 5;
  EXPECT_TRUE(detail::ParseCell(std::nullopt, maybe));
  EXPECT_FALSE(maybe.has_value());
  std::int64_t plain = 5;
  auto null = detail::ParseCell(std::nullopt, plain);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().What(), "converting NULL to integer is unsupported");
}

}  // namespace
}  // namespace rigkit::dravin::sql
