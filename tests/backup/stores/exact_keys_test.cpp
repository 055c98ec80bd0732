// Keys holding ".." or "//" reach each store exactly as given: nothing on
// the way resolves dot segments or merges slashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "backup/stores/stores.h"
#include "support/serve_http.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "util/environ.h"

namespace rigkit::backup::stores {
namespace {

using rigkit::testing::ScopedEnv;

// Answers every request with one small object and records its target.
class CannedServer {
 public:
  CannedServer() {
    // The handler runs on the server's own threads while the test reads Targets(), hence the lock
    // around targets_.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // The target is the request line's raw text with its percent escapes, whereas req.path is
        // already decoded and would hide the difference between "%2F" and "/".
        targets_.push_back(req.method + " " + req.target);
      }
      // The Google client needs JSON with an access token before it can ask for an object. This
      // request is recorded as well, but it precedes the object's own request.
      if (req.path == "/token") {
        res.set_content(R"({"access_token":"canned","expires_in":3600})", "application/json");
        return;
      }
      res.set_header("Metadata-Flavor", "Google");
      res.set_content("canned", "application/octet-stream");
    };
    server_.set_tcp_nodelay(true);
    // An idle kept-alive connection is given up after one second, which bounds how long a worker
    // waits on it.
    server_.set_keep_alive_timeout(1);
    // Only GET and POST are answered; a test that writes or deletes through this server would need
    // more handlers.
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    // The port is bound before the thread starts, so URL() is valid once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = rigkit::testing::ServeInBackground(server_);
  }
  ~CannedServer() {
    // Stopping comes first, because the join waits for the serving loop to end.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
    // Returns a copy, so the caller can look at it without the lock while further requests arrive.
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// The executable's environment is isolated in s3_test.cpp.

TEST(ExactKeysTest, EachClientSendsTheKeyAsGiven) {
  InstallStoreClients();
  CannedServer canned;
  std::string adc = rigkit::testing::CloudTestHome() + "/exact-keys-adc.json";
  std::ofstream(adc) << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  // Azure and Google find the canned server through these variables, S3 through endpoint_url in
  // the location. The server must therefore already be running when the environment is set.
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", "K"},
                 {"AWS_SECRET_ACCESS_KEY", "S"},
                 {"AZURE_STORAGE_ACCOUNT", "devstoreaccount1"},
                 {"AZURE_STORAGE_KEY", "a2V5"},
                 {"DRAVIN_AZURE_BLOB_ENDPOINT", canned.URL() + "/devstoreaccount1"},
                 {"GOOGLE_APPLICATION_CREDENTIALS", adc},
                 {"DRAVIN_GOOGLE_TOKEN_ENDPOINT", canned.URL() + "/token"},
                 {"DRAVIN_GCS_ENDPOINT", canned.URL()}});
  struct Case {
    std::string location;
    std::string key;
    std::string target;  // the request target the server must see
  };
  // A client that resolved dot segments would ask for /bk/p/b instead of /bk/p/a/../b. Google's
  // object name is a single path segment, so its slashes travel as %2F, while S3 and Azure keep
  // them plain.
  const Case cases[] = {
      {"s3://bk/p?region=us-east-1&endpoint_url=" + canned.URL(), "a/../b", "GET /bk/p/a/../b"},
      {"s3://bk/p?region=us-east-1&endpoint_url=" + canned.URL(), "a//b/./c", "GET /bk/p/a//b/./c"},
      {"azure://bkc/p", "a/../b", "GET /devstoreaccount1/bkc/p/a/../b"},
      {"azure://bkc/p", "a//b", "GET /devstoreaccount1/bkc/p/a//b"},
      {"gs://gbk/p", "a/../b", "GET /storage/v1/b/gbk/o/p%2Fa%2F..%2Fb?alt=media"},
      {"gs://gbk/p", "a//b", "GET /storage/v1/b/gbk/o/p%2Fa%2F%2Fb?alt=media"},
  };
  for (const auto& c : cases) {
    auto b = repository::OpenRepository(c.location);
    ASSERT_NE(b, nullptr) << c.location;
    auto body = b->ReadAll(Context::Background(), c.key);
    ASSERT_TRUE(body) << c.location << " " << c.key << ": " << body.error().What();
    EXPECT_EQ(*body, "canned");
    auto targets = canned.Targets();
    // Only the last target counts: the list grows over all cases, and a token request may stand
    // before the object's.
    EXPECT_EQ(targets.back(), c.target) << c.location << " " << c.key;
  }
}

