#include "backup/stores/s3.h"

#include <gtest/gtest.h>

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
    ASSERT_NE(server_, nullptr) << "s3rver did not start";
    SetListPageSize(700);
  }
  void TearDown() override { SetListPageSize(0); }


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
  auto b = repository::OpenRepository("s3://bk/backups/v1?region=us-east-1&compatibility_mode=true&endpoint_url=" + server_->Endpoint());
  ASSERT_NE(b, nullptr);
  repository::ExerciseBucket(*b, 2500);
}

TEST_F(S3Test, AnUnknownKeyIsRefused) {
  ScopedEnv wrong({{"AWS_ACCESS_KEY_ID", std::optional<std::string>("NOTKNOWN")}});
  auto b = repository::OpenRepository("s3://bk/x?region=us-east-1&endpoint_url=" + server_->Endpoint());
  ASSERT_NE(b, nullptr);
  auto e = b->Exists(Context::Background(), "k");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().What().find("403"), std::string::npos) << e.error().What();
}

TEST_F(S3Test, OpeningWithoutCredentialsFails) {
  ScopedEnv none({{"AWS_ACCESS_KEY_ID", std::nullopt}, {"AWS_SECRET_ACCESS_KEY", std::nullopt}});
  repository::CapturedIO cio;
  auto backend = NewBackend(Context::Background(), "s3://bk/x?region=us-east-1&endpoint_url=" + server_->Endpoint(), cio.io);
  ASSERT_TRUE(backend);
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
      {"", "https", "bk.s3.eu-west-1.amazonaws.com", "", false},
      {"http://127.0.0.1:9000", "http", "127.0.0.1:9000", "", true},
      {"HTTP://127.0.0.1:9000", "https", "127.0.0.1:9000", "", true},
      {"https://store.example:443/base/", "https", "store.example", "/base", true},
      {"http://store.example:80", "http", "store.example", "", true},
      {"store.example:9000", "https", "store.example:9000", "", true},
  };
  for (const auto& c : cases) {
    auto a = S3AddressFor("bk", c.endpoint, "eu-west-1");
    EXPECT_EQ(a.Scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(a.Host, c.host) << c.endpoint;
    EXPECT_EQ(a.BasePath, c.base) << c.endpoint;
    EXPECT_EQ(a.PathStyle, c.pathStyle) << c.endpoint;
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
