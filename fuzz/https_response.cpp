// The report program's HTTPS client reads whatever a server replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/query/https_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = rigkit::report::query::ParseHttpResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
