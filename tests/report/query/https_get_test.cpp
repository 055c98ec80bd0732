#include "report/query/https_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "connect_proxy.h"
#include "support/proxy_env.h"
#include "support/serve_http.h"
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
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "index.json#top");
    });
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/loop");
    });
    server_->Get("/downgrade", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "http://127.0.0.1/index.json");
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
    thread_ = testing::ServeInBackground(*server_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  testing::ClearedProxyEnvironment noProxy_;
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

TEST_F(HttpsGetTest, FollowsRedirectsToHttpsOnly) {
  TrustFile trust(certs_.ca);
  auto moved = HttpsGet(Context::Background(), Url("/moved"), 10s);
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(moved->Status, 200);
  EXPECT_EQ(moved->Body, "{\"releases\":[]}");
  auto loop = HttpsGet(Context::Background(), Url("/loop"), 10s);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().What(), "GET " + Url("/loop") + ": stopped after 10 redirects");
  auto downgrade = HttpsGet(Context::Background(), Url("/downgrade"), 10s);
  ASSERT_FALSE(downgrade);
  EXPECT_NE(downgrade.error().What().find("only https is supported"), std::string::npos) << downgrade.error().What();
}

TEST_F(HttpsGetTest, TunnelsThroughTheProxyOfTheEnvironment) {
  TrustFile trust(certs_.ca);
  auto proxy = testing::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().What();
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  {
    std::string url = (*proxy)->URL();
    testing::ScopedEnv env({{"HTTPS_PROXY", "http://user:p%40ss@" + url.substr(7)}});
    auto r = HttpsGet(Context::Background(), Url("/moved"), 10s);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->Status, 200);
    // The redirect is a second request, through a second tunnel.
    EXPECT_EQ((*proxy)->Targets(), (std::vector<std::string>{target, target}));
    EXPECT_EQ((*proxy)->Authorizations().at(0), "Basic dXNlcjpwQHNz");  // user:p@ss
  }
  {
    // NO_PROXY in lower case exempts the host.
    testing::ScopedEnv env({{"https_proxy", (*proxy)->URL()}, {"no_proxy", "example.com, 127.0.0.0/8"}});
    auto r = HttpsGet(Context::Background(), Url("/index.json"), 10s);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ((*proxy)->Targets().size(), 2u);
  }
  auto refusing = testing::ConnectProxy::Start(407);
  ASSERT_TRUE(refusing) << refusing.error().What();
  {
    testing::ScopedEnv env({{"HTTPS_PROXY", std::optional<std::string>((*refusing)->URL())}});
    auto r = HttpsGet(Context::Background(), Url("/index.json"), 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "GET " + Url("/index.json") + ": proxy " + (*refusing)->URL().substr(7) +
                                    " refused CONNECT with status 407");
  }
  {
    // A proxy where nothing listens fails the request; the password stays out of the message.
    testing::ScopedEnv env({{"HTTPS_PROXY", std::string("http://u:secret@127.0.0.1:9")}});
    auto r = HttpsGet(Context::Background(), Url("/index.json"), 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().find("secret"), std::string::npos) << r.error().What();
    EXPECT_NE(r.error().What().find("proxy: connect 127.0.0.1:9"), std::string::npos) << r.error().What();
  }
}

