#include "report/query/https_get.h"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_certs.h"

namespace rigkit::report::query {
namespace {

using namespace std::chrono_literals;

// SSL_CERT_FILE for the life of the value.
class TrustFile {
 public:
  explicit TrustFile(const std::string& path) {
    if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class HttpsGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::EnsureTestCerts();
    ASSERT_TRUE(certs) << certs.error().What();
    certs_ = *certs;
    server_ = std::make_unique<httplib::SSLServer>(certs_.cert.c_str(), certs_.key.c_str());
    server_->Get("/index.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"releases\":[]}", "application/json");
    });
    server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("part one, ", 10);
        sink.write("part two", 8);
        sink.done();
        return true;
      });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  testing::TestCerts certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpsGetTest, FetchesFromAServerTheTrustedAuthoritySigned) {
  TrustFile trust(certs_.ca);
  auto r = HttpsGet(Context::Background(), Url("/index.json"), 10s);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "{\"releases\":[]}");
  auto c = HttpsGet(Context::Background(), Url("/chunked"), 10s);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Body, "part one, part two");
  auto missing = HttpsGet(Context::Background(), Url("/nothing"), 10s);
  ASSERT_TRUE(missing) << missing.error().What();
  EXPECT_EQ(missing->Status, 404);
}

TEST_F(HttpsGetTest, RefusesAServerAnotherAuthoritySigned) {
  TrustFile trust(certs_.other_ca);
  auto r = HttpsGet(Context::Background(), Url("/index.json"), 10s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("certificate"), std::string::npos) << r.error().What();
}

TEST(HttpsGetPlainTest, RefusalsAndTimeOut) {
  EXPECT_FALSE(HttpsGet(Context::Background(), "http://127.0.0.1/x", 1s));
  EXPECT_FALSE(HttpsGet(Context::Background(), "https://user:pw@127.0.0.1/x", 1s));
  // Nothing listens there.
  auto r = HttpsGet(Context::Background(), "https://127.0.0.1:9/x", 2s);
  EXPECT_FALSE(r);
}

TEST(HttpResponseTest, Bodies) {
  struct Case {
    std::string raw;
    bool ok;
    int status;
    std::string body;
  };
  std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", true, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6; x=y\r\n world\r\n0\r\n\r\n", true, 200,
       "hello world"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", true, 200, "to the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nshort", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, 0, ""},
      {"SMTP ready\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nno header end", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseHttpResponse(c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    if (r && c.ok) {
      EXPECT_EQ(r->Status, c.status) << c.raw;
      EXPECT_EQ(r->Body, c.body) << c.raw;
    }
  }
}

}  // namespace
}  // namespace rigkit::report::query
