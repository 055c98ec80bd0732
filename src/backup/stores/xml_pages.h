// The XML answers of S3, its token service and Azure Blob Storage, read
// into what the clients use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::backup::stores {

struct ListPage {
  std::vector<std::string> Keys;
  std::vector<std::string> Prefixes;
  // Where the next page starts (a continuation token, marker or Azure
  // marker); empty on the last page.
  std::string Next;
  bool Truncated = false;
};

// ListBucketResult of either listing version.
[[nodiscard]] Result<ListPage> ParseS3ListPage(std::string_view xml);

// EnumerationResults of List Blobs.
[[nodiscard]] Result<ListPage> ParseAzureListPage(std::string_view xml);

// The Code and Message of an S3 or Azure error document, when it is one.
struct StoreErrorText {
  std::string Code;
  std::string Message;
};
[[nodiscard]] std::optional<StoreErrorText> ParseStoreError(std::string_view xml);

struct TemporaryCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Expiration;  // RFC 3339, possibly empty
};

// AssumeRoleResponse of the token service.
[[nodiscard]] Result<TemporaryCredentials> ParseAssumeRoleResponse(std::string_view xml);

}  // namespace rigkit::backup::stores