TEST(ChooseProxyTest, Table) {
  struct Case {
    std::string name, host, port, proxy, noProxy;
    std::optional<Proxy> want;
    std::string err;
  } cases[] = {
      {"no proxy", "release.example", "443", "", "", std::nullopt, ""},
      {"host and port", "release.example", "443", "http://10.0.0.1:3128", "", Proxy{"10.0.0.1", "3128", ""}, ""},
      {"no scheme, no port", "release.example", "443", "proxy.local", "", Proxy{"proxy.local", "80", ""}, ""},
      {"a path after the address", "a", "443", "http://proxy.local:8080/", "", Proxy{"proxy.local", "8080", ""}, ""},
      {"user without password", "a", "443", "http://bob@[::1]:3128", "", Proxy{"::1", "3128", "Basic Ym9iOg=="}, ""},
      {"every host exempt", "a", "443", "http://p:1", "*", std::nullopt, ""},
      {"domain and its subdomains", "x.release.example", "443", "http://p:1", "other, release.example", std::nullopt,
       ""},
      {"the domain itself", "release.example", "443", "http://p:1", "Release.Example", std::nullopt, ""},
      {"subdomains only", "release.example", "443", "http://p:1", ".release.example", Proxy{"p", "1", ""}, ""},
      {"no match across a label", "xrelease.example", "443", "http://p:1", "release.example", Proxy{"p", "1", ""}, ""},
      {"the entry's port", "a.example", "8443", "http://p:1", "a.example:443", Proxy{"p", "1", ""}, ""},
      {"the same port", "a.example", "443", "http://p:1", "a.example:443", std::nullopt, ""},
      {"an address", "10.1.2.3", "443", "http://p:1", "10.1.2.3", std::nullopt, ""},
      {"a CIDR range", "10.1.2.3", "443", "http://p:1", "10.0.0.0/8", std::nullopt, ""},
      {"outside the range", "11.1.2.3", "443", "http://p:1", "10.0.0.0/8", Proxy{"p", "1", ""}, ""},
      {"an IPv6 range", "fd00::5", "443", "http://p:1", "fd00::/16", std::nullopt, ""},
      {"https proxies are not spoken", "a", "443", "https://p:1", "", std::nullopt,
       "proxy scheme https is not supported: only http proxies are"},
      {"a bad port", "a", "443", "http://p:x", "", std::nullopt, "invalid proxy address in HTTPS_PROXY"},
      {"no host", "a", "443", "http://:1", "", std::nullopt, "invalid proxy address in HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseProxy(c.host, c.port, c.proxy, c.noProxy);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->Host, c.want->Host);
      EXPECT_EQ((*got)->Port, c.want->Port);
      EXPECT_EQ((*got)->Authorization, c.want->Authorization);
    }
  }
}

TEST(ConnectReplyTest, Table) {
  struct Case {
    std::string raw;
    int status;
    std::size_t header;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, 39},
      {"HTTP/1.0 200\r\nVia: x\r\n\r\nTLS", 200, 24},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407, 73},
      {"HTTP/1.1 200 OK\r\n", 0, 0},
      {"HTTP/2 200\r\n\r\n", 0, 0},
      {"HTTP/1.1 2000 x\r\n\r\n", 0, 0},
      {"HTTP/1.1 abc x\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseConnectReply(c.raw);
    EXPECT_EQ(r.has_value(), c.status != 0) << c.raw;
    if (r && c.status != 0) {
      EXPECT_EQ(r->Status, c.status) << c.raw;
      EXPECT_EQ(r->HeaderSize, c.header) << c.raw;
    }
  }
}

TEST(RedirectTargetTest, Table) {
  const std::string from = "https://127.0.0.1:8443/production/index/a.json?x=1";
  struct Case {
    std::string location, want;
  } cases[] = {
      {"https://other.example/b.json", "https://other.example/b.json"},
      {"//other.example:444/c", "https://other.example:444/c"},
      {"/v2/d.json#frag", "https://127.0.0.1:8443/v2/d.json"},
      {"e.json", "https://127.0.0.1:8443/production/index/e.json"},
      {"../f.json", "https://127.0.0.1:8443/production/index/../f.json"},
  };
  for (const auto& c : cases) {
    auto r = RedirectTarget(from, c.location);
    ASSERT_TRUE(r) << c.location << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.location;
  }
  EXPECT_FALSE(RedirectTarget(from, "ftp://x/y"));
  EXPECT_FALSE(RedirectTarget(from, "http://x/y"));
  EXPECT_FALSE(RedirectTarget(from, "#only"));
  EXPECT_FALSE(RedirectTarget(from, "/a b"));
}

TEST(HttpsGetPlainTest, RefusalsAndTimeOut) {
  testing::ClearedProxyEnvironment noProxy;
  EXPECT_FALSE(HttpsGet(Context::Background(), "http://127.0.0.1/x", 1s));
  EXPECT_FALSE(HttpsGet(Context::Background(), "https://user:pw@127.0.0.1/x", 1s));
  // Nothing listens there.
  auto r = HttpsGet(Context::Background(), "https://127.0.0.1:9/x", 2s);
  EXPECT_FALSE(r);
}

// A server that takes the connection and then never says a word: the
// handshake waits for it, and the one overall time-out ends the request.
TEST(HttpsGetPlainTest, AServerThatNeverAnswersTimesOut) {
  testing::ClearedProxyEnvironment noProxy;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The kernel completes the connection from the backlog; nobody accepts it.
  auto r = HttpsGet(Context::Background(), fmt::format("https://127.0.0.1:{}/index.json", ntohs(addr.sin_port)), 500ms);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("timed out"), std::string::npos) << r.error().What();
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
