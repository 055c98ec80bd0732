/*
 * Runs the S3 store against a local s3rver, and checks separately how an endpoint string becomes a
 * scheme, host, base path and path style. The fixture starts one server for the whole suite and
 * puts its keys in the environment; tests then open a store by URL, some after replacing part of
 * that environment. Where credentials come from a service, a recording HTTP server plays that
 * service, or sits as a proxy in front of s3rver, so a test can both steer the answers and inspect
 * the requests.
 */
#include "backup/stores/s3.h"
#include "support/serve_http.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "backup/stores/stores.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "support/cloud_stores.h"

namespace rigkit::backup::stores {
namespace {

RIGKIT_ISOLATE_CLOUD_ENVIRONMENT();

using repository::NewBackend;
using rigkit::testing::S3rver;
using rigkit::testing::ScopedEnv;

class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallStoreClients();
    auto s = S3rver::Start({"bk"});
    ASSERT_TRUE(s) << s.error().What();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A fatal assertion here skips the test body, which would otherwise dereference the null
    // pointer through server_->Endpoint().
    ASSERT_NE(server_, nullptr) << "s3rver did not start";
    // The page size is set through a free function, not on a store, so it outlives the test;
    // TearDown sets it back to 0 to keep 700 from later tests.
    SetListPageSize(700);
  }
  void TearDown() override { SetListPageSize(0); }


  // Built with the fixture object, so the keys are in place before SetUp and the body. A ScopedEnv
  // inside a test nests within this one and is destroyed first.
  ScopedEnv keys_{{{"AWS_ACCESS_KEY_ID", S3rver::kAccessKey}, {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey}}};
  static std::unique_ptr<S3rver> server_;
};

std::unique_ptr<S3rver> S3Test::server_;

TEST_F(S3Test, SharedBodyWithTheVersion2Listing) {
  auto b = repository::OpenRepository("s3://bk/backups/v2/?region=us-east-1&endpoint_url=" + server_->Endpoint());
  ASSERT_NE(b, nullptr);
  repository::ExerciseBucket(*b, 2500);
}

TEST_F(S3Test, SharedBodyWithTheVersion1Listing) {
  // Besides compatibility_mode, the prefix differs from the other listing test (v1 against v2),
  // which keeps the two sets of objects apart in the shared bucket bk.
  auto b = repository::OpenRepository("s3://bk/backups/v1?region=us-east-1&compatibility_mode=true&endpoint_url=" + server_->Endpoint());
  ASSERT_NE(b, nullptr);
  repository::ExerciseBucket(*b, 2500);
}

TEST_F(S3Test, AnUnknownKeyIsRefused) {
  // Only the key id is replaced; the secret still comes from keys_.
  ScopedEnv wrong({{"AWS_ACCESS_KEY_ID", std::optional<std::string>("NOTKNOWN")}});
  auto b = repository::OpenRepository("s3://bk/x?region=us-east-1&endpoint_url=" + server_->Endpoint());
  ASSERT_NE(b, nullptr);
  // Opening succeeds even with the wrong key. The refusal shows only on the first request, as an
  // error that carries the status 403.
  auto e = b->Exists(Context::Background(), "k");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().What().find("403"), std::string::npos) << e.error().What();
}

TEST_F(S3Test, OpeningWithoutCredentialsFails) {
  ScopedEnv none({{"AWS_ACCESS_KEY_ID", std::nullopt}, {"AWS_SECRET_ACCESS_KEY", std::nullopt}});
  repository::CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "s3://bk/x?region=us-east-1&endpoint_url=" + server_->Endpoint(), cio.io);
  ASSERT_TRUE(backend);
  // The backend itself is created without keys; the missing credentials are reported when the
  // bucket is asked for.
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().What().find("no valid S3 credentials"), std::string::npos) << b.error().What();
}

TEST(S3AddressTest, EndpointRules) {
  struct Case {
    std::string endpoint;
    std::string scheme, host, base;
    bool pathStyle;
  };
  const Case cases[] = {
      {"", "https", "backups.s3.eu-west-1.amazonaws.com", "", false},
      {"http://127.0.0.1:9000", "http", "127.0.0.1:9000", "", true},
      {"HTTP://127.0.0.1:9000", "https", "127.0.0.1:9000", "", true},
      {"https://store.example:443/base/", "https", "store.example", "/base", true},
      {"http://store.example:80", "http", "store.example", "", true},
      {"store.example:9000", "https", "store.example:9000", "", true},
  };
  for (const auto& c : cases) {
    auto a = S3AddressFor("backups", c.endpoint, "eu-west-1");
    EXPECT_EQ(a.Scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(a.Host, c.host) << c.endpoint;
    EXPECT_EQ(a.BasePath, c.base) << c.endpoint;
    EXPECT_EQ(a.PathStyle, c.pathStyle) << c.endpoint;
  }
}

}  // namespace
}  // namespace rigkit::backup::stores

