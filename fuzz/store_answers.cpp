// Answers of the object stores and their credential services: listing
// pages, error documents, AssumeRole answers, credentials documents and
// OAuth2 tokens, and the Content-Length of an object's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/stores/aws_credentials.h"
#include "backup/stores/gcs.h"
#include "backup/stores/google_credentials.h"
#include "backup/stores/paged.h"
#include "backup/stores/xml_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rigkit::backup::stores;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseS3ListPage(text);
  (void)ParseAzureListPage(text);
  (void)ParseStoreError(text);
  (void)ParseAssumeRoleResponse(text);
  (void)ParseCredentialsDocument(text);
  (void)ParseUTCTime(text);
  (void)ParseGCSListPage(text);
  (void)ParseGoogleToken(text);
  (void)ParseContentLength(text);
  return 0;
}