// The key prefix a listing asks for, percent-decoded, from a request target;
// empty when the request names none.
std::string listedPrefix(const std::string& target) {
  // For "/bk?list-type=2&prefix=a%2Fb%2F&delimiter=%2F" the loop skips the first pair, matches the
  // second and returns "a/b/".
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further "&" amp is npos, and substr then takes the whole rest.
    std::string_view pair = query.substr(0, amp);
    // A prefix that cannot be decoded becomes "?", which equals no expected value, as those are
    // empty or end in "/". The 7 is the length of "prefix=".
    if (pair.starts_with("prefix=")) return util::PercentDecode(pair.substr(7), false).value_or("?");
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return "";
}

// The statements name the repository by its Path(); the suite must look for
// the backups under that same place, or it never finds what the database
// wrote. The listing's prefix is the path after the bucket, with one "/".
TEST(ExactKeysTest, TheListingLooksWhereThePathPoints) {
  InstallStoreClients();
  CannedServer canned;
  std::string adc = rigkit::testing::CloudTestHome() + "/listing-prefix-adc.json";
  std::ofstream(adc) << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", "K"},
                 {"AWS_SECRET_ACCESS_KEY", "S"},
                 {"AZURE_STORAGE_ACCOUNT", "devstoreaccount1"},
                 {"AZURE_STORAGE_KEY", "a2V5"},
                 {"DRAVIN_AZURE_BLOB_ENDPOINT", canned.URL() + "/devstoreaccount1"},
                 {"GOOGLE_APPLICATION_CREDENTIALS", adc},
                 {"DRAVIN_GOOGLE_TOKEN_ENDPOINT", canned.URL() + "/token"},
                 {"DRAVIN_GCS_ENDPOINT", canned.URL()}});
  const std::string s3Query = "?region=us-east-1&endpoint_url=" + canned.URL();
  struct Case {
    std::string location;
    std::string path;  // Path() of the backend
  };
  // Empty and "." segments vanish from the path, but a dot inside a name stays: "a/./b//" becomes
  // "a/b", while "a.b/.c/" becomes "a.b/.c".
  const Case cases[] = {
      {"s3://bk/a/./b//" + s3Query, "bk/a/b"},
      {"s3://bk/a/b" + s3Query, "bk/a/b"},
      {"s3://bk//a///" + s3Query, "bk/a"},
      {"s3://bk/./" + s3Query, "bk"},
      {"s3://bk" + s3Query, "bk"},
      {"s3://bk/a.b/.c/" + s3Query, "bk/a.b/.c"},
      {"gs://gbk/a/./b//", "gbk/a/b"},
      {"gs://gbk/.", "gbk"},
      {"gs://gbk/backups/daily/", "gbk/backups/daily"},
      {"azure://bkc/a//b/", "bkc/a/b"},
      {"azure://bkc/./a/./", "bkc/a"},
      {"azure://bkc", "bkc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    repository::CapturedIO cio;
    auto backend = repository::NewBackend(Context::Background(), c.location, cio.io);
    ASSERT_TRUE(backend) << backend.error().What();
    EXPECT_EQ((*backend)->Path(), c.path);
    auto bucket = (*backend)->PrefixedBucket(Context::Background());
    ASSERT_TRUE(bucket) << bucket.error().What();
    auto it = (*bucket)->List(Context::Background(), {.Prefix = "", .Delimiter = "/"});
    ASSERT_TRUE(it) << it.error().What();
    (void)(*it)->Next();  // the canned answer is no listing; its request is what counts
    auto targets = canned.Targets();
    ASSERT_FALSE(targets.empty());
    const std::string& path = (*backend)->Path();
    auto slash = path.find('/');
    // "bk/a/b" must be listed with the prefix "a/b/", and a bare "bk" with an empty one. The
    // closing slash keeps a sibling such as "a/bc" out of the listing.
    const std::string want = slash == std::string::npos ? "" : path.substr(slash + 1) + "/";
    EXPECT_EQ(listedPrefix(targets.back()), want) << targets.back();
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
