/*
 * Obtains AWS credentials for the S3 store and trades them for those of a role.
 * DefaultChainCredentials asks the static keys first, then the container endpoint, then the
 * instance metadata service, and stops at the first that answers. The last two share fetch for the
 * request and ParseCredentialsDocument for the JSON reply. AssumeRole takes credentials already
 * obtained, signs a request to STS with them and returns temporary ones. Results carry an expiry
 * time where the source states one that can be read.
 */
#include "backup/stores/aws_credentials.h"

#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "backup/repository/backend.h"
#include "backup/stores/crypto.h"
#include "backup/stores/stores.h"
#include "backup/stores/sigv4.h"
#include "backup/stores/xml_pages.h"
#include "util/http.h"
#include "util/time_text.h"

namespace rigkit::backup::stores {
namespace {

// Only status 200 counts as success. The read limit is 1 << 20, or 1048576 bytes. The error for
// another status gives method, URL and code but leaves the body out; `what` tells the caller's
// step apart in each message.
Result<std::string> fetch(const Context& ctx, util::HttpRequest req, std::string_view what) {
  auto resp = util::SendHttp(ctx, req);
  if (!resp) return Fail(Wrapf(resp.error(), "{}", what));
  auto body = (*resp)->ReadRest(1 << 20);
  if (!body) return Fail(Wrapf(body.error(), "{}", what));
  if ((*resp)->StatusCode() != 200) {
    return Fail(Errorf("{}: {} {} {}", what, req.Method, req.URL, (*resp)->StatusCode()));
  }
  return body;
}

// Container credentials: the full address, or the relative one on the
// container service's own address, with its authorisation token.
Result<std::optional<AwsCredentials>> containerCredentials(const Context& ctx) {
  std::string url = EnvValue("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (url.empty()) {
    std::string rel = EnvValue("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    // An empty optional means that no container endpoint is configured and lets the caller try the
    // next source. An endpoint that is configured but fails is an error instead.
    if (rel.empty()) return std::optional<AwsCredentials>();
    // The value is appended as it stands, so it has to begin with a slash.
    url = "http://169.254.170.2" + rel;
  }
  util::HttpRequest req;
  req.URL = url;
  req.ConnectTimeoutMs = kMetadataConnectMs;
  // The token is the whole header value; no prefix such as "Bearer" is put before it.
  if (std::string token = EnvValue("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !token.empty()) {
    req.Headers.emplace_back("Authorization", token);
  }
  auto body = fetch(ctx, req, "container credentials");
  if (!body) return Fail(body.error());
  auto c = ParseCredentialsDocument(*body);
  if (!c) return Fail(Wrap(c.error(), "container credentials"));
  return std::optional<AwsCredentials>(std::move(*c));
}

// Works in three steps: a session token, the name of the attached role, then that role's
// credentials document. The short connect timeout is passed to each request.
Result<AwsCredentials> instanceCredentials(const Context& ctx) {
  // Trailing slashes are stripped below because the paths appended to the base start with one.
  std::string base = EnvValue("DRAVIN_AWS_METADATA_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (base.ends_with('/')) base.pop_back();
  // Version 2 of the service wants a session token first; a service that
  // does not know it is asked without one.
  util::HttpHeaders headers;
  util::HttpRequest tokenReq{"PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, {}, false,
                             kMetadataConnectMs};
  // A failure here is not returned: the headers stay empty and the next requests go out without a
  // token. If the service insists on one, the role lookup reports the error.
  if (auto resp = util::SendHttp(ctx, tokenReq); resp && (*resp)->StatusCode() == 200) {
    if (auto token = (*resp)->ReadRest(4096); token && !token->empty()) {
      headers.emplace_back("X-aws-ec2-metadata-token", *token);
    }
  }
  const std::string path = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = fetch(ctx, util::HttpRequest{"GET", path, headers, {}, false, kMetadataConnectMs}, "instance role");
  if (!roles) return Fail(roles.error());
  // Only the first line is used. Without a newline, find gives npos and substr keeps the whole
  // reply.
  std::string role = roles->substr(0, roles->find('\n'));
  if (role.empty()) return Fail(Error("instance role: no role attached"));
  auto doc = fetch(ctx, util::HttpRequest{"GET", path + util::URIEncode(role, false), headers, {}, false, kMetadataConnectMs},
                   "instance role");
  if (!doc) return Fail(doc.error());
  auto c = ParseCredentialsDocument(*doc);
  if (!c) return Fail(Wrap(c.error(), "instance role"));
  return c;
}

}  // namespace

// Reads the six fields up to the seconds and ignores what follows, such as "Z" or a fraction.
// Fewer than six fields give an empty result.
std::optional<std::chrono::system_clock::time_point> ParseUTCTime(std::string_view text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so year 2030 is stored as 130 and May as 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC; mktime would apply the machine's time zone and shift the
  // expiry.
  std::time_t tt = timegm(&tm);
  if (tt == -1) return std::nullopt;
  // A document may name a year no time point can hold; such credentials
  // are taken as never expiring rather than overflowing.
  return util::TimePointAt(std::chrono::seconds(tt), std::chrono::nanoseconds(0));
}

Result<AwsCredentials> ParseCredentialsDocument(std::string_view json) {
  // With exceptions switched off, a syntax error yields a discarded value, which is not an object.
  // The next check therefore covers both broken JSON and JSON of another type.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return Fail(Error("malformed credentials document"));
  // A missing field and one that is not a string both come back empty, so a single emptiness test
  // covers both for the required keys. Token may stay empty.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AwsCredentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), std::nullopt};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return Fail(Error("credentials document without keys"));
  // Expires stays empty when the field is absent and also when its text cannot be parsed.
  if (std::string exp = str("Expiration"); !exp.empty()) c.Expires = ParseUTCTime(exp);
  return c;
}

Result<AwsCredentials> DefaultChainCredentials(const Context& ctx) {
  if (auto keys = repository::StaticCredentialsS3()) {
    return AwsCredentials{keys->AccessKeyID, keys->SecretAccessKey, keys->SessionToken, std::nullopt};
  }
  auto container = containerCredentials(ctx);
  // A container endpoint that is configured but fails ends the chain here, without falling back to
  // the instance role.
  if (!container) return Fail(Wrap(container.error(), "no valid S3 credentials"));
  if (*container) return **container;
  auto instance = instanceCredentials(ctx);
  if (!instance) {
    return Fail(Wrap(instance.error(),
                     "no valid S3 credentials in the environment, the shared credentials file, the container or the "
                     "instance role"));
  }
  return instance;
}

Result<AwsCredentials> AssumeRole(const Context& ctx, const AwsCredentials& base, std::string_view roleARN,
                                  std::string_view region) {
  // With no region, the global STS endpoint is used and signed for us-east-1. An endpoint taken
  // from the environment does not change the signing region.
  std::string signingRegion = region.empty() ? "us-east-1" : std::string(region);
  std::string endpoint = EnvValue("DRAVIN_AWS_STS_ENDPOINT");
  if (endpoint.empty()) {
    endpoint = region.empty() ? "https://sts.amazonaws.com" : fmt::format("https://sts.{}.amazonaws.com", region);
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  auto schemeEnd = endpoint.find("://");
  std::string host = schemeEnd == std::string::npos ? endpoint : endpoint.substr(schemeEnd + 3);
  host = host.substr(0, host.find('/'));
  std::string path = schemeEnd == std::string::npos ? std::string() : endpoint.substr(schemeEnd + 3 + host.size());
  if (path.empty()) path = "/";

  // The session is named after the time, as the usual clients do.
  std::string session = fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count());
  // The ARN's colons and slashes must be encoded in a form body, while the session name is digits
  // only. The credentials are requested for 900 seconds, a quarter of an hour.
  std::string body = "Action=AssumeRole&DurationSeconds=900&RoleArn=" + util::URIEncode(roleARN, false) +
                     "&RoleSessionName=" + session + "&Version=2011-06-15";
  auto hash = Sha256(body);
  if (!hash) return Fail(hash.error());
  // The signature covers host, path and the hash of the body, so the request below must send
  // exactly these strings; altering one after signing makes STS reject it.
  SigV4Request sreq{"POST", host, path, {}, HexLower(*hash), AmzDateNow(), signingRegion, "sts",
                    base.AccessKeyID, base.SecretAccessKey, base.SessionToken};
  auto sig = SignV4(sreq);
  if (!sig) return Fail(sig.error());
  std::string scheme = schemeEnd == std::string::npos ? "https://" : endpoint.substr(0, schemeEnd + 3);
  util::HttpRequest req{"POST", scheme + host + path, sig->Headers, body, false};
  // Added after signing, so the signature does not cover this header.
  req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = util::SendHttp(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "AssumeRole"));
  auto answer = (*resp)->ReadRest(1 << 20);
  if (!answer) return Fail(Wrap(answer.error(), "AssumeRole"));
  if ((*resp)->StatusCode() != 200) {
    // If the reply is no readable error document, code and message stay blank and the status alone
    // tells what happened.
    auto e = ParseStoreError(*answer);
    return Fail(Errorf("AssumeRole: {} {}: {}", (*resp)->StatusCode(), e ? e->Code : "", e ? e->Message : ""));
  }
  auto t = ParseAssumeRoleResponse(*answer);
  if (!t) return Fail(Wrap(t.error(), "AssumeRole"));
  // The three values belong together: requests signed with these temporary keys are refused
  // without their session token.
  return AwsCredentials{t->AccessKeyID, t->SecretAccessKey, t->SessionToken, ParseUTCTime(t->Expiration)};
}

}  // namespace rigkit::backup::stores
