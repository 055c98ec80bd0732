// What steers the report program's HTTPS client: a server's redirect
// Location, and the HTTPS_PROXY and NO_PROXY values of the environment.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/query/https_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string location = in.ConsumeRandomLengthString(512);
  const std::string host = in.ConsumeRandomLengthString(128);
  const std::string proxy = in.ConsumeRandomLengthString(256);
  const std::string noProxy = in.ConsumeRemainingBytesAsString();
  auto target = rigkit::report::query::RedirectTarget("https://127.0.0.1:8443/a/b.json", location);
  // A redirect never leaves https.
  if (target && !target->starts_with("https://")) __builtin_trap();
  auto chosen = rigkit::report::query::ChooseProxy(host, "443", proxy, noProxy);
  if (chosen && *chosen && ((*chosen)->Host.empty() || (*chosen)->Port.empty())) __builtin_trap();
  return 0;
}
