/*
 * Computes CRC-32C checksums, with the SSE4.2 instructions where the processor has them and with
 * lookup tables elsewhere. Both paths give the same value for the same bytes, and Crc32cExtend
 * picks one at each call.
 */
#include "util/crc32c.h"

#include <array>
#include <cstring>

#include <fmt/core.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rigkit::util {

namespace crc32c_detail {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reversed Castagnoli

// Eight tables, so the software path takes eight bytes per step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Entry [k][i] is the effect of byte `i` followed by `k` zero bytes. Table 0 must be complete
// first, since each further table is made from the one before it and table 0. The static is built
// once, on first use, even with several threads.
const Tables& tables() {
  static const Tables t = [] {
    Tables out{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      out[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t k = 1; k < 8; ++k) out[k][i] = (out[k - 1][i] >> 8) ^ out[0][out[k - 1][i] & 0xFF];
    }
    return out;
  }();
  return t;
}

}  // namespace

uint32_t ExtendTable(uint32_t crc, const void* data, std::size_t n) {
  const Tables& t = tables();
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the inversion done on return, so calls chain: extending the result for "ab" by "c"
  // equals one call over "abc". With `n` 0 the value comes back unchanged.
  uint32_t c = ~crc;
  while (n >= 8) {
    // Little-endian order of the bytes, as the reflected CRC consumes them.
    uint32_t lo = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    lo ^= c;
    // The running value is folded into the first four bytes only. Byte p[0] has seven bytes after
    // it in the block and so uses table 7, while p[7] has none and uses table 0.
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)

bool HardwareAvailable() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

// The attribute enables SSE4.2 for this function alone, so it may be called only where
// HardwareAvailable() is true; elsewhere the instruction would fault.
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t word;
    // Copied because `data` may have any alignment.
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

#else

bool HardwareAvailable() { return false; }
uint32_t ExtendHardware(uint32_t crc, const void* data, std::size_t n) { return ExtendTable(crc, data, n); }

#endif

}  // namespace crc32c_detail

uint32_t Crc32c::Crc32cExtend(uint32_t crc, const void* data, std::size_t n) {
  if (crc32c_detail::HardwareAvailable()) return crc32c_detail::ExtendHardware(crc, data, n);
  return crc32c_detail::ExtendTable(crc, data, n);
}

// Padded to eight digits, so 0x1a gives "0000001a".
std::string Crc32c::Hex() const { return fmt::format("{:08x}", crc_); }

}  // namespace rigkit::util
