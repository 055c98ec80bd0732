/*
 * Tests the Google Cloud Storage client against a fake server that issues tokens and holds the
 * bucket "gbk". The key pair and the server are shared by the suite, while each test has its own
 * directory for credential documents. A test writes its document, passes the path through vars()
 * into a ScopedEnv and only then opens a backend, because credentials are looked up through the
 * environment. Besides a full bucket exercise, the tests cover the kinds of credentials, their
 * failures, and the masking of secrets in output.
 */
#include "backup/stores/gcs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backup/stores/stores.h"
#include "fake_gcs.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"

namespace rigkit::backup::stores {
namespace {

using repository::NewBackend;
using rigkit::fakes::FakeGCS;
using rigkit::testing::ScopedEnv;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read at once.
  std::ofstream(path) << text;
}

class GCSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallStoreClients();
    // The key pair must exist before the server, which gets the public half here; the private half
    // goes into the service-account documents.
    key_ = rigkit::fakes::GenerateRSAKeyPair();
    server_ = std::make_unique<FakeGCS>(FakeGCS::Options{key_.PublicPEM, "client-1", "client-secret-1", "refresh-1"});
    server_->CreateBucket("gbk");
    server_->SetPageSize(700);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The test's name in the path keeps one test from finding another's credentials, since HOME
    // points here too.
    dir_ = rigkit::testing::CloudTestHome() + "/gcs-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  // A service-account document, pretty-printed as the console writes them.
  std::string serviceAccount(const std::string& privateKey) const {
    // token_uri sends the token exchange to the fake server, so tests with this document set no
    // token endpoint in the environment.
    nlohmann::ordered_json doc = {{"type", "service_account"},
                                  {"project_id", "p"},
                                  {"private_key_id", "kid1"},
                                  {"private_key", privateKey},
                                  {"client_email", "robot@p.iam.gserviceaccount.com"},
                                  {"token_uri", server_->TokenURL()}};
    std::string path = dir_ + "/sa.json";
    // The indent of 2 spreads the document over several lines, which gives the masking test
    // something to compact.
    writeFile(path, doc.dump(2));
    return path;
  }

  // Passing nullopt stands for no GOOGLE_APPLICATION_CREDENTIALS at all, so the search goes on to
  // the gcloud file under HOME and then to the metadata server.
  std::map<std::string, std::optional<std::string>> vars(std::optional<std::string> adc) const {
    return {{"GOOGLE_APPLICATION_CREDENTIALS", std::move(adc)}, {"DRAVIN_GCS_ENDPOINT", server_->Endpoint()},
            {"HOME", dir_}};
  }

  static rigkit::fakes::RSAKeyPair key_;
  static std::unique_ptr<FakeGCS> server_;
  std::string dir_;
};

rigkit::fakes::RSAKeyPair GCSTest::key_;
std::unique_ptr<FakeGCS> GCSTest::server_;

TEST_F(GCSTest, SharedBodyWithAServiceAccount) {
  ScopedEnv env(vars(serviceAccount(key_.PrivatePEM)));
  auto b = repository::OpenRepository("gs://gbk/backups/sa/");
  ASSERT_NE(b, nullptr);
  repository::ExerciseBucket(*b, 2500);
}

TEST_F(GCSTest, AuthorizedUserRefreshGoesToTheTokenEndpoint) {
  // This is the place below HOME where gcloud keeps the default credentials; no variable names the
  // file.
  writeFile(dir_ + "/.config/gcloud/application_default_credentials.json",
            R"({"type":"authorized_user","client_id":"client-1","client_secret":"client-secret-1","refresh_token":"refresh-1"})");
  auto v = vars(std::nullopt);
  // An authorized_user document carries no token_uri, so the endpoint has to come from the
  // environment.
  v["DRAVIN_GOOGLE_TOKEN_ENDPOINT"] = server_->TokenURL();
  ScopedEnv env(v);
  // The server counts tokens for the whole suite, so only the difference means something: a write
  // and an Exists must add exactly one.
  int before = server_->TokensIssued();
  auto b = repository::OpenRepository("gs://gbk/au");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->WriteAll(Context::Background(), "k", "v", {}));
  auto e = b->Exists(Context::Background(), "k");
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_TRUE(*e);
  EXPECT_EQ(server_->TokensIssued(), before + 1);  // the token is kept for the next request
}

