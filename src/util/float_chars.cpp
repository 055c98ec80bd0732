/*
 * Parses a float or double in two passes. A scan first finds where the number ends and whether it
 * is inf or nan; those two are built directly, and other numbers are copied into a terminated
 * string for the C library to convert. The scan alone decides the end pointer handed back, so
 * hexadecimal, which strtod would accept, never reaches it: "0x10" is read as 0 and ends at the x.
 */
#include "util/float_chars.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace rigkit::util {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether [p, last) starts with `word` in any case.
bool startsWithWord(const char* p, const char* last, const char* word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(last - p) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(p[i]) != word[i]) return false;
  }
  return true;
}

struct Scan {
  const char* end = nullptr;  // nullptr: no number at all
  bool special = false;       // inf or nan
  bool nan = false;
  bool nonzeroDigit = false;
};

Scan scan(const char* first, const char* last) {
  Scan s;
  const char* p = first;
  if (p != last && *p == '-') ++p;
  if (startsWithWord(p, last, "inf")) {
    s.special = true;
    s.end = p + (startsWithWord(p, last, "infinity") ? 8 : 3);
    return s;
  }
  if (startsWithWord(p, last, "nan")) {
    s.special = s.nan = true;
    p += 3;
    s.end = p;
    if (p != last && *p == '(') {
      const char* q = p + 1;
      while (q != last && (isDigit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) ++q;
      // Without the closing parenthesis the number ends after the bare word: "nan(ab" consumes
      // three characters.
      if (q != last && *q == ')') s.end = q + 1;
    }
    return s;
  }
  bool any = false;
  while (p != last && isDigit(*p)) {
    any = true;
    s.nonzeroDigit |= *p != '0';
    ++p;
  }
  if (p != last && *p == '.') {
    ++p;
    while (p != last && isDigit(*p)) {
      any = true;
      s.nonzeroDigit |= *p != '0';
      ++p;
    }
  }
  // A lone "-" or "." has no digit, so end stays null and parse reports invalid_argument.
  if (!any) return s;
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != last && (*q == '+' || *q == '-')) ++q;
    // An exponent counts only with a digit: "2e+" ends after the 2.
    if (q != last && isDigit(*q)) {
      while (q != last && isDigit(*q)) ++q;
      p = q;
    }
  }
  s.end = p;
  return s;
}

locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

template <class T>
T strto(const char* s, char** end) {
  // Converting straight to float rounds once; going through double could round twice.
  if constexpr (std::is_same_v<T, float>) {
    return strtof_l(s, end, cLocale());
  } else {
    return strtod_l(s, end, cLocale());
  }
}

template <class T>
std::from_chars_result parse(const char* first, const char* last, T& value) {
  Scan s = scan(first, last);
  if (s.end == nullptr) return {first, std::errc::invalid_argument};
  if (s.special) {
    bool negative = *first == '-';
    T v = s.nan ? std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::infinity();
    value = negative ? -v : v;
    return {s.end, std::errc()};
  }
  // strtod needs a terminated string; the scanned text holds only digits,
  // a sign, a point and an exponent, so it reads exactly what was scanned.
  std::string text(first, s.end);
  // strtod sets errno on failure but does not clear it, so an old ERANGE would mislead the test
  // below.
  errno = 0;
  char* end = nullptr;
  T v = strto<T>(text.c_str(), &end);
  // ERANGE can also come with a subnormal result, which is kept: for double, 1e-310 is stored,
  // while 1e-400 becomes zero despite a nonzero digit and is refused.
  if (errno == ERANGE && (std::isinf(v) || (v == 0 && s.nonzeroDigit))) {
    return {s.end, std::errc::result_out_of_range};
  }
  value = v;
  return {s.end, std::errc()};
}

}  // namespace

std::from_chars_result FloatFromChars(const char* first, const char* last, double& value) {
  return parse(first, last, value);
}

std::from_chars_result FloatFromChars(const char* first, const char* last, float& value) {
  return parse(first, last, value);
}

}  // namespace rigkit::util
