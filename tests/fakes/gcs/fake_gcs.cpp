/*
 * Runs two local HTTP servers for tests: one issues OAuth tokens and serves a small in-memory
 * object store, the other answers metadata requests for an account email and token. In FakeGCS a
 * client posts a grant to /token, gets a token from issue(), and sends it as a bearer header that
 * authorized() looks up before any storage route does its work. Handlers run on server threads
 * while the test calls the public methods, so mu_ guards the shared state. That mutex is not
 * recursive: authorized() and issue() lock it themselves and must be called without it, while
 * refused() expects it to be held.
 */
#include "fake_gcs.h"
#include "support/serve_http.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace rigkit::fakes {
namespace {

// Maps the URL alphabet back to plain base64 and restores the padding that JWTs leave out.
// EVP_DecodeBlock counts padding as zero bytes, so these are cut off at the end: "TWE" becomes
// "TWE=", decodes to 3 bytes, and loses one to give "Ma". Undecodable input gives an empty string,
// which callers then reject as a signature or as JSON.
std::string fromBase64URL(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(out.size() - pad);
  return out;
}

// True only when the signature matches; a key that does not parse gives false. OpenSSL returns 0
// for a mismatch and may return negative values for other errors, so both calls are compared with
// 1.
bool verifyRS256(const std::string& publicPEM, const std::string& input, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  // The key is a separate object that does not depend on the BIO, so the BIO can be freed at once.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

std::string pem(EVP_PKEY* key, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) {
    // No cipher and no passphrase: the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Puts the status both in the HTTP response and in the body's "code". Returning void lets handlers
// end with "return jsonError(...)".
void jsonError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

int listen(httplib::Server& s, std::thread& t) {
  // Answers leave at once (no small-packet delay), and stopping does not
  // wait out a client's idle connection.
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(1);
  // The system picks a free port, so tests running in parallel do not collide. Binding comes
  // before serving, so the port is known when this returns.
  int port = s.bind_to_any_port("127.0.0.1");
  t = rigkit::testing::ServeInBackground(s);
  return port;
}

}  // namespace

// Both PEM texts come from the same key, so an assertion signed with the private one verifies
// against the public one.
RSAKeyPair GenerateRSAKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  RSAKeyPair p{pem(key, true), pem(key, false)};
  EVP_PKEY_free(key);
  return p;
}

// Registers every route first and starts listening last, so no request can meet a half-built
// server. The handlers capture this, so the object must stay in place while the server runs.
FakeGCS::FakeGCS(Options opts) : opts_(std::move(opts)), server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    // Handlers have released their own lock by the time the logger runs, so taking it here does
    // not deadlock.
    std::lock_guard lock(mu_);
    requests_.push_back(req.method + " " + req.target);
  });
  s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string jwt = req.get_param_value("assertion");
      auto d1 = jwt.find('.');
      // An assertion needs two dots. In "aa.bb.cc" they are at 2 and 5: the signed text is
      // "aa.bb", the signature "cc" and the claims "bb".
      auto d2 = d1 == std::string::npos ? d1 : jwt.find('.', d1 + 1);
      if (d2 == std::string::npos) return jsonError(res, 400, "invalid_grant: malformed assertion");
      if (!verifyRS256(opts_.PublicKeyPEM, jwt.substr(0, d2), fromBase64URL(jwt.substr(d2 + 1)))) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", "application/json");
        return;
      }
      auto claims = nlohmann::json::parse(fromBase64URL(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Missing claims fall back to values that fail: an empty audience, an expiry of 0 and an
      // empty scope. The audience must be this server's own token URL, port included; an expiry
      // equal to the current second still passes.
      if (!claims.is_object() || claims.value("aud", "") != TokenURL() || claims.value("exp", 0LL) < now ||
          claims.value("scope", "").empty()) {
        return jsonError(res, 400, "invalid_grant: bad claims");
      }
    } else if (grant == "refresh_token") {
      // An absent parameter reads as an empty string and would match an unset option, so an empty
      // RefreshToken option turns this grant off.
      if (req.get_param_value("client_id") != opts_.ClientID || req.get_param_value("client_secret") != opts_.ClientSecret ||
          req.get_param_value("refresh_token") != opts_.RefreshToken || opts_.RefreshToken.empty()) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
    } else {
      return jsonError(res, 400, "unsupported_grant_type");
    }
    // The lifetime is only reported: issued tokens stay in tokens_ and do not expire here.
    res.set_content(nlohmann::json{{"access_token", issue()}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump(),
                     "application/json");
  });
  s.Get(R"(/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    // Must come before the lock below, because authorized() takes mu_ itself. The other storage
    // routes keep the same order.
    if (!authorized(req.get_header_value("Authorization"))) return jsonError(res, 401, "Invalid Credentials");
    std::lock_guard lock(mu_);
    auto b = buckets_.find(req.matches[1]);
    if (b == buckets_.end()) return jsonError(res, 404, "The specified bucket does not exist.");
    std::string prefix = req.get_param_value("prefix"), delim = req.get_param_value("delimiter");
    // Holds the full listing, where true marks a common prefix and false an object. With delimiter
    // "/" and no prefix, the objects "a/x", "a/y" and "b" give "a/" and "b".
    std::vector<std::pair<std::string, bool>> all;
    for (const auto& [name, _] : b->second) {
      if (!name.starts_with(prefix)) continue;
      // The search starts after the requested prefix, so a delimiter inside the prefix itself does
      // not group names.
      auto d = delim.empty() ? std::string::npos : name.find(delim, prefix.size());
      if (d == std::string::npos) {
        // The map is sorted, so names that share a prefix are neighbours and comparing with the
        // last entry is enough to avoid duplicates.
        all.emplace_back(name, false);
      } else if (all.empty() || all.back().first != name.substr(0, d + delim.size())) {
        all.emplace_back(name.substr(0, d + delim.size()), true);
      }
    }
    // The page token is an index into this listing, which is rebuilt for each request. Five
    // entries at page size 2 give the tokens "2" and "4", then a last page without one.
    std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    std::size_t size = static_cast<std::size_t>(pageSize_);
    // maxResults can lower the configured page size but not raise it.
    if (req.has_param("maxResults")) size = std::min(size, static_cast<std::size_t>(std::stoul(req.get_param_value("maxResults"))));
    nlohmann::json out = nlohmann::json::object();
    std::size_t i = start;
    for (; i < all.size() && i < start + size; ++i) {
      if (all[i].second) {
        // Prefixes and objects count alike towards the page size. Each array is created by its
        // first entry, so an empty one is missing from the answer.
        out["prefixes"].push_back(all[i].first);
      } else {
        out["items"].push_back({{"name", all[i].first}});
      }
    }
    if (i < all.size()) out["nextPageToken"] = std::to_string(i);
    res.set_content(out.dump(), "application/json");
  });
  s.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) return jsonError(res, 401, "Invalid Credentials");
    std::lock_guard lock(mu_);
    std::string name = req.matches[2];
    // Tested before the lookup, so a refused name gets 403 even if no such object exists.
    if (refused(name, kRead)) return jsonError(res, 403, "Access denied.");
    auto& objects = buckets_[req.matches[1]];
    auto o = objects.find(name);
    if (o == objects.end()) return jsonError(res, 404, "No such object: " + name);
    if (req.get_param_value("alt") == "media") {
      res.set_content(o->second, "application/octet-stream");
    } else {
      // Without alt=media the answer is metadata, with the size as a decimal string rather than a
      // number.
      res.set_content(nlohmann::json{{"name", name}, {"size", std::to_string(o->second.size())}}.dump(), "application/json");
    }
  });
  s.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) return jsonError(res, 401, "Invalid Credentials");
    std::lock_guard lock(mu_);
    std::string name = req.matches[2];
    if (refused(name, kDelete)) return jsonError(res, 403, "Access denied.");
    if (buckets_[req.matches[1]].erase(name) == 0) return jsonError(res, 404, "No such object: " + name);
    res.status = 204;
  });
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) return jsonError(res, 401, "Invalid Credentials");
    std::lock_guard lock(mu_);
    std::string name = req.get_param_value("name");
    if (refused(name, kWrite)) return jsonError(res, 403, "Access denied.");
    auto b = buckets_.find(req.matches[1]);
    if (b == buckets_.end()) return jsonError(res, 404, "The specified bucket does not exist.");
    // The whole request body becomes the content, replacing an object of the same name.
    b->second[name] = req.body;
    res.set_content(nlohmann::json{{"name", name}, {"size", std::to_string(req.body.size())}}.dump(), "application/json");
  });
  port_ = listen(s, thread_);
}

