// A proxy's reply to the report program's CONNECT request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/query/https_get.h"

// Lets a refused reply pass, but traps if an accepted one lacks a three-digit status or a header
// end within the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto r = rigkit::report::query::ParseConnectReply(raw);
  // The size bounds come first: below 4 the subtraction would wrap and substr would throw.
  if (r && (r->HeaderSize > raw.size() || r->HeaderSize < 4 || r->Status < 100 || r->Status > 999 ||
            raw.substr(r->HeaderSize - 4, 4) != "\r\n\r\n")) {
    __builtin_trap();
  }
  return 0;
}
