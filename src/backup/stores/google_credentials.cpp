/*
 * Finds Google's application-default credentials and turns them into access tokens.
 * FindDefaultGoogleCredentials settles on one source, and GoogleTokenSource::Token then gets a
 * token in the way that source requires: a signed assertion, a refresh token or the metadata
 * service. The first two are posted as a form to a token endpoint, and all three answers go
 * through the same parser. The source keeps its last token and expiry under a mutex and fetches
 * again only when that token is close to its end.
 */
#include "backup/stores/google_credentials.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "backup/stores/crypto.h"
#include "backup/stores/stores.h"
#include "util/base64.h"
#include "util/file_system.h"
#include "util/http.h"

namespace rigkit::backup::stores {
namespace {

// The URL alphabet without padding, as JWT parts require. Bytes FB FF are "+/8=" in plain base64
// and "-_8" here.
std::string base64URL(std::string_view bytes) {
  std::string s = util::Base64Encode(bytes);
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string metadataBase() {
  std::string host = EnvValue("DRAVIN_GCE_METADATA_HOST");
  if (host.empty()) host = "metadata.google.internal";
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (host.ends_with('/')) host.pop_back();
  return host;
}

// An unknown type is not an error at this point. The document is still kept, and callers use
// HasTokenSource to learn whether tokens can be had from it.
Result<GoogleCredentials> fromDocument(std::string doc, std::string_view scope, std::string_view where) {
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (!j.is_object()) return Fail(Errorf("google: the credentials in {} are not a JSON object", where));
  GoogleCredentials c;
  c.Scope = std::string(scope);
  auto type = j.value("type", std::string());
  if (type == "service_account") c.Source = GoogleSource::ServiceAccount;
  else if (type == "authorized_user") c.Source = GoogleSource::AuthorizedUser;
  else c.Source = GoogleSource::Unknown;
  c.Document = std::move(doc);
  return c;
}

// An answer of the metadata service, which says who it is in a header.
Result<std::string> metadataGet(const Context& ctx, const std::string& path) {
  // The metadata service refuses requests that lack this header.
  util::HttpRequest req{"GET", metadataBase() + path, {{"Metadata-Flavor", "Google"}}, {}, false, kMetadataConnectMs};
  auto resp = util::SendHttp(ctx, req);
  if (!resp) return Fail(resp.error());
  auto body = (*resp)->ReadRest(1 << 20);
  if (!body) return Fail(body.error());
  // The reply must carry the header too, so that some other server answering 200 under this name
  // is not taken for the metadata service.
  if ((*resp)->StatusCode() != 200 || (*resp)->Header("Metadata-Flavor").value_or("") != "Google") {
    return Fail(Errorf("metadata service: {} {}", req.URL, (*resp)->StatusCode()));
  }
  return body;
}

// Transport failures and refusals both start with "oauth2: cannot fetch token". For a refusal, up
// to 512 bytes of the reply are added.
Result<GoogleToken> postForm(const Context& ctx, const std::string& url, const std::string& form) {
  util::HttpRequest req{"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, form, false};
  auto resp = util::SendHttp(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "oauth2: cannot fetch token"));
  auto body = (*resp)->ReadRest(1 << 20);
  if (!body) return Fail(Wrap(body.error(), "oauth2: cannot fetch token"));
  if ((*resp)->StatusCode() != 200) {
    // The answer names what was refused; it never holds our secrets.
    std::string why = body->substr(0, 512);
    return Fail(Errorf("oauth2: cannot fetch token: {} {}\nResponse: {}", (*resp)->StatusCode(), (*resp)->Reason(), why));
  }
  return ParseGoogleToken(*body);
}

// The fields are views, used up before this returns, so callers may pass temporaries. Encoding
// keeps an "&" or "=" inside a value from splitting it.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += util::URIEncode(k, false) + "=" + util::URIEncode(v, false);
  }
  return out;
}

}  // namespace

Result<GoogleToken> ParseGoogleToken(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return Fail(Error("oauth2: malformed token answer"));
  auto tok = j.find("access_token");
  // An empty token counts as missing. Token relies on this, since it takes an empty cached string
  // to mean that there is none.
  if (tok == j.end() || !tok->is_string() || tok->get<std::string>().empty()) {
    return Fail(Error("oauth2: server response missing access_token"));
  }
  GoogleToken t;
  t.AccessToken = tok->get<std::string>();
  if (auto e = j.find("expires_in"); e != j.end() && e->is_number_integer()) {
    // A negative lifetime is raised to 0, which Token treats as not given.
    t.ExpiresIn = std::chrono::seconds(std::max<std::int64_t>(0, e->get<std::int64_t>()));
  }
  return t;
}