TEST_F(GCSTest, FailuresOfTheCredentials) {
  // The server never sees this pair's public half. The document is well formed, so opening works
  // and the signature is rejected only when a token is requested.
  auto other = rigkit::fakes::GenerateRSAKeyPair();
  struct Case {
    const char* name;
    // A function, so that the document is written just before its own case runs.
    std::function<std::optional<std::string>()> adc;
    std::string openError;  // empty: opens, and the first request fails with requestError
    std::string requestError;
  };
  const Case cases[] = {
      {"key the token endpoint does not know", [&] { return std::optional(serviceAccount(other.PrivatePEM)); }, "",
       "Invalid JWT Signature"},
      {"unknown document type",
       [&] {
         writeFile(dir_ + "/odd.json", R"({"type":"external_account"})");
         return std::optional<std::string>(dir_ + "/odd.json");
       },
       "gcp: no credentials available", ""},
      {"nothing to find", [] { return std::optional<std::string>(); }, "google: could not find default credentials", ""},
      {"missing document", [&] { return std::optional<std::string>(dir_ + "/missing.json"); },
       "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(vars(c.adc()));
    repository::CapturedIO cio;
    auto backend = NewBackend(Context::Background(), "gs://gbk/f", cio.io);
    ASSERT_TRUE(backend) << c.name;
    auto b = (*backend)->PrefixedBucket(Context::Background());
    // Cases with an openError must fail in PrefixedBucket, and only the start of the message is
    // compared. The remaining case has to get past it and fail at the first request.
    if (!c.openError.empty()) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_TRUE(b.error().What().starts_with(c.openError)) << c.name << ": " << b.error().What();
      continue;
    }
    ASSERT_TRUE(b) << c.name << ": " << b.error().What();
    auto e = (*b)->Exists(Context::Background(), "k");
    ASSERT_FALSE(e) << c.name;
    EXPECT_NE(e.error().What().find(c.requestError), std::string::npos) << c.name << ": " << e.error().What();
  }
}

TEST_F(GCSTest, MetadataCredentialsGiveNoCredentialsObject) {
  rigkit::fakes::FakeMetadata metadata("metadata-token-1");
  // The fake server did not issue this token itself, so it must be told to accept it.
  server_->AcceptToken("metadata-token-1");
  auto v = vars(std::nullopt);
  v["DRAVIN_GCE_METADATA_HOST"] = metadata.Host();
  ScopedEnv env(v);
  repository::CapturedIO cio;
  // The parameter matters: without one, BackupCredentials is empty for a service account too, and
  // the check below would prove nothing about metadata credentials.
  auto backend = NewBackend(Context::Background(), "gs://gbk/m?x=1", cio.io);
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->BackupConfig(), R"({"x":"1"})");
  EXPECT_EQ((*backend)->BackupCredentials(), std::nullopt);
  auto b = (*backend)->PrefixedBucket(Context::Background());
  ASSERT_TRUE(b) << b.error().What();
  // The key was never written, so the answer is false; that the call succeeds shows that the token
  // was accepted.
  auto e = (*b)->Exists(Context::Background(), "k");
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_FALSE(*e);
}

TEST_F(GCSTest, TheDocumentIsTheCredentialsObjectAndIsMasked) {
  std::string path = serviceAccount(key_.PrivatePEM);
  ScopedEnv env(vars(path));
  repository::CapturedIO cio;
  cio.io.SetVerbosity(1);
  std::ifstream in(path);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  {
    // The same document without a parameter in the location yields no credentials object.
    auto plain = NewBackend(Context::Background(), "gs://gbk/p", cio.io);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->BackupCredentials(), std::nullopt);
  }
  auto backend = NewBackend(Context::Background(), "gs://gbk/p?x=1", cio.io);
  ASSERT_TRUE(backend);
  std::string compact = repository::CompactJSONText(doc);
  EXPECT_EQ((*backend)->BackupCredentials(), compact);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // dump() gives the key as a JSON string with its line breaks escaped, and the substr drops the
  // surrounding quotes.
  std::string escapedKey = nlohmann::json(key_.PrivatePEM).dump();
  escapedKey = escapedKey.substr(1, escapedKey.size() - 2);
  // The secret appears in three forms: inside the compact document, JSON-escaped, and with real
  // line breaks. Masking has to catch each of them.
  std::string line = "CREDENTIALS " + compact + " key " + escapedKey + " decoded " + key_.PrivatePEM;
  // The line goes out through the same io that NewBackend was given, after the backend exists,
  // since that is how the io can learn what to mask.
  ASSERT_TRUE(cio.io.Println(line));
  cio.io.Logf("{}", line);
  // A line of the key's body stands in no output.
  std::string keyLine = key_.PrivatePEM.substr(key_.PrivatePEM.find('\n') + 1, 40);
  // Output and log are checked alike. The mask must be present as well, so an empty output does
  // not pass.
  for (const std::string& shown : {cio.out->Contents(), cio.log->Contents()}) {
    EXPECT_NE(shown.find("*****"), std::string::npos);
    EXPECT_EQ(shown.find(keyLine), std::string::npos) << shown;
    EXPECT_EQ(shown.find("robot@p.iam"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace rigkit::backup::stores
