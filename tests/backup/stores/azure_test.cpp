/*
 * Runs the Azure client against one Azurite server that the whole suite shares. SetUpTestSuite
 * starts it and creates the container "bkc", and each test then puts vars() into the environment
 * before it opens a repository, since endpoint, account and key are read from there. The tests
 * cover a full bucket exercise and two bad keys, one refused by the server and one refused before
 * a request is made.
 */
#include "backup/stores/azure.h"

#include <gtest/gtest.h>

#include "backup/stores/stores.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "support/cloud_stores.h"

namespace rigkit::backup::stores {
namespace {

using repository::NewBackend;
using rigkit::testing::Azurite;
using rigkit::testing::ScopedEnv;
using Vars = std::map<std::string, std::optional<std::string>>;

class AzureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallStoreClients();
    auto a = Azurite::Start();
    ASSERT_TRUE(a) << a.error().What();
    server_ = std::move(*a);
    // vars() dereferences server_, so this has to follow the move above.
    ScopedEnv env(vars(Azurite::kKey));
    AzureRequest create{"PUT", "/bkc", {{"restype", "container"}}, {}, {}};
    auto resp = AzureSend(Context::Background(), Azurite::kAccount, Azurite::kKey, create);
    ASSERT_TRUE(resp) << resp.error().What();
    ASSERT_EQ((*resp)->StatusCode(), 201) << (*resp)->ReadRest().value_or("");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static Vars vars(const std::string& key) {
    return {{"SSL_CERT_FILE", server_->CAFile()},
            {"DRAVIN_AZURE_BLOB_ENDPOINT", server_->Endpoint()},
            {"AZURE_STORAGE_ACCOUNT", Azurite::kAccount},
            {"AZURE_STORAGE_KEY", key}};
  }

  // A failed assertion in SetUpTestSuite leaves server_ null; checking here stops a test before
  // vars() would dereference it.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "azurite did not start";
    SetListPageSize(700);
  }
  void TearDown() override { SetListPageSize(0); }


  static std::unique_ptr<Azurite> server_;
};

std::unique_ptr<Azurite> AzureTest::server_;

TEST_F(AzureTest, SharedBody) {
  ScopedEnv env(vars(Azurite::kKey));
  auto b = repository::OpenRepository("azure://bkc/backups/daily/");
  ASSERT_NE(b, nullptr);
  repository::ExerciseBucket(*b, 2500);
}

TEST_F(AzureTest, AWrongKeyIsRefused) {
  // This key is valid base64, so opening succeeds and the refusal comes only with the first
  // request.
  ScopedEnv env(vars("d3Jvbmcga2V5"));
  auto b = repository::OpenRepository("azure://bkc/x");
  ASSERT_NE(b, nullptr);
  auto e = b->WriteAll(Context::Background(), "k", "v", {});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().What().find("403 AuthorizationFailure"), std::string::npos) << e.error().What();
}

TEST_F(AzureTest, AKeyThatIsNoBase64FailsOnOpening) {
  ScopedEnv env(vars("not base64!"));
  repository::CapturedIO cio;
  // NewBackend does not look at the key; PrefixedBucket is the call that fails.
  auto backend = NewBackend(Context::Background(), "azure://bkc/x", cio.io);
  ASSERT_TRUE(backend);
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(),
            "failed to create a prefixed bucked: failed to create credentials object: the account key is not valid base64");
}

}  // namespace
}  // namespace rigkit::backup::stores
