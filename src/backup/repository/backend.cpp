/*
 * Turns a repository location into a Backend for S3, Google Cloud Storage, Azure or a directory.
 * NewBackend parses the text and NewBackendFromURL picks the constructor by scheme. The
 * constructor validates the URL before using its parts; the cloud ones then collect credentials
 * and have io::API hide them. The finished Backend yields the configuration and credentials text
 * and opens its store in PrefixedBucket. Cloud stores are reached through functions set by
 * InstallStoreClients and kept in one table under a mutex, so opening a cloud bucket without its
 * client is an error.
 */
#include "backup/repository/backend.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backup/repository/file_bucket.h"
#include "util/environ.h"
#include "util/ini.h"
#include "util/path.h"
#include "util/file_system.h"

namespace rigkit::backup::repository {
namespace {

// Guards the table that clients() returns. clients() does not lock by itself, so its callers must
// hold this mutex.
std::mutex g_clientsMu;
StoreClients& clients() {
  static StoreClients c;
  return c;
}

template <class Fn>
Fn installed(Fn StoreClients::*member) {
  // The function is returned as a copy, so the lock is released before the client runs and a slow
  // store does not hold up other lookups. A client that was not installed comes back as an empty
  // function, which callers test for.
  std::lock_guard lock(g_clientsMu);
  return clients().*member;
}

Error notLinked(std::string_view store) { return Errorf("the {} store client is not part of this program", store); }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the step through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unset variable and one set to nothing look the same to callers, which only test for an empty
// string.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The steps every scheme shares: the scheme, an opaque text, user information.
Status validateCommon(const LocationURL& url, std::string_view scheme, std::string_view opaqueText) {
  if (url.Scheme != scheme) return Fail(Errorf("expected {} scheme, got {}", Quote(scheme), Quote(url.Scheme)));
  if (!url.Opaque.empty()) return Fail(Error(std::string(opaqueText)));
  if (url.HasUser) return Fail(Errorf("expected no user info, got {}", Quote(MaskUserInfo(url.User))));
  return Ok();
}

// The location as an error may show it: without its query, which can hold
// a customer encryption key (user information is refused before this is
// needed).
std::string shownLocation(const LocationURL& url) { return url.Scheme + "://" + url.Host + url.Path; }

Status validateBucketURL(const LocationURL& url, std::string_view scheme, std::string_view opaqueText) {
  if (auto st = validateCommon(url, scheme, opaqueText); !st) return st;
  if (url.Host.empty()) return Fail(Error("non-empty container (host) expected"));
  // The host is the first element of the statement's path and of the
  // request path: a dot element there would be cleaned or resolved away,
  // and the backup would be looked for in (or deleted from) another place.
  if (url.Host == "." || url.Host == "..") return Fail(Errorf("hostname should not be {}", Quote(url.Host)));
  // The path names keys inside the bucket: ".." would leave it in the
  // statement's path (another bucket) while the key prefix stays inside.
  for (std::string_view p = url.Path; !p.empty();) {
    // Elements are compared whole: "/a/../b" splits into "", "a", ".." and is refused there, while
    // "/a/..b" passes.
    auto slash = p.find('/');
    if (p.substr(0, slash) == "..") {
      return Fail(Errorf("invalid repository location {}: the path must not contain '..'", shownLocation(url)));
    }
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return Ok();
}

// A query that does not parse is an error here, not false; the callers rely on that to refuse it
// together with one that has keys.
Result<bool> hasQueryKeys(std::string_view raw) {
  auto m = util::QueryStringToMap(raw);
  if (!m) return Fail(m.error());
  return !m->empty();
}

Status validateAzureURL(const LocationURL& url) {
  if (auto st = validateBucketURL(url, kSchemeAzure, "opaque URLs are not supported"); !st) return st;
  // A query that does not parse holds keys too.
  auto keys = hasQueryKeys(url.RawQuery);
  if (!keys || *keys) return Fail(Error("query string is not supported"));
  return Ok();
}

Status validateFileURL(const LocationURL& url) {
  if (auto st = validateCommon(url, kSchemeFile, "opaque URLs are not supported"); !st) return st;
  if (url.Host.empty() && url.Path.empty()) return Fail(Error("non-empty path is expected"));
  if (url.Host == "." || url.Host == "..") return Fail(Errorf("hostname should not be {}", Quote(url.Host)));
  // The whole path is searched for "." before "..", so "/a/../." is reported for its "." element.
  for (std::string_view bad : {".", ".."}) {
    std::size_t start = 0;
    std::string_view p = url.Path;
    while (start <= p.size()) {
      auto end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      if (p.substr(start, end - start) == bad) {
        return Fail(Errorf("elements of path should not be {}, got {}", Quote(bad), Quote(url.Path)));
      }
      // After the last element, end equals p.size(), so start moves past it and the loop ends: for
      // "/a" the starts are 0, 1 and 3.
      start = end + 1;
    }
  }
  // A path of just "/" is not empty and gets past the first check, yet it names the root.
  // NewBackendFile builds Dir with the same join, so the two expressions must stay alike for this
  // check to cover the directory really used.
  if (util::JoinPath("/", util::JoinPath(url.Host, url.Path)) == "/") {
    return Fail(Error("backups can not be stored at the root path"));
  }
  auto keys = hasQueryKeys(url.RawQuery);
  if (!keys || *keys) return Fail(Error("config section is not supported"));
  return Ok();
}

std::string joinClean(std::string_view a, std::string_view b) { return util::JoinPath(a, b); }

// Registers each secret in its plain and its JSON-escaped form. Empty values are skipped first,
// because SecretForms would return an empty form for them.
void hideAll(io::API& io, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> forms;
  for (auto s : secrets) {
    if (s.empty()) continue;
    for (auto& f : SecretForms(s)) forms.push_back(std::move(f));
  }
  if (!forms.empty()) io.Hide(forms);
}

// The profile is meaningful only together with ini, so callers check ini before they look anything
// up.
struct SharedFile {
  std::optional<util::IniFile> ini;
  std::string profile;
};

// The shared credentials file and profile the environment names; no file
// when it is missing, unreadable or does not parse.
SharedFile readSharedFile() {
  SharedFile out;
  // A path named by the environment wins; otherwise the file is sought below HOME, and without
  // HOME there is nothing to read.
  std::string path = envOr("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    std::string home = envOr("HOME");
    if (home.empty()) return out;
    path = util::JoinPath(home, ".aws/credentials");
  }
  out.profile = envOr("AWS_PROFILE");
  if (out.profile.empty()) out.profile = "default";
  util::OsFileSystem fs;
  auto text = fs.ReadFile(path);
  if (!text) return out;
  auto ini = util::ParseIni(*text);
  if (ini) out.ini = std::move(*ini);
  return out;
}

// The role is looked up apart from the keys: one from the environment is used even when the keys
// came from the shared file. An empty result means that neither place names a role.
std::string getRoleARN() {
  if (std::string role = envOr("AWS_ROLE_ARN"); !role.empty()) return role;
  auto shared = readSharedFile();
  if (!shared.ini) return {};
  return shared.ini->Value(shared.profile, "role_arn").value_or("");
}

// Leaves empty values out, so the object holds only what was given; if nothing was, it is written
// as "{}".
void putIf(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Replaces the whole table, so a client left empty in c counts as not installed from then on.
// Backends that already exist see the change too, since they look the client up when they open a
// bucket.
void InstallStoreClients(StoreClients c) {
  std::lock_guard lock(g_clientsMu);
  clients() = std::move(c);
}

// Credentials are sent inside JSON text, where a secret may be spelled differently, so hiding the
// plain form alone would miss it. The secret a"b gives two forms, itself and a\"b; one without
// characters to escape gives only itself.
std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> out{std::string(secret)};
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw. The dump adds a quote at each end, which the next line cuts off.
  std::string quoted = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped != secret) out.push_back(std::move(escaped));
  return out;
}

// Drops whitespace between tokens without parsing, so key order, number spelling and escapes stay
// as they were: {"a b": 1} becomes {"a b":1}. Text that is not valid JSON is no error here.
std::string CompactJSONText(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  bool inString = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied in the same step, so an escaped quote does not
      // end the string. Otherwise the spaces after it would be dropped as if they stood between
      // tokens.
      if (c == '\\' && i + 1 < doc.size()) {
        out += doc[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// ordered_json keeps the order of insertion, so the keys come out in the order of these lines. The
// compatibility mode is written only when it is on.
std::string ConfigS3::JSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putIf(j, "region", Region);
  putIf(j, "endpoint_url", EndpointURL);
  putIf(j, "x-amz-acl", ACL);
  putIf(j, "x-amz-server-side-encryption", SSE);
  putIf(j, "x-amz-server-side-encryption-aws-kms-key-id", KeyID);
  putIf(j, "x-amz-server-side-encryption-customer-algorithm", SSECustomer);
  putIf(j, "x-amz-server-side-encryption-customer-key", KeyIDCustomer);
  // This is the spelling sent out. ConfigS3FromQuery lower-cases incoming keys before comparing,
  // so its table has the same name ending in "md5".
  putIf(j, "x-amz-server-side-encryption-customer-key-MD5", MD5);
  if (CompatibilityMode) j["compatibility_mode"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CredentialsS3::JSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putIf(j, "aws_access_key_id", AccessKeyID);
  putIf(j, "aws_secret_access_key", SecretAccessKey);
  putIf(j, "aws_session_token", SessionToken);
  putIf(j, "role_arn", RoleARN);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// No value means that the location had no query keys. A query with only unrecognised keys still
// produces a Config, and so the text "{}".
std::optional<std::string> BackendS3::BackupConfig() const {
  if (!Config) return std::nullopt;
  return Config->JSON();
}

std::optional<std::string> BackendS3::BackupCredentials() const {
  if (!Credentials) return std::nullopt;
  return Credentials->JSON();
}

std::string BackendS3::Path() const { return joinClean(BucketName, KeyPrefix); }

// The client is looked up here and not when the backend is made, so a missing one shows up only on
// opening. ApplyKeyPrefix gets the opened bucket together with KeyPrefix, so that callers can use
// keys relative to the repository.
Result<std::unique_ptr<Bucket>> BackendS3::PrefixedBucket(const Context& ctx) const {
  auto open = installed(&StoreClients::OpenS3);
  if (!open) return Fail(notLinked("S3"));
  auto b = open(ctx, *this);
  if (!b) return Fail(b.error());
  return ApplyKeyPrefix(std::move(*b), KeyPrefix);
}

// The query's pairs are passed on as given, without a table of known keys such as S3 has. A plain
// nlohmann::json object sorts its keys.
std::optional<std::string> BackendGS::BackupConfig() const {
  if (!Config) return std::nullopt;
  return nlohmann::json(*Config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> BackendGS::BackupCredentials() const {
  if (!Config || !Credentials) return std::nullopt;
  // The document is compacted as text and not parsed and written again. hideGoogleDocument
  // registers this same compact form, so the two have to use the same function.
  return CompactJSONText(Credentials->Document);
}

std::string BackendGS::Path() const { return joinClean(BucketName, Prefix); }

Result<std::unique_ptr<Bucket>> BackendGS::PrefixedBucket(const Context& ctx) const {
  auto open = installed(&StoreClients::OpenGS);
  if (!open) return Fail(notLinked("Google Cloud Storage"));
  auto b = open(ctx, *this);
  if (!b) return Fail(b.error());
  return ApplyKeyPrefix(std::move(*b), Prefix);
}

// There is no empty case: NewBackendAzureWithEnvVars refuses to make a backend unless both
// variables are present.
std::optional<std::string> BackendAzure::BackupCredentials() const {
  nlohmann::ordered_json j = {{"account_name", Credentials.Account}, {"account_key", Credentials.Key}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BackendAzure::Path() const { return joinClean(Container, BlobPrefix); }

Result<std::unique_ptr<Bucket>> BackendAzure::PrefixedBucket(const Context& ctx) const {
  auto open = installed(&StoreClients::OpenAzure);
  if (!open) return Fail(Wrap(Wrap(notLinked("Azure"), "failed to create credentials object"), "failed to create a prefixed bucked"));
  auto b = open(ctx, *this);
  if (!b) return Fail(b.error());
  return ApplyKeyPrefix(std::move(*b), BlobPrefix);
}

// Dir already holds the complete path of the repository, so no key prefix is applied on top of it.
Result<std::unique_ptr<Bucket>> BackendFile::PrefixedBucket(const Context&) const {
  auto b = OpenFileBucket(Dir);
  if (!b) return Fail(Wrapf(b.error(), "failed to open a bucket by the path {}", Quote(Dir)));
  return b;
}

// An empty query gives no configuration at all, which is different from a configuration whose
// fields are all empty.
Result<std::optional<ConfigS3>> ConfigS3FromQuery(std::string_view rawQuery) {
  auto m = util::QueryStringToMap(rawQuery);
  if (!m) return Fail(m.error());
  if (m->empty()) return std::optional<ConfigS3>();
  ConfigS3 c;
  // Anything but "0" or "false" in whatever case turns the mode on, so a key with an empty value
  // does as well. The key is erased because the table below holds only string fields.
  if (auto it = m->find("compatibility_mode"); it != m->end()) {
    c.CompatibilityMode = !(lower(it->second) == "false" || it->second == "0");
    m->erase(it);
  }
  const std::pair<const char*, std::string ConfigS3::*> fields[] = {
      {"region", &ConfigS3::Region},
      {"endpoint_url", &ConfigS3::EndpointURL},
      {"x-amz-acl", &ConfigS3::ACL},
      {"x-amz-server-side-encryption", &ConfigS3::SSE},
      {"x-amz-server-side-encryption-aws-kms-key-id", &ConfigS3::KeyID},
      {"x-amz-server-side-encryption-customer-algorithm", &ConfigS3::SSECustomer},
      {"x-amz-server-side-encryption-customer-key", &ConfigS3::KeyIDCustomer},
      {"x-amz-server-side-encryption-customer-key-md5", &ConfigS3::MD5},
  };
  for (const auto& [key, value] : *m) {
    std::string k = lower(key);
    for (const auto& [name, field] : fields) {
      // Keys that match no name are dropped without an error. If two keys differ only in case,
      // both set the same field and the one visited later stays.
      if (k == name) c.*field = value;
    }
  }
  return std::optional<ConfigS3>(std::move(c));
}

// The key ID and the secret have to come from the same source. If the environment has only one of
// them, all three values are taken from the shared file and the environment's session token is
// dropped too, since a token belongs to its own key pair.
std::optional<StaticKeysS3> StaticCredentialsS3() {
  StaticKeysS3 env;
  env.AccessKeyID = envOr("AWS_ACCESS_KEY_ID");
  // The second variable name is tried only when the first one gives nothing; the secret below
  // follows the same rule.
  if (env.AccessKeyID.empty()) env.AccessKeyID = envOr("AWS_ACCESS_KEY");
  env.SecretAccessKey = envOr("AWS_SECRET_ACCESS_KEY");
  if (env.SecretAccessKey.empty()) env.SecretAccessKey = envOr("AWS_SECRET_KEY");
  env.SessionToken = envOr("AWS_SESSION_TOKEN");
  if (!env.AccessKeyID.empty() && !env.SecretAccessKey.empty()) return env;

  auto shared = readSharedFile();
  if (!shared.ini) return std::nullopt;
  StaticKeysS3 file;
  file.AccessKeyID = shared.ini->Value(shared.profile, "aws_access_key_id").value_or("");
  file.SecretAccessKey = shared.ini->Value(shared.profile, "aws_secret_access_key").value_or("");
  file.SessionToken = shared.ini->Value(shared.profile, "aws_session_token").value_or("");
  if (file.AccessKeyID.empty() || file.SecretAccessKey.empty()) return std::nullopt;
  return file;
}

// Static keys are required: a role alone, without a key pair, gives no credentials.
std::optional<CredentialsS3> LookupCredentialsS3() {
  auto keys = StaticCredentialsS3();
  if (!keys) return std::nullopt;
  CredentialsS3 c{keys->AccessKeyID, keys->SecretAccessKey, keys->SessionToken, getRoleARN()};
  if (c.AccessKeyID.empty() && c.SecretAccessKey.empty() && c.SessionToken.empty() && c.RoleARN.empty()) {
    return std::nullopt;
  }
  return c;
}

Result<std::unique_ptr<BackendS3>> NewBackendS3(const Context&, const LocationURL& url, io::API& io) {
  if (auto st = validateBucketURL(url, kSchemeS3, "opaque URLs not supported"); !st) {
    return Fail(Wrap(st.error(), "cannot create an S3 backend"));
  }
  auto config = ConfigS3FromQuery(url.RawQuery);
  if (!config) return Fail(Wrap(config.error(), "cannot create an S3 backend"));
  // Nothing is read from the environment until the location and its query have been accepted.
  auto b = std::make_unique<BackendS3>();
  b->BucketName = url.Host;
  b->KeyPrefix = url.Path;
  b->Config = std::move(*config);
  b->Credentials = LookupCredentialsS3();
  if (b->Credentials) {
    const auto& c = *b->Credentials;
    hideAll(io, {c.AccessKeyID, c.SecretAccessKey, c.SessionToken, c.RoleARN});
  }
  // The customer-provided encryption key is as secret as the credentials:
  // it travels inside the CONFIG object of every statement.
  if (b->Config) hideAll(io, {b->Config->KeyIDCustomer});
  return b;
}

// The private parts of a Google credentials document, each as it stands in
// the document (with its JSON escapes) and decoded.
static void hideGoogleDocument(io::API& io, const std::string& doc) {
  // The document is hidden as read and as BackupCredentials sends it; the loop below adds its
  // private fields, which could also appear on their own.
  std::vector<std::string> forms{doc, CompactJSONText(doc)};
  // With exceptions turned off, unparsable text gives a discarded value, for which is_object is
  // false. The two forms of the whole document are still hidden then.
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_object()) {
    for (const char* key : {"private_key", "refresh_token", "client_secret"}) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) continue;
      for (auto& f : SecretForms(it->get<std::string>())) forms.push_back(std::move(f));
    }
  }
  std::erase_if(forms, [](const std::string& s) { return s.empty(); });
  io.Hide(forms);
}

Result<std::unique_ptr<BackendGS>> NewBackendGS(const Context& ctx, const LocationURL& url, io::API& io) {
  if (auto st = validateBucketURL(url, kSchemeGS, "opaque URLs not supported"); !st) {
    return Fail(Wrap(st.error(), "cannot create a Google Storage backend"));
  }
  auto m = util::QueryStringToMap(url.RawQuery);
  if (!m) return Fail(Wrap(m.error(), "cannot create a Google Storage backend"));
  auto b = std::make_unique<BackendGS>();
  b->BucketName = url.Host;
  b->Prefix = url.Path;
  // Config stays unset for a location without query keys, and BackupConfig then returns no value.
  if (!m->empty()) b->Config = std::move(*m);
  // Missing credentials are no error here: opening the bucket reports them.
  if (auto lookup = installed(&StoreClients::GoogleDefaultCredentials)) {
    auto doc = lookup(ctx, kScopeReadWrite);
    // The first test is for a lookup that failed, the second for one that succeeded but found no
    // document; both leave Credentials unset.
    if (doc && *doc) {
      b->Credentials = CredentialsGS{**doc};
      hideGoogleDocument(io, **doc);
    }
  }
  return b;
}

// Only fetches the process environment; the variant below takes the variables as a map, so a
// caller can also supply its own.
Result<std::unique_ptr<BackendAzure>> NewBackendAzure(const Context& ctx, const LocationURL& url, io::API& io) {
  auto env = util::Environ();
  if (!env) return Fail(Wrap(env.error(), "failed to get environment variables"));
  return NewBackendAzureWithEnvVars(ctx, url, io, *env);
}

Result<std::unique_ptr<BackendAzure>> NewBackendAzureWithEnvVars(const Context&, const LocationURL& url, io::API& io,
                                                                 const std::map<std::string, std::string>& env) {
  if (auto st = validateAzureURL(url); !st) return Fail(Wrap(st.error(), "cannot create an Azure backend"));
  constexpr const char* kAccount = "AZURE_STORAGE_ACCOUNT";
  constexpr const char* kKey = "AZURE_STORAGE_KEY";
  auto account = env.find(kAccount);
  if (account == env.end()) {
    return Fail(Wrap(Errorf("failed to get account name from environment variable '{}'", kAccount),
                     "cannot create an Azure backend"));
  }
  auto key = env.find(kKey);
  if (key == env.end()) {
    return Fail(Wrap(Errorf("failed to get account key from environment variable '{}'", kKey),
                     "cannot create an Azure backend"));
  }
  // Both values go into the credentials object, so the account name is hidden along with the key,
  // before the backend exists.
  hideAll(io, {account->second, key->second});
  auto b = std::make_unique<BackendAzure>();
  b->Container = url.Host;
  b->BlobPrefix = url.Path;
  b->Credentials = CredentialsAzure{account->second, key->second};
  return b;
}

Result<std::unique_ptr<BackendFile>> NewBackendFile(const Context&, const LocationURL& url) {
  if (auto st = validateFileURL(url); !st) return Fail(Wrap(st.error(), "cannot create a File backend"));
  auto b = std::make_unique<BackendFile>();
  // The URL's host counts as the first directory: host "data" with path "/backups" gives
  // "/data/backups". Joining onto "/" makes the result absolute.
  b->Dir = util::JoinPath("/", util::JoinPath(url.Host, url.Path));
  return b;
}

Result<std::unique_ptr<Backend>> NewBackendFromURL(const Context& ctx, const LocationURL& url, io::API& io) {
  // Turns the result for a concrete backend into one for the base type, moving the ownership over.
  // Errors pass through unchanged, as the constructors have already wrapped them.
  auto up = [](auto r) -> Result<std::unique_ptr<Backend>> {
    if (!r) return Fail(r.error());
    return std::unique_ptr<Backend>(std::move(*r));
  };
  if (url.Scheme == kSchemeGS) return up(NewBackendGS(ctx, url, io));
  if (url.Scheme == kSchemeS3) return up(NewBackendS3(ctx, url, io));
  if (url.Scheme == kSchemeFile) return up(NewBackendFile(ctx, url));
  if (url.Scheme == kSchemeAzure) return up(NewBackendAzure(ctx, url, io));
  return Fail(Wrap(Errorf("scheme {} is not recognized", Quote(url.Scheme)), "failed to create a backend"));
}

Result<std::unique_ptr<Backend>> NewBackend(const Context& ctx, std::string_view location, io::API& io) {
  if (location.empty()) return Fail(Error("cannot create a backend for an empty location"));
  auto url = ParseRequestURI(location);
  // A location that does not parse may still contain user information or keys, so only its masked
  // form goes into the message.
  if (!url) return Fail(Wrapf(url.error(), "failed to create a backend for {}", Quote(MaskLocation(location))));
  return NewBackendFromURL(ctx, *url, io);
}

}  // namespace rigkit::backup::repository
