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

namespace rigkit::backup::stores {
namespace {

using rigkit::testing::ScopedEnv;

// Answers every request with one small object and records its target.
class CannedServer {
 public:
  CannedServer() {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.method + " " + req.target);
      }
      if (req.path == "/token") {
        res.set_content(R"({"access_token":"canned","expires_in":3600})", "application/json");
        return;
      }
      res.set_header("Metadata-Flavor", "Google");
      res.set_content("canned", "application/octet-stream");
    };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = rigkit::testing::ServeInBackground(server_);
  }
  ~CannedServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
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
    EXPECT_EQ(targets.back(), c.target) << c.location << " " << c.key;
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
