// Version 4 request signatures of S3 and its token service.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/http.h"

namespace rigkit::backup::stores {

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Request {
  std::string Method;
  // The Host header: the host, with its port unless the scheme's default.
  std::string Host;
  // The request path already percent-encoded as it is sent; signed as is
  // (S3 paths are never normalised).
  std::string CanonicalURI;
  // Query names and values as given (not encoded).
  std::vector<std::pair<std::string, std::string>> Query;
  // Hex SHA-256 of the body, or kUnsignedPayload.
  std::string PayloadHash;
  // "YYYYMMDDTHHMMSSZ".
  std::string AmzDate;
  std::string Region;
  std::string Service;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
};

struct SigV4Signed {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Signature;
  // The query as sent: names and values encoded, sorted.
  std::string CanonicalQuery;
  // Host, x-amz-content-sha256, x-amz-date, the session token when there is
  // one, and Authorization.
  util::HttpHeaders Headers;
};

[[nodiscard]] Result<SigV4Signed> SignV4(const SigV4Request& req);

// The current time as "YYYYMMDDTHHMMSSZ".
std::string AmzDateNow();

}  // namespace rigkit::backup::stores
