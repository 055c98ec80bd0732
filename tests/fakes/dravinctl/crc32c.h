// The simulated server's CRC-32C, a plain table of its own: the checksum
// chains it records are an oracle independent of the suite's validation,
// and test fixtures that build backups by hand take their chains from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rigkit::testing::sim {

inline uint32_t TableCrc32c(std::string_view data, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace rigkit::testing::sim
