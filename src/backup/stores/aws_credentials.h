// Where S3 requests get their keys: the default chain (environment, shared
// credentials file, container credentials, instance role) and the token
// service's AssumeRole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::backup::stores {

struct AwsCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // When temporary credentials stop working; none for lasting ones.
  std::optional<std::chrono::system_clock::time_point> Expires;
};

// The first source of the default chain that yields keys.
[[nodiscard]] Result<AwsCredentials> DefaultChainCredentials(const Context& ctx);

// Temporary credentials for the role from the token service, asked with
// `base`; `region` picks the service's regional address.
[[nodiscard]] Result<AwsCredentials> AssumeRole(const Context& ctx, const AwsCredentials& base, std::string_view roleARN,
                                                std::string_view region);

// A credentials document of the container service or the instance metadata
// service (AccessKeyId, SecretAccessKey, Token, Expiration).
[[nodiscard]] Result<AwsCredentials> ParseCredentialsDocument(std::string_view json);

// An RFC 3339 time in UTC ("2026-01-02T03:04:05Z", fractions allowed).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseUTCTime(std::string_view text);

}  // namespace rigkit::backup::stores
