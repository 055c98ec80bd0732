/*
 * Measures and cuts UTF-8 text by terminal columns rather than bytes. Both public functions walk
 * the text with NextUnit, which returns the byte length and column width of one character, stray
 * byte or escape sequence, so they agree on where units begin and how wide they are. Widths come
 * from two constant range tables searched by InRanges. Nothing is kept between calls, and
 * malformed input is measured byte by byte instead of being rejected.
 */
#include "io/output/display_width.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace rigkit::io::output {
namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// East Asian Wide (W) and Fullwidth (F) blocks.
constexpr std::array kWide = {
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x16FE4},
    Range{0x17000, 0x18CFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F320},
    Range{0x1F32D, 0x1F335}, Range{0x1F337, 0x1F37C}, Range{0x1F37E, 0x1F393}, Range{0x1F3A0, 0x1F3CA},
    Range{0x1F3CF, 0x1F3D3}, Range{0x1F3E0, 0x1F3F0}, Range{0x1F3F4, 0x1F3F4}, Range{0x1F3F8, 0x1F43E},
    Range{0x1F440, 0x1F440}, Range{0x1F442, 0x1F4FC}, Range{0x1F4FF, 0x1F53D}, Range{0x1F54B, 0x1F54E},
    Range{0x1F550, 0x1F567}, Range{0x1F57A, 0x1F57A}, Range{0x1F595, 0x1F596}, Range{0x1F5A4, 0x1F5A4},
    Range{0x1F5FB, 0x1F64F}, Range{0x1F680, 0x1F6C5}, Range{0x1F6CC, 0x1F6CC}, Range{0x1F6D0, 0x1F6D2},
    Range{0x1F6D5, 0x1F6D7}, Range{0x1F6EB, 0x1F6EC}, Range{0x1F6F4, 0x1F6FC}, Range{0x1F7E0, 0x1F7EB},
    Range{0x1F90C, 0x1F93A}, Range{0x1F93C, 0x1F945}, Range{0x1F947, 0x1F9FF}, Range{0x1FA70, 0x1FAFF},
    Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Like kWide, this must stay sorted by `lo` and free of overlaps, because InRanges searches it by
// halving.
constexpr std::array kZero = {
    Range{0x0300, 0x036F}, Range{0x200B, 0x200F}, Range{0x20D0, 0x20FF},
    Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xE0100, 0xE01EF},
};

template <std::size_t N>
bool InRanges(const std::array<Range, N>& ranges, char32_t c) {
  // Finds the first range that starts after `c`; only the one before it can hold `c`. For 0x0301
  // in kZero the search stops at 0x200B, and stepping back gives 0x0300 to 0x036F, a match.
  // Stopping at the first range means `c` lies below the whole table.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

// One unit of text: a character (or stray byte) or a whole escape sequence.
struct Unit {
  std::size_t len;
  std::size_t width;
  bool escape;
};

// Needs i < s.size(). The length returned is at least 1, so the callers' loops always advance.
Unit NextUnit(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // For ESC "[31m" the scan passes the bracket, skips "31", takes the final "m" and returns length
  // 5, width 0. A sequence cut off by the end of the text takes all that remains.
  if (b == 0x1B) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '[') {
      // CSI: parameters and intermediates, then one final byte 0x40-0x7E.
      ++j;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      if (j < s.size()) ++j;
    } else if (j < s.size()) {
      // Any other escape is taken as ESC plus one byte; an ESC at the very end stands alone.
      ++j;
    }
    return {j - i, 0, true};
  }
  // ASCII control characters, tab and line feed included, count zero columns.
  if (b < 0x80) return {1, (b < 0x20 || b == 0x7F) ? 0u : 1u, false};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  } else {
    return {1, 1, false};
  }
  // A truncated or broken sequence gives up only its first byte, at one column, so the bytes after
  // it are examined afresh.
  if (i + len > s.size()) return {1, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {1, 1, false};
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (InRanges(kZero, cp)) return {len, 0, false};
  return {len, InRanges(kWide, cp) ? 2u : 1u, false};
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = NextUnit(text, i);
    width += u.width;
    i += u.len;
  }
  return width;
}

std::string CutToWidth(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t used = 0;
  // Once a character fails to fit, all later ones are dropped, even narrower ones, so the result
  // stays a prefix: two wide characters and "a" cut to 3 columns give just the first wide one. A
  // combining mark directly after an exact fit is still kept, as it adds no width.
  bool full = false;
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = NextUnit(text, i);
    if (u.escape) {
      out.append(text.substr(i, u.len));
    } else if (!full && used + u.width <= width) {
      out.append(text.substr(i, u.len));
      used += u.width;
    } else {
      full = true;
    }
    i += u.len;
  }
  return out;
}

}  // namespace rigkit::io::output