// Builds a JWT of three parts joined by dots: header, claims and signature. The token endpoint
// exchanges it for an access token, so the private key itself is never sent.
Result<std::string> ServiceAccountAssertion(std::string_view document, std::string_view scope,
                                            std::chrono::system_clock::time_point now) {
  auto j = nlohmann::json::parse(document, nullptr, false);
  if (!j.is_object()) return Fail(Error("google: malformed service account document"));
  std::string email = j.value("client_email", std::string());
  std::string key = j.value("private_key", std::string());
  std::string aud = j.value("token_uri", std::string());
  if (email.empty() || key.empty() || aud.empty()) {
    return Fail(Error("google: the service account document lacks client_email, private_key or token_uri"));
  }
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The key id tells the service which of the account's public keys to check the signature with.
  // It is optional and left out when empty.
  if (auto kid = j.value("private_key_id", std::string()); !kid.empty()) header["kid"] = kid;
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times are whole seconds since the Unix epoch, and the assertion lasts one hour: iat 1000 gives
  // exp 4600.
  nlohmann::ordered_json claims = {{"iss", email}, {"scope", scope}, {"aud", aud}, {"exp", iat + 3600}, {"iat", iat}};
  std::string signingInput = base64URL(header.dump()) + "." + base64URL(claims.dump());
  // The signature covers the encoded text exactly as it is sent, so signingInput must be reused
  // below and not built again.
  auto sig = SignRS256(key, signingInput);
  if (!sig) return Fail(Wrap(sig.error(), "google: signing the token request"));
  return signingInput + "." + base64URL(*sig);
}

bool HasTokenSource(const GoogleCredentials& creds) { return creds.Source != GoogleSource::Unknown; }

// The order is the variable, the well-known file, then the metadata service. Once the variable is
// set its file is final: if it cannot be read, the lookup fails and does not go on to other
// sources that might belong to another account.
Result<GoogleCredentials> FindDefaultGoogleCredentials(const Context& ctx, std::string_view scope) {
  util::OsFileSystem fs;
  if (std::string file = EnvValue("GOOGLE_APPLICATION_CREDENTIALS"); !file.empty()) {
    auto doc = fs.ReadFile(file);
    if (!doc) {
      return Fail(Wrap(doc.error(), "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable"));
    }
    return fromDocument(std::move(*doc), scope, file);
  }
  std::string dir = EnvValue("CLOUDSDK_CONFIG");
  if (dir.empty() && !EnvValue("HOME").empty()) dir = EnvValue("HOME") + "/.config/gcloud";
  if (!dir.empty()) {
    std::string file = dir + "/application_default_credentials.json";
    auto exists = fs.Exists(file);
    // A failed check counts as no file, and the search moves on. A file that exists but cannot be
    // read ends it with an error.
    if (exists && *exists) {
      auto doc = fs.ReadFile(file);
      if (!doc) return Fail(Wrap(doc.error(), "google: error getting credentials using well-known file"));
      return fromDocument(std::move(*doc), scope, file);
    }
  }
  // Only the success of this request matters; the address it returns is dropped. It comes last, so
  // machines with a credentials file never wait for the network here.
  if (auto probe = metadataGet(ctx, "/computeMetadata/v1/instance/service-accounts/default/email"); probe) {
    return GoogleCredentials{GoogleSource::Metadata, std::nullopt, std::string(scope)};
  }
  return Fail(Error("google: could not find default credentials: no GOOGLE_APPLICATION_CREDENTIALS, no well-known "
                    "file and no compute metadata service"));
}

// The mutex is held during the fetch, so callers arriving meanwhile wait and then find the new
// token in the cache instead of each asking for one.
Result<std::string> GoogleTokenSource::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The minute's margin keeps a token from expiring on its way to the service. One that lasts 3600
  // seconds is reused for just under 3540, and one of 60 seconds or less is fetched anew each
  // time.
  if (!token_.empty() && now + std::chrono::minutes(1) < expires_) return token_;
  // Starting as a failure covers the Unknown source, whose case sets nothing.
  Result<GoogleToken> t = Fail(Error("gcp: no credentials available"));
  switch (creds_.Source) {
    case GoogleSource::ServiceAccount: {
      auto assertion = ServiceAccountAssertion(*creds_.Document, creds_.Scope, std::chrono::system_clock::now());
      if (!assertion) return Fail(assertion.error());
      // This parse cannot fail, as ServiceAccountAssertion has already read the same text and made
      // sure token_uri is there. The assertion names that address as its audience, so it must also
      // be the one it is posted to.
      auto j = nlohmann::json::parse(*creds_.Document, nullptr, false);
      t = postForm(ctx, j.value("token_uri", std::string()),
                   form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}}));
      break;
    }
    case GoogleSource::AuthorizedUser: {
      auto j = nlohmann::json::parse(*creds_.Document, nullptr, false);
      std::string endpoint = EnvValue("DRAVIN_GOOGLE_TOKEN_ENDPOINT");
      if (endpoint.empty()) endpoint = "https://oauth2.googleapis.com/token";
      t = postForm(ctx, endpoint,
                   form({{"client_id", j.value("client_id", std::string())},
                         {"client_secret", j.value("client_secret", std::string())},
                         {"refresh_token", j.value("refresh_token", std::string())},
                         {"grant_type", "refresh_token"}}));
      break;
    }
    case GoogleSource::Metadata: {
      auto body = metadataGet(ctx, "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" +
                                       util::URIEncode(creds_.Scope, false));
      if (!body) return Fail(Wrap(body.error(), "compute: cannot fetch token"));
      t = ParseGoogleToken(*body);
      break;
    }
    case GoogleSource::Unknown: break;
  }
  // A failed fetch leaves the cached token and its expiry untouched, and the next call tries
  // again.
  if (!t) return Fail(t.error());
  token_ = t->AccessToken;
  // Counted from before the request, so the time it took shortens the cached life and never
  // stretches it. With no usable lifetime, one hour is assumed.
  expires_ = now + (t->ExpiresIn.count() > 0 ? t->ExpiresIn : std::chrono::seconds(3600));
  return token_;
}

}  // namespace rigkit::backup::stores
