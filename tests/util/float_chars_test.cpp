#include "util/float_chars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace rigkit::util {
namespace {

// The library's std::from_chars is the reference: the replacement must
// agree with it on where it stops, the error and the value.
template <class T>
void expectSameAsStd(const std::string& text) {
  SCOPED_TRACE(text);
  const char* first = text.data();
  const char* last = first + text.size();
  T want = 42, got = 42;
  auto w = std::from_chars(first, last, want);
  auto g = FloatFromChars(first, last, got);
  EXPECT_EQ(g.ptr - first, w.ptr - first);
  EXPECT_EQ(static_cast<int>(g.ec), static_cast<int>(w.ec));
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got));
    EXPECT_EQ(std::signbit(got), std::signbit(want));
  } else {
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(T)), 0) << got << " vs " << want;
  }
}

TEST(FloatCharsTest, AgreesWithTheStandardLibrary) {
  const std::string cases[] = {
      // ordinary numbers, and where they stop
      "0", "-0", "1", "2.5", "-2.5", "1e3", "1E3", "1e+3", "1e-3", ".5", "-.5", "5.", "007", "1.25x",
      "1e", "1e+", "1e-x", "3.14159265358979323846264338327950288", "0.1", "123456789012345678901234567890",
      // not numbers
      "", "-", ".", "-.", "e5", "+1", " 1", "\t1", "x", "--1", "0x10", "0x1p3", "1,5",
      // range: overflow, underflow to zero, subnormal, zero with a huge exponent
      "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.2250738585072014e-308", "1e-310",
      "0e999999", "0.0000e-999", "3.4028235e38", "3.5e38", "1e-46", "1e-40",
      // infinity and not-a-number in any case, with and without a payload
      "inf", "-inf", "INF", "Infinity", "-INFINITY", "infin", "infinityx", "nan", "-nan", "NaN",
      "nan(123)", "nan(abc_Z9)", "nan(", "nan(1", "nan()", "nan(-)", "in", "na",
  };
  for (const auto& c : cases) {
    expectSameAsStd<double>(c);
    expectSameAsStd<float>(c);
  }
  // A mantissa longer than any buffer, and one whose digits are all zero.
  expectSameAsStd<double>("0." + std::string(500, '0') + "1");
  expectSameAsStd<double>(std::string(400, '9'));
  expectSameAsStd<double>("0." + std::string(500, '0') + "e5");
}

}  // namespace
}  // namespace rigkit::util
