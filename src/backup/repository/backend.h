// Backup repository locations turned into backends: where the database is
// told the backup lies, the CONFIG and CREDENTIALS objects it is given, and
// the repository opened as a bucket for the suite's own reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/repository/bucket.h"
#include "backup/repository/location.h"
#include "io/api.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::backup::repository {

using Scheme = std::string;
inline constexpr std::string_view kSchemeS3 = "s3";
inline constexpr std::string_view kSchemeGS = "gs";
inline constexpr std::string_view kSchemeAzure = "azure";
inline constexpr std::string_view kSchemeFile = "file";

class Backend {
 public:
  virtual ~Backend() = default;
  // The CONFIG object as compact JSON text, or none.
  [[nodiscard]] virtual std::optional<std::string> BackupConfig() const = 0;
  // The CREDENTIALS object as compact JSON text, or none.
  [[nodiscard]] virtual std::optional<std::string> BackupCredentials() const = 0;
  [[nodiscard]] virtual std::string Path() const = 0;
  // A new bucket whose keys are relative to the repository's prefix.
  [[nodiscard]] virtual Result<std::unique_ptr<Bucket>> PrefixedBucket(const Context& ctx) const = 0;
  [[nodiscard]] virtual Scheme GetScheme() const = 0;
};

struct ConfigS3 {
  std::string Region;
  std::string EndpointURL;
  std::string ACL;
  std::string SSE;
  std::string KeyID;
  std::string SSECustomer;
  std::string KeyIDCustomer;
  std::string MD5;
  bool CompatibilityMode = false;

  [[nodiscard]] std::string JSON() const;
  bool operator==(const ConfigS3&) const = default;
};

struct CredentialsS3 {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string RoleARN;

  [[nodiscard]] std::string JSON() const;
  bool operator==(const CredentialsS3&) const = default;
};

struct BackendS3 final : Backend {
  std::string BucketName;
  std::string KeyPrefix;
  std::optional<CredentialsS3> Credentials;
  std::optional<ConfigS3> Config;

  std::optional<std::string> BackupConfig() const override;
  std::optional<std::string> BackupCredentials() const override;
  std::string Path() const override;
  Result<std::unique_ptr<Bucket>> PrefixedBucket(const Context& ctx) const override;
  Scheme GetScheme() const override { return Scheme(kSchemeS3); }
};

// The Google credentials document as found, kept as its bytes.
struct CredentialsGS {
  std::string Document;
};

struct BackendGS final : Backend {
  std::string BucketName;
  std::string Prefix;
  std::optional<std::map<std::string, std::string>> Config;
  std::optional<CredentialsGS> Credentials;

  std::optional<std::string> BackupConfig() const override;
  std::optional<std::string> BackupCredentials() const override;
  std::string Path() const override;
  Result<std::unique_ptr<Bucket>> PrefixedBucket(const Context& ctx) const override;
  Scheme GetScheme() const override { return Scheme(kSchemeGS); }
};

struct CredentialsAzure {
  std::string Account;
  std::string Key;
};

struct BackendAzure final : Backend {
  std::string Container;
  std::string BlobPrefix;
  CredentialsAzure Credentials;

  std::optional<std::string> BackupConfig() const override { return std::nullopt; }
  std::optional<std::string> BackupCredentials() const override;
  std::string Path() const override;
  Result<std::unique_ptr<Bucket>> PrefixedBucket(const Context& ctx) const override;
  Scheme GetScheme() const override { return Scheme(kSchemeAzure); }
};

struct BackendFile final : Backend {
  std::string Dir;

  std::optional<std::string> BackupConfig() const override { return std::nullopt; }
  std::optional<std::string> BackupCredentials() const override { return std::nullopt; }
  std::string Path() const override { return Dir; }
  Result<std::unique_ptr<Bucket>> PrefixedBucket(const Context& ctx) const override;
  Scheme GetScheme() const override { return Scheme(kSchemeFile); }
};

[[nodiscard]] Result<std::unique_ptr<Backend>> NewBackend(const Context& ctx, std::string_view location, io::API& io);
[[nodiscard]] Result<std::unique_ptr<Backend>> NewBackendFromURL(const Context& ctx, const LocationURL& url, io::API& io);
[[nodiscard]] Result<std::unique_ptr<BackendS3>> NewBackendS3(const Context& ctx, const LocationURL& url, io::API& io);
[[nodiscard]] Result<std::unique_ptr<BackendGS>> NewBackendGS(const Context& ctx, const LocationURL& url, io::API& io);
[[nodiscard]] Result<std::unique_ptr<BackendAzure>> NewBackendAzure(const Context& ctx, const LocationURL& url, io::API& io);
[[nodiscard]] Result<std::unique_ptr<BackendAzure>> NewBackendAzureWithEnvVars(
    const Context& ctx, const LocationURL& url, io::API& io, const std::map<std::string, std::string>& env);
[[nodiscard]] Result<std::unique_ptr<BackendFile>> NewBackendFile(const Context& ctx, const LocationURL& url);

// The static S3 credential sources asked in turn (the environment, then the
// shared credentials file), with the role looked up when one yields keys.
[[nodiscard]] std::optional<CredentialsS3> LookupCredentialsS3();

// The access key, secret and session token of the environment (both
// spellings) or, failing that, of the shared credentials file's profile.
struct StaticKeysS3 {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};
[[nodiscard]] std::optional<StaticKeysS3> StaticCredentialsS3();

// The CONFIG of an S3 location from its query; none without query keys.
[[nodiscard]] Result<std::optional<ConfigS3>> ConfigS3FromQuery(std::string_view rawQuery);

// Every form in which a secret can reach a command line, an error text or a
// log line: as given, and as it stands escaped inside JSON text.
[[nodiscard]] std::vector<std::string> SecretForms(std::string_view secret);

// The text of a JSON document with the white space between its tokens
// removed; the tokens themselves are kept byte for byte.
[[nodiscard]] std::string CompactJSONText(std::string_view doc);

// The store clients, kept out of the programs that do not need them: the
// programs that do install them before opening a bucket.
struct StoreClients {
  std::function<Result<std::unique_ptr<Bucket>>(const Context&, const BackendS3&)> OpenS3;
  std::function<Result<std::unique_ptr<Bucket>>(const Context&, const BackendGS&)> OpenGS;
  std::function<Result<std::unique_ptr<Bucket>>(const Context&, const BackendAzure&)> OpenAzure;
  // Google's application-default lookup for the scope: the JSON document the
  // credentials came from, or none when they came from no document.
  std::function<Result<std::optional<std::string>>(const Context&, std::string_view scope)> GoogleDefaultCredentials;
};
void InstallStoreClients(StoreClients clients);

inline constexpr std::string_view kScopeReadWrite = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kScopeCloudPlatform = "https://www.googleapis.com/auth/cloud-platform";

}  // namespace rigkit::backup::repository
