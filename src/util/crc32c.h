// CRC-32C (Castagnoli): the checksum the database records for each object
// of a backup. The processor's CRC instruction is used where there is one,
// a table otherwise; both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rigkit::util {

// The running CRC-32C of a stream fed in pieces.
class Crc32c {
 public:
  void Update(std::string_view data) { crc_ = Crc32cExtend(crc_, data.data(), data.size()); }
  uint32_t Sum() const { return crc_; }
  // 8 lower-case hexadecimal digits, most significant byte first.
  std::string Hex() const;

  // `crc` (of the bytes before) extended over `n` more bytes.
  static uint32_t Crc32cExtend(uint32_t crc, const void* data, std::size_t n);

 private:
  uint32_t crc_ = 0;
};

inline uint32_t Crc32cOf(std::string_view data) { return Crc32c::Crc32cExtend(0, data.data(), data.size()); }

namespace crc32c_detail {
// The two ways of computing it, for tests that compare them.
uint32_t ExtendTable(uint32_t crc, const void* data, std::size_t n);
// Whether this processor has the instruction; ExtendHardware may be called
// only then.
bool HardwareAvailable();
uint32_t ExtendHardware(uint32_t crc, const void* data, std::size_t n);
}  // namespace crc32c_detail

}  // namespace rigkit::util
