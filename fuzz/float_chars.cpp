// The float reader against the standard library's std::from_chars, for
// double and float: the same characters consumed, the same error and the
// same value, bit for bit (NaN payloads aside), on any text.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "util/float_chars.h"

namespace {

template <class T>
void Compare(const char* first, const char* last) {
  using rigkit::fuzz::Check;
  // A value that neither reader may touch when it fails.
  const T sentinel = static_cast<T>(0.3125);
  T ours = sentinel;
  T theirs = sentinel;
  auto a = rigkit::util::FloatFromChars(first, last, ours);
  auto b = std::from_chars(first, last, theirs, std::chars_format::general);
  const std::string text(first, last);
  Check(a.ptr == b.ptr, "the float reader stops elsewhere than std::from_chars", text);
  Check(a.ec == b.ec, "the float reader fails otherwise than std::from_chars", text);
  if (std::isnan(ours) || std::isnan(theirs)) {
    Check(std::isnan(ours) && std::isnan(theirs), "the float reader reads NaN otherwise", text);
    return;
  }
  Check(std::memcmp(&ours, &theirs, sizeof(T)) == 0, "the float reader reads another value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In a buffer of its own so that a read past the end is caught.
  const char* first = reinterpret_cast<const char*>(data);
  Compare<double>(first, first + size);
  Compare<float>(first, first + size);
  return 0;
}
