// The S3 client behind a repository's bucket.
#pragma once

#include <memory>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "util/context.h"

namespace rigkit::backup::stores {

// Opens the backend's bucket: credentials from the default chain (through
// AssumeRole when the backend has a role), the region and endpoint of its
// CONFIG. The key prefix is not applied here.
[[nodiscard]] Result<std::unique_ptr<repository::Bucket>> OpenS3Bucket(const Context& ctx,
                                                                       const repository::BackendS3& backend);

// Where requests go: the endpoint (scheme, host and port, and a base path),
// and whether the bucket is in the path or in the host name.
struct S3Address {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // with the port when it is not the scheme's default
  std::string BasePath;
  bool PathStyle = false;
};

// Whether the bucket's name can stand as the first label of the store's
// host name (3 to 63 lower-case letters, digits and inner hyphens).
[[nodiscard]] bool VirtualHostable(std::string_view bucket);

// The address of `bucket` for the CONFIG's endpoint (none: the public one of
// the region, with the bucket in the host name when it can stand there and
// in the path otherwise).
[[nodiscard]] S3Address S3AddressFor(std::string_view bucket, std::string_view endpointURL, std::string_view region);

// The request path of a key: every byte percent-encoded but the unreserved
// ones and "/", so the key reaches the store exactly as given.
[[nodiscard]] std::string S3Path(const S3Address& addr, std::string_view bucket, std::string_view key);

}  // namespace rigkit::backup::stores
