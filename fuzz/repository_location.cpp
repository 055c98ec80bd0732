// Repository locations as operators write them on the command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/repository/backend.h"
#include "backup/repository/location.h"

// Feeds any bytes to the text helpers, then only what parses as a URL to the key prefix, S3 query
// and file backend code; results are dropped, so only a fault fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rigkit::backup::repository;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Quote(text);
  (void)CompactJSONText(text);
  (void)MaskLocation(text);
  auto url = ParseRequestURI(text);
  if (!url) return 0;
  (void)KeyPrefixOf(url->Path);
  // A successful result may still hold no config, so both layers are tested before the double
  // dereference.
  if (auto config = ConfigS3FromQuery(url->RawQuery); config && *config) (void)(*config)->JSON();
  url->Scheme = "file";
  if (auto b = NewBackendFile(rigkit::Context::Background(), *url); b) (void)(*b)->Path();
  return 0;
}