// The thread must end before the members are destroyed, since handlers use them. stop() makes the
// server loop return; without it the join would wait forever.
FakeGCS::~FakeGCS() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeGCS::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeGCS::TokenURL() const { return Endpoint() + "/token"; }

void FakeGCS::CreateBucket(const std::string& name) {
  std::lock_guard lock(mu_);
  // Indexing creates an empty bucket and leaves an existing one with its objects.
  buckets_[name];
}

void FakeGCS::SetPageSize(int size) {
  std::lock_guard lock(mu_);
  pageSize_ = size;
}

void FakeGCS::RefuseObject(const std::string& name, unsigned refusal) {
  std::lock_guard lock(mu_);
  // Refusals add up: kRead, then kDelete, leaves 3. They go by object name alone and so apply in
  // every bucket.
  refused_[name] |= refusal;
}

void FakeGCS::ClearRefusals() {
  std::lock_guard lock(mu_);
  refused_.clear();
}

bool FakeGCS::refused(const std::string& name, Refusal what) const {
  auto it = refused_.find(name);
  return it != refused_.end() && (it->second & what) != 0;
}

// Lets a test use a token of its own without the /token exchange; TokensIssued() does not count
// it.
void FakeGCS::AcceptToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

int FakeGCS::TokensIssued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::string> FakeGCS::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeGCS::authorized(const std::string& header) const {
  std::lock_guard lock(mu_);
  // The scheme and its space are 7 characters, and the match is case-sensitive. The rest must
  // equal a known token exactly.
  return header.starts_with("Bearer ") && tokens_.contains(header.substr(7));
}

