/*
 * Converts between bytes and base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit digits, or the reverse. One alphabet string serves both directions: the
 * encoder indexes it, the decoder uses a table built from it at compile time. The decoder checks
 * the whole text before it builds output.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace rigkit::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character, -1 for every other byte.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

Error illegalAt(std::size_t i) { return Errorf("illegal base64 data at input byte {}", i); }

}  // namespace

// Encoded here rather than by the crypto library: the registry key is
// decoded at every program start, and loading that library costs more than
// the whole start otherwise does.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  // Goes through unsigned char so that a byte of 0x80 or more does not sign-extend over its
  // neighbours in n.
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two digits and "==", two give three and "=": "M" (0x4d) becomes 0x4d0000,
  // digits 19 and 16, so "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may only fill the last one or two places of a text whose length is a multiple of
      // four.
      if (i + 2 < text.size() || text.size() % 4 != 0) return Fail(illegalAt(i));
      if (i + 1 < text.size() && text[i + 1] != '=') return Fail(illegalAt(i + 1));
      pad = text.size() - i;
      break;
    }
    if (kValues[static_cast<unsigned char>(c)] < 0) return Fail(illegalAt(i));
  }
  if (text.size() % 4 != 0) return Fail(illegalAt(text.size()));

  std::string out;
  out.reserve(3 * (text.size() / 4));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits; the bytes it yields are cut off by the resize at the end.
      int8_t v = text[i + k] == '=' ? 0 : kValues[static_cast<unsigned char>(text[i + k])];
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    out += static_cast<char>(n >> 8 & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace rigkit::util
