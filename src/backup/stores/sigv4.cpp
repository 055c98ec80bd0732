/*
 * Computes Signature Version 4 for a request, and the timestamp that goes into it. SignV4 writes
 * the request in canonical form, hashes that into the string to sign, and signs it with a key
 * derived from the secret. The signature holds only if the caller sends the same method, path,
 * query and headers.
 */
#include "backup/stores/sigv4.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "backup/stores/crypto.h"

namespace rigkit::backup::stores {

std::string AmzDateNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<SigV4Signed> SignV4(const SigV4Request& req) {
  SigV4Signed out;
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(req.Query.size());
  for (const auto& [k, v] : req.Query) q.emplace_back(util::URIEncode(k, false), util::URIEncode(v, false));
  // Sorted after encoding, as the store orders the encoded names when it checks: b=2 and a=1
  // become "a=1&b=2".
  std::sort(q.begin(), q.end());
  for (const auto& [k, v] : q) {
    if (!out.CanonicalQuery.empty()) out.CanonicalQuery += '&';
    out.CanonicalQuery += k + "=" + v;
  }

  // The signed headers must be in order of name. These already are, and the session token's name
  // sorts last; a new one has to keep the order.
  util::HttpHeaders signedHeaders = {
      {"host", req.Host}, {"x-amz-content-sha256", req.PayloadHash}, {"x-amz-date", req.AmzDate}};
  if (!req.SessionToken.empty()) signedHeaders.emplace_back("x-amz-security-token", req.SessionToken);
  std::string canonicalHeaders;
  std::string names;
  for (const auto& [k, v] : signedHeaders) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  out.CanonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.Method, req.CanonicalURI, out.CanonicalQuery,
                                     canonicalHeaders, names, req.PayloadHash);
  auto crHash = Sha256(out.CanonicalRequest);
  if (!crHash) return Fail(crHash.error());
  std::string date = req.AmzDate.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, req.Region, req.Service);
  out.StringToSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", req.AmzDate, scope, HexLower(*crHash));

  std::string key = "AWS4" + req.SecretKey;
  // Each result, as raw bytes, is the key of the next step, so the order is fixed.
  for (const std::string& part : {date, req.Region, req.Service, std::string("aws4_request")}) {
    auto k = HmacSha256(key, part);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }
  auto sig = HmacSha256(key, out.StringToSign);
  if (!sig) return Fail(sig.error());
  out.Signature = HexLower(*sig);
  out.Headers = std::move(signedHeaders);
  // Added last, since it carries the signature and cannot be signed itself.
  out.Headers.emplace_back("Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                        req.AccessKey, scope, names, out.Signature));
  return out;
}

}  // namespace rigkit::backup::stores