std::string FakeGCS::issue() {
  std::lock_guard lock(mu_);
  // Increments first, so the first token ends in 1 and issued_ is also the number of tokens given
  // out.
  std::string t = "ya29.fake-" + std::to_string(++issued_);
  tokens_.insert(t);
  return t;
}

// Both routes share one header check and otherwise return fixed answers. The token is copied into
// its handler and does not change, so no mutex is needed.
FakeMetadata::FakeMetadata(std::string token) : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  auto google = [](const httplib::Request& req, httplib::Response& res) {
    // Set before the check, so even a refused request gets the header that identifies a metadata
    // server.
    res.set_header("Metadata-Flavor", "Google");
    if (req.get_header_value("Metadata-Flavor") != "Google") {
      res.status = 403;
      return false;
    }
    return true;
  };
  s.Get("/computeMetadata/v1/instance/service-accounts/default/email", [google](const httplib::Request& req, httplib::Response& res) {
    if (google(req, res)) res.set_content("robot@example.iam.gserviceaccount.com", "text/plain");
  });
  s.Get("/computeMetadata/v1/instance/service-accounts/default/token",
        [google, token](const httplib::Request& req, httplib::Response& res) {
          if (!google(req, res)) return;
          // A token request must name its scopes, though their values do not affect the token
          // returned.
          if (req.get_param_value("scopes").empty()) {
            res.status = 400;
            return;
          }
          res.set_content(nlohmann::json{{"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump(),
                          "application/json");
        });
  port_ = listen(s, thread_);
}

// Stops before joining, for the same reason as in FakeGCS.
FakeMetadata::~FakeMetadata() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMetadata::Host() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace rigkit::fakes
