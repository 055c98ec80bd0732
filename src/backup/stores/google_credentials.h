// Google's application-default credentials and the OAuth2 access tokens
// they give.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::backup::stores {

// Where the credentials came from.
enum class GoogleSource { ServiceAccount, AuthorizedUser, Metadata, Unknown };

struct GoogleCredentials {
  GoogleSource Source = GoogleSource::Unknown;
  // The JSON document they came from, as read; none from the metadata
  // service.
  std::optional<std::string> Document;
  std::string Scope;
};

// The lookup: the document named by GOOGLE_APPLICATION_CREDENTIALS, then
// the user's well-known file, then the compute metadata service.
[[nodiscard]] Result<GoogleCredentials> FindDefaultGoogleCredentials(const Context& ctx, std::string_view scope);

// Access tokens for credentials, renewed a minute before they expire.
class GoogleTokenSource {
 public:
  explicit GoogleTokenSource(GoogleCredentials creds) : creds_(std::move(creds)) {}
  [[nodiscard]] Result<std::string> Token(const Context& ctx);

 private:
  std::mutex mu_;
  GoogleCredentials creds_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

// Whether the credentials can give tokens at all (an unknown document
// type cannot).
[[nodiscard]] bool HasTokenSource(const GoogleCredentials& creds);

// A token endpoint's answer: the access token and its lifetime.
struct GoogleToken {
  std::string AccessToken;
  std::chrono::seconds ExpiresIn{0};
};
[[nodiscard]] Result<GoogleToken> ParseGoogleToken(std::string_view json);

// The signed assertion a service account sends for a token.
[[nodiscard]] Result<std::string> ServiceAccountAssertion(std::string_view document, std::string_view scope,
                                                          std::chrono::system_clock::time_point now);

}  // namespace rigkit::backup::stores