namespace rigkit::backup::stores {
namespace {

// A loopback HTTP server for the credential services, which records what it
// was sent.
class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit StandIn(Handler h) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(1);
    // The handler is captured by value because the constructor's parameter is gone by the time
    // requests arrive. The request is recorded before the handler runs, so refused requests are
    // counted too, and the lock is released before the handler is called.
    auto record = [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      h(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    // The port is bound before the serving thread starts, so URL() is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = rigkit::testing::ServeInBackground(server_);
  }
  ~StandIn() {
    // Stopping comes first, since the join waits for the serving loop to end.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, as server threads may still be appending.
  std::vector<httplib::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

constexpr const char* kCredentialsJSON =
    R"({"AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER","Token":"chain-token","Expiration":"2099-01-01T00:00:00Z"})";

TEST_F(S3Test, AssumedRoleCredentialsReachTheStore) {
  StandIn sts([](const httplib::Request& req, httplib::Response& res) {
    // Only a request for the expected role, signed with the base key, gets session credentials. In
    // the Authorization header the key id is followed by a slash and the scope, so the slash rules
    // out a longer id with the same start.
    if (req.get_param_value("Action") != "AssumeRole" || req.get_param_value("RoleArn") != "arn:aws:iam::1:role/backup" ||
        req.get_header_value("Authorization").find("Credential=BASEKEY/") == std::string::npos) {
      res.status = 403;
      res.set_content("<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>",
                      "text/xml");
      return;
    }
    res.set_content(
        "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>S3RVER</AccessKeyId>"
        "<SecretAccessKey>S3RVER</SecretAccessKey><SessionToken>session-token-1</SessionToken>"
        "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
        "text/xml");
  });
  // The proxy hands every request on to s3rver and records it.
  httplib::Client upstream("127.0.0.1", server_->Port());
  StandIn proxy([&upstream](const httplib::Request& req, httplib::Response& res) {
    httplib::Request fwd;
    fwd.method = req.method;
    // The target is the path and query as they were sent. The decoded path would no longer match
    // what the client signed, and s3rver would refuse the request.
    fwd.path = req.target;
    fwd.headers = req.headers;
    fwd.body = req.body;
    auto r = upstream.send(fwd);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    for (const auto& [k, v] : r->headers) {
      // These two headers describe how the upstream body was framed; the proxy's own server frames
      // the copied body anew.
      if (k != "Content-Length" && k != "Transfer-Encoding") res.set_header(k, v);
    }
    res.body = r->body;
  });
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", std::optional<std::string>("BASEKEY")},
                 {"AWS_SECRET_ACCESS_KEY", std::optional<std::string>("BASESECRET")},
                 {"AWS_ROLE_ARN", std::optional<std::string>("arn:aws:iam::1:role/backup")},
                 {"DRAVIN_AWS_STS_ENDPOINT", sts.URL()}});
  repository::CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "s3://bk/role?region=us-east-1&endpoint_url=" + proxy.URL(), cio.io);
  ASSERT_TRUE(backend);
  // The recorded credentials are the base keys and the role, not the short-lived session keys
  // obtained from them.
  EXPECT_EQ((*backend)->BackupCredentials(),
            R"({"aws_access_key_id":"BASEKEY","aws_secret_access_key":"BASESECRET","role_arn":"arn:aws:iam::1:role/backup"})");
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_TRUE(b) << b.error().What();
  ASSERT_TRUE((*b)->WriteAll(Context::Background(), "k", "v", {}));
  EXPECT_EQ(*(*b)->ReadAll(Context::Background(), "k"), "v");
  auto seen = proxy.Seen();
  ASSERT_FALSE(seen.empty());
  // Requests to the store must carry the session key and token; BASEKEY may appear only towards
  // the role service.
  for (const auto& r : seen) {
    EXPECT_NE(r.get_header_value("Authorization").find("Credential=S3RVER/"), std::string::npos);
    EXPECT_EQ(r.get_header_value("x-amz-security-token"), "session-token-1");
  }
  // A write and a read were made, yet the role was assumed once: the session credentials are
  // reused between operations.
  EXPECT_EQ(sts.Seen().size(), 1u);
}

TEST_F(S3Test, TheChainReachesContainerAndInstanceCredentials) {
  StandIn container([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "container-auth") {
      res.status = 401;
      return;
    }
    res.set_content(kCredentialsJSON, "application/json");
  });
  // Plays the metadata service's dialogue: a PUT yields a session token, a GET with that token
  // yields the role name, and a GET under that name yields the credentials. Without the token the
  // answer is 401, so a client that skips the first step fails.
  StandIn instance([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      res.set_content("imds-session", "text/plain");
    } else if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session") {
      res.status = 401;
    } else if (req.path == "/latest/meta-data/iam/security-credentials/") {
      res.set_content("backup-role", "text/plain");
    } else if (req.path == "/latest/meta-data/iam/security-credentials/backup-role") {
      res.set_content(kCredentialsJSON, "application/json");
    } else {
      res.status = 404;
    }
  });
  using Vars = std::map<std::string, std::optional<std::string>>;
  const Vars noKeys = {{"AWS_ACCESS_KEY_ID", std::nullopt}, {"AWS_SECRET_ACCESS_KEY", std::nullopt}};
  struct Case {
    const char* name;
    Vars vars;
  };
  const Case cases[] = {
      {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.URL() + "/creds"},
                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}}},
      {"instance role", {{"DRAVIN_AWS_METADATA_ENDPOINT", instance.URL()}}},
  };
  for (const auto& c : cases) {
    // Starts from the unset keys, because the fixture's static keys would otherwise be there to
    // use. insert leaves existing entries alone, which is harmless as the names do not overlap.
    Vars vars = noKeys;
    vars.insert(c.vars.begin(), c.vars.end());
    ScopedEnv env(vars);
    auto b = repository::OpenRepository("s3://bk/chain?region=us-east-1&endpoint_url=" + server_->Endpoint());
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_TRUE(b->WriteAll(Context::Background(), "k", "v", {})) << c.name;
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
