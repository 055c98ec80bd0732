/*
 * Checks the S3 request signing, and the choice of address for a bucket, against botocore run in a
 * Python subprocess. Both tests work in the same way: they sign a table of requests here, collect
 * the same inputs in a JSON array, hand that array to an oracle script on standard input and
 * compare its answers by index. The order of the table, the signed results and the JSON array must
 * therefore stay in step. Date and keys are fixed, so both sides sign identical input.
 */
#include "backup/stores/sigv4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backup/stores/crypto.h"
#include "backup/stores/s3.h"
#include "support/subprocess.h"

namespace rigkit::backup::stores {
namespace {

constexpr const char* kOracle = "/usr/bin/python3";

struct Case {
  const char* name;
  std::string method;
  std::string key;  // none for a bucket request
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  bool unsignedPayload = false;
  std::string token;
  std::string endpoint;  // empty: virtual-host addressing
};

TEST(SigV4Test, SignaturesMatchBotocore) {
  // A missing interpreter fails the test instead of skipping it, so the comparison cannot silently
  // drop out of a run.
  ASSERT_EQ(::access(kOracle, X_OK), 0) << "python3-botocore under " << kOracle << " is needed (scripts/install-deps.sh)";
  // Rows leave out trailing fields, which then take their defaults: no query, an empty signed
  // body, no token and virtual-host addressing. The keys concentrate on what path encoding could
  // alter, such as spaces, plus signs, non-ASCII letters, dot segments and double slashes.
  const Case cases[] = {
      {"get", "GET", "backups/1/BACKUP_COMPLETE"},
      {"head", "HEAD", "a/b"},
      {"put with a body", "PUT", "k", {}, "some body\n"},
      {"put unsigned", "PUT", "k", {}, "x", true},
      {"delete", "DELETE", "k"},
      {"list v2", "GET", "", {{"list-type", "2"}, {"prefix", "a b/+/é"}, {"delimiter", "/"}, {"continuation-token", "1/a+b=="}, {"max-keys", "7"}}},
      {"list v1", "GET", "", {{"prefix", "p/"}, {"marker", "p/k 9"}}},
      {"space", "GET", "a key with spaces"},
      {"plus", "GET", "a+b"},
      {"non-ASCII", "GET", "données/ключ"},
      {"dot segments", "GET", "a/../b/./c"},
      {"double slash", "GET", "a//b/"},
      {"session token", "GET", "k", {}, "", false, "FwoGZXIvYXdzE+token/=="},
      {"path style", "GET", "a/../b", {}, "", false, "", "http://127.0.0.1:9000"},
      {"path style default port", "PUT", "x y", {}, "b", false, "tok", "https://store.example:443/base/"},
  };
  const std::string region = "eu-west-1";
  // A name that can stand in the host name, so the cases without an
  // endpoint are signed for virtual-host addresses.
  const std::string bucket = "backups";
  const std::string amzDate = "20260102T030405Z";
  nlohmann::json in = nlohmann::json::array();
  std::vector<SigV4Signed> ours;
  for (const auto& c : cases) {
    S3Address addr = S3AddressFor(bucket, c.endpoint, region);
    // The payload is either the unsigned marker or the hex SHA-256 of the body. An empty body is
    // hashed as well, so a plain GET carries the hash of the empty string.
    std::string payload = kUnsignedPayload;
    if (!c.unsignedPayload) payload = HexLower(*Sha256(c.body));
    SigV4Request r{c.method, addr.Host, S3Path(addr, bucket, c.key), c.query, payload, amzDate, region, "s3",
                   "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    auto s = SignV4(r);
    ASSERT_TRUE(s) << s.error().What();
    ours.push_back(*s);
    // The oracle gets the path before any encoding, while SignV4 gets the result of S3Path, so the
    // encoding is compared too. For the last row the pieces "/base", "/backups" and "/x y" give
    // "/base/backups/x y"; with virtual-host addressing only "/" and the key remain.
    std::string rawPath = addr.BasePath + (addr.PathStyle ? "/" + bucket : "") + "/" + c.key;
    in.push_back({{"method", c.method}, {"scheme", addr.Scheme}, {"host", addr.Host}, {"path", rawPath},
                  {"query", c.query}, {"body", c.body}, {"payload", payload}, {"amzdate", amzDate},
                  {"region", region}, {"service", "s3"}, {"access", r.AccessKey}, {"secret", r.SecretKey},
                  {"token", c.token}});
  }
  rigkit::testing::ProcessOptions opts;
  opts.input = in.dump();
  auto run = rigkit::testing::RunProcess(kOracle, {RIGKIT_SOURCE_DIR "/tests/backup/stores/sigv4_oracle.py"}, opts);
  ASSERT_EQ(run.code, 0) << run.err;
  auto theirs = nlohmann::json::parse(run.out);
  // Fatal, because the loop below indexes the answers by the table's positions.
  ASSERT_EQ(theirs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Compared in the order in which a signature is built. The first of the three to differ shows
    // the stage at fault: request canonicalisation, the string to sign, or the key derivation and
    // final HMAC.
    EXPECT_EQ(ours[i].CanonicalRequest, theirs[i]["canonical_request"].get<std::string>()) << cases[i].name;
    EXPECT_EQ(ours[i].StringToSign, theirs[i]["string_to_sign"].get<std::string>()) << cases[i].name;
    EXPECT_EQ(ours[i].Signature, theirs[i]["signature"].get<std::string>()) << cases[i].name;
  }
}

// Without an endpoint the bucket goes in the host name only when its name
// can stand there; otherwise (a dot, upper case, an underscore, a name too
// short or too long) it goes in the path, over TLS as ever. Both the
// address and the request signed for it agree with botocore's own client.
TEST(SigV4Test, TheAddressOfEachBucketNameMatchesBotocoresClient) {
  ASSERT_EQ(::access(kOracle, X_OK), 0) << "python3-botocore under " << kOracle << " is needed (scripts/install-deps.sh)";
  struct AddressCase {
    std::string bucket, key, region;
    bool pathStyle;
  };
  // The length limits are tested at their edges: 63 characters still fit in a host name and 64 do
  // not, while "bk" with two is too short. A dash is accepted inside a name but not at either end.
  const AddressCase cases[] = {
      {"backups", "N/db.backup/BACKUP_COMPLETE", "eu-west-1", false},
      {"backups.example.com", "N/db.backup/BACKUP_COMPLETE", "eu-west-1", true},
      {"a.b", "k", "ap-southeast-2", true},
      {"my-bucket-1", "a b/ключ", "eu-central-1", false},
      {"Upper", "k", "eu-west-1", true},
      {"under_score", "k", "eu-west-1", true},
      {"bk", "k", "eu-west-1", true},
      {"-dash", "k", "eu-west-1", true},
      {"dash-", "k", "eu-west-1", true},
      {std::string(63, 'b'), "k", "eu-west-1", false},
      {std::string(64, 'b'), "k", "eu-west-1", true},
  };
  const std::string amzDate = "20260102T030405Z";
  const std::string payload = HexLower(*Sha256(""));
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> urls;
  std::vector<SigV4Signed> ours;
  for (const auto& c : cases) {
    S3Address addr = S3AddressFor(c.bucket, "", c.region);
    EXPECT_EQ(addr.PathStyle, c.pathStyle) << c.bucket;
    EXPECT_EQ(addr.Scheme, "https") << c.bucket;
    const std::string path = S3Path(addr, c.bucket, c.key);
    // The full URL is rebuilt from its parts so that scheme, host, bucket position and key
    // encoding are compared as one string.
    urls.push_back(addr.Scheme + "://" + addr.Host + path);
    SigV4Request r{"GET", addr.Host, path, {}, payload, amzDate, c.region, "s3", "AKIDEXAMPLE",
                   "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    auto s = SignV4(r);
    ASSERT_TRUE(s) << s.error().What();
    ours.push_back(*s);
    // Unlike the signing test, this one passes no host or path: the oracle gets bucket, key and
    // region and has to arrive at the address by itself.
    in.push_back({{"bucket", c.bucket}, {"key", c.key}, {"region", c.region}, {"method", "GET"},
                  {"query", nlohmann::json::array()}, {"payload", payload}, {"amzdate", amzDate},
                  {"access", r.AccessKey}, {"secret", r.SecretKey}});
  }
  rigkit::testing::ProcessOptions opts;
  opts.input = in.dump();
  // botocore's choice of the us-east-1 endpoint and its own configuration
  // files stay out of it.
  opts.env = {{"AWS_CONFIG_FILE", "/dev/null"}, {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_PROFILE", ""}};
  auto run = rigkit::testing::RunProcess(kOracle, {RIGKIT_SOURCE_DIR "/tests/backup/stores/s3_address_oracle.py"}, opts);
  ASSERT_EQ(run.code, 0) << run.err;
  auto theirs = nlohmann::json::parse(run.out);
  ASSERT_EQ(theirs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].bucket);
    EXPECT_EQ(urls[i], theirs[i]["url"].get<std::string>());
    // The string to sign is not compared here; a difference in it would still show in the
    // signature, which is computed over it.
    EXPECT_EQ(ours[i].CanonicalRequest, theirs[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(ours[i].Signature, theirs[i]["signature"].get<std::string>());
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
