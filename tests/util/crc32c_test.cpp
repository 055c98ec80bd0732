/*
 * Checks the CRC-32C code against known values and against the simulated server's own
 * implementation. The table path is called directly each time, the hardware path only where the
 * processor offers it, and the Crc32c class is fed whole or in pieces. Whatever the path or the
 * split, the result must be the same.
 */
#include "util/crc32c.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fakes/dravinctl/crc32c.h"

namespace rigkit::util {
namespace {

// Builds n bytes that start at `first` and change by `step`: bytes(32, 31, -1) runs from 31 down
// to 0.
std::string bytes(size_t n, int first, int step) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(first + step * static_cast<int>(i));
  return out;
}

TEST(Crc32cTest, StandardCheckValuesOnBothPaths) {
  struct Case {
    std::string label, data;
    uint32_t want;
  } cases[] = {
      {"empty", "", 0},
      {"check string", "123456789", 0xE3069283u},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AAu},
      {"32 ones", std::string(32, '\xFF'), 0x62A8AB43u},
      {"ascending", bytes(32, 0, 1), 0x46DD794Eu},
      {"descending", bytes(32, 31, -1), 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Crc32cOf(c.data), c.want);
    // The first argument is the CRC of the data so far, and 0 is that of no data at all.
    EXPECT_EQ(crc32c_detail::ExtendTable(0, c.data.data(), c.data.size()), c.want);
    if (crc32c_detail::HardwareAvailable()) {
      EXPECT_EQ(crc32c_detail::ExtendHardware(0, c.data.data(), c.data.size()), c.want);
    }
  }
  Crc32c check;
  check.Update("123456789");
  EXPECT_EQ(check.Hex(), "e3069283");
  Crc32c zero;
  EXPECT_EQ(zero.Hex(), "00000000");  // eight digits even with leading zeros
}

// Any split of a stream, at any alignment, gives the CRC of the whole, on
// both paths and as the simulated server computes it.
TEST(Crc32cTest, PiecesAtAnyAlignmentGiveTheWholeStreamsCrc) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // 4099 is 512 * 8 + 3, so the data does not divide evenly into 8-byte words.
  std::string data(4099, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  const uint32_t whole = testing::sim::TableCrc32c(data);
  // 0 makes the first piece empty, and 4098 leaves a single byte for the rest.
  for (size_t first : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{13}, size_t{4098}}) {
    for (size_t len : {size_t{1}, size_t{5}, size_t{64}, size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << first << "+" << len);
      Crc32c crc;
      crc.Update(std::string_view(data).substr(0, first));
      // substr() clips the last piece: with first 13 and len 1000, the pieces start at 13, 1013,
      // 2013, 3013 and 4013, and the last has 86 bytes.
      for (size_t at = first; at < data.size(); at += len) crc.Update(std::string_view(data).substr(at, len));
      EXPECT_EQ(crc.Sum(), whole);
      uint32_t table = crc32c_detail::ExtendTable(0, data.data(), first);
      // The finished CRC of the first part is passed in as the start for the second, with no other
      // state kept between the calls.
      table = crc32c_detail::ExtendTable(table, data.data() + first, data.size() - first);
      EXPECT_EQ(table, whole);
      if (crc32c_detail::HardwareAvailable()) {
        uint32_t hw = crc32c_detail::ExtendHardware(0, data.data(), first);
        EXPECT_EQ(crc32c_detail::ExtendHardware(hw, data.data() + first, data.size() - first), whole);
      }
    }
  }
}

}  // namespace
}  // namespace rigkit::util
