// The Azure Blob Storage client behind a repository's bucket, signing with
// the account's shared key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "util/context.h"
#include "util/http.h"

namespace rigkit::backup::stores {

// The version of the REST interface every request asks for.
inline constexpr const char* kAzureVersion = "2021-08-06";

// The Blob service of an account: DRAVIN_AZURE_BLOB_ENDPOINT when set, else
// the account's public address. The endpoint may carry the account in its
// path (as emulators do).
[[nodiscard]] std::string AzureBlobEndpoint(std::string_view account);

struct AzureRequest {
  std::string Method = "GET";
  // Below the endpoint, percent-encoded as sent ("/container/blob").
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;  // not encoded
  util::HttpHeaders Headers;                                 // x-ms-* and others
  std::string_view Body;
};

// The SharedKey string to sign of a request to `url` (the whole address,
// query included) with the given headers.
[[nodiscard]] std::string AzureStringToSign(std::string_view account, const std::string& method, std::string_view url,
                                            const util::HttpHeaders& headers);

// Signs and sends one request; `key` is the account key in base64.
[[nodiscard]] Result<std::unique_ptr<util::HttpResponse>> AzureSend(const Context& ctx, std::string_view account,
                                                                    std::string_view key, const AzureRequest& req);

[[nodiscard]] Result<std::unique_ptr<repository::Bucket>> OpenAzureBucket(const Context& ctx,
                                                                          const repository::BackendAzure& backend);

}  // namespace rigkit::backup::stores
