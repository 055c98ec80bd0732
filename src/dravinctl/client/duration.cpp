/*
 * Writes a duration as text for dravinctl flags, in the largest fitting unit: 1,500 ns becomes
 * 1.5µs, 90 s becomes 1m30s.
 */
#include <cstdint>
#include <string>

#include "dravinctl/client/args.h"

namespace rigkit::dravinctl::client {

namespace {

// `v` / 10^digits written with its fraction, trailing zeros dropped.
std::string fixed(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // Restores leading zeros lost by to_string: 1,050,000 with 6 digits leaves "50000", padded to
  // "050000", giving 1.05 and not 1.5.
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Adding 1 before negating avoids overflow for the smallest 64-bit value, whose magnitude does
  // not fit in int64.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixed(u, 3) + "\u00b5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    std::string secs = fixed(u % 60'000'000'000ULL, 9) + "s";
    std::uint64_t mins = u / 60'000'000'000ULL;
    if (mins == 0) {
      out = secs;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + secs;
    } else {
      // Zero parts are kept after the hours: 3600 s gives 1h0m0s.
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace rigkit::dravinctl::client
