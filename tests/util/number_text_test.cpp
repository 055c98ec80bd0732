/*
 * Runs the same texts through the signed, unsigned and floating-point readers to show where they
 * differ, then pins the error messages. A sign is accepted by the signed and floating-point
 * readers but not by the unsigned ones. The integer readers refuse 1e4 and 3600.0 even though both
 * are whole numbers.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace rigkit::util {
namespace {

// One row per text; each column is what one reader makes of it ("" when it
// fails, with the error text in `err` for the signed reader's failures).
TEST(NumberTextTest, OneTableForEveryReader) {
  struct Case {
    std::string text;
    // A double cannot hold the largest 64-bit values exactly, so the f64 column shows the nearest
    // one: 9223372036854775807 reads back as 9223372036854775808.
    std::string i64, u64, u32, f64;
  } cases[] = {
      {"0", "0", "0", "0", "0"},
      {"42", "42", "42", "42", "42"},
      {"+7", "7", "", "", "7"},
      {"-7", "-7", "", "", "-7"},
      {"4294967295", "4294967295", "4294967295", "4294967295", "4294967295"},
      {"4294967296", "4294967296", "4294967296", "", "4294967296"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", "", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808", "", "", "-9223372036854775808"},
      {"18446744073709551615", "", "18446744073709551615", "", "18446744073709551616"},
      {"1e4", "", "", "", "10000"},
      {"3600.0", "", "", "", "3600"},
      {"0.01", "", "", "", "0.01"},
      {"", "", "", "", ""},
      {" 1", "", "", "", ""},
      {"1 ", "", "", "", ""},
      {"+", "", "", "", ""},
      {"+-1", "", "", "", ""},
      {"0x10", "", "", "", ""},
      {"12abc", "", "", "", ""},
      {"1e999", "", "", "", ""},
  };
  auto show = [](const auto& r) { return r ? std::to_string(*r) : std::string(); };
  auto showFloat = [](const Result<double>& r) {
    if (!r) return std::string();
    std::string s = std::to_string(*r);
    // std::to_string prints six decimals, so 0.010000 is cut to 0.01. For 3600.000000 the trimming
    // stops at the point, which the next step drops, leaving 3600 with its own zeros intact.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(ParseInt64(c.text)), c.i64);
    EXPECT_EQ(show(ParseUint64(c.text)), c.u64);
    EXPECT_EQ(show(ParseUint32(c.text)), c.u32);
    EXPECT_EQ(showFloat(ParseFloat64(c.text)), c.f64);
  }
}

// Text that is not a number and a number too large for the type get different messages, and both
// quote the input.
TEST(NumberTextTest, ErrorTexts) {
  EXPECT_EQ(ParseInt64("abc").error().What(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseInt64("99999999999999999999").error().What(), "parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseUint32("4294967296").error().What(), "parsing \"4294967296\": value out of range");
  EXPECT_EQ(ParseUint64("-1").error().What(), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseFloat64("1e999").error().What(), "parsing \"1e999\": value out of range");
}

}  // namespace
}  // namespace rigkit::util
