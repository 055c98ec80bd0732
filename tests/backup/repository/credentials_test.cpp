/*
 * Checks which credentials a backend finds in the environment and in shared credentials files, and
 * that secrets it has read come out masked. The table test writes the files below a test home,
 * sets the variables of a case, creates a backend and compares its credentials as JSON text. The
 * masking test prints and logs secrets through the same captured IO that was handed to NewBackend,
 * because masking depends on that pairing. Variables have to be in place before NewBackend is
 * called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/repository/backend.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"

namespace rigkit::backup::repository {
namespace {

using rigkit::testing::CloudTestHome;
using rigkit::testing::ScopedEnv;
using Vars = std::map<std::string, std::optional<std::string>>;

// Compared in place of JSON when a backend has no credentials; it cannot equal a JSON object.
constexpr const char* kNoCredentials = "<none>";

// Creates the parent directories and replaces an existing file, so files left by an earlier run do
// no harm.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(CredentialsS3Test, Table) {
  const std::string home = CloudTestHome() + "/creds-table";
  const std::string other = home + "/other.ini";
  writeFile(home + "/.aws/credentials",
            "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
            "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=DEVSECRET\naws_session_token=DEVTOKEN\n"
            "role_arn = arn:role/dev\n"
            "[half]\naws_access_key_id=ONLYKEY\n");
  writeFile(other, "[default]\naws_access_key_id=OTHERKEY\naws_secret_access_key=OTHERSECRET\nrole_arn=arn:role/other\n");
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  };
  // Key and secret are taken as a pair from one source, so a lone K in the environment gives
  // FILEKEY and not a mixture. A session token belongs to its pair: with keys from the environment
  // and profile dev, DEVTOKEN is left out. The role is looked up separately, environment first and
  // then the profile, but without a key pair it yields no credentials. A HOME of /nonexistent
  // keeps the default file out of play.
  const Case cases[] = {
      {"long spelling", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"HOME", "/nonexistent"}},
       R"({"aws_access_key_id":"K","aws_secret_access_key":"S"})"},
      {"short spelling", {{"AWS_ACCESS_KEY", "K2"}, {"AWS_SECRET_KEY", "S2"}, {"HOME", "/nonexistent"}},
       R"({"aws_access_key_id":"K2","aws_secret_access_key":"S2"})"},
      {"session token and role", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}, {"AWS_ROLE_ARN", "arn:role/env"}},
       R"({"aws_access_key_id":"K","aws_secret_access_key":"S","aws_session_token":"T","role_arn":"arn:role/env"})"},
      {"environment wins over the file", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       R"({"aws_access_key_id":"K","aws_secret_access_key":"S"})"},
      {"key without secret falls to the file", {{"AWS_ACCESS_KEY_ID", "K"}},
       R"({"aws_access_key_id":"FILEKEY","aws_secret_access_key":"FILESECRET"})"},
      {"default shared file", {}, R"({"aws_access_key_id":"FILEKEY","aws_secret_access_key":"FILESECRET"})"},
      {"profile with token and role", {{"AWS_PROFILE", "dev"}},
       R"({"aws_access_key_id":"DEVKEY","aws_secret_access_key":"DEVSECRET","aws_session_token":"DEVTOKEN","role_arn":"arn:role/dev"})"},
      {"environment role beats the profile's", {{"AWS_PROFILE", "dev"}, {"AWS_ROLE_ARN", "arn:role/env"}},
       R"({"aws_access_key_id":"DEVKEY","aws_secret_access_key":"DEVSECRET","aws_session_token":"DEVTOKEN","role_arn":"arn:role/env"})"},
      {"role from the profile with keys from the environment", {{"AWS_PROFILE", "dev"}, {"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       R"({"aws_access_key_id":"K","aws_secret_access_key":"S","role_arn":"arn:role/dev"})"},
      {"file variable", {{"AWS_SHARED_CREDENTIALS_FILE", other}},
       R"({"aws_access_key_id":"OTHERKEY","aws_secret_access_key":"OTHERSECRET","role_arn":"arn:role/other"})"},
      {"profile without a secret", {{"AWS_PROFILE", "half"}}, kNoCredentials},
      {"missing profile", {{"AWS_PROFILE", "nope"}}, kNoCredentials},
      {"role without credentials", {{"AWS_ROLE_ARN", "arn:role/env"}, {"HOME", "/nonexistent"}}, kNoCredentials},
      {"missing file", {{"AWS_SHARED_CREDENTIALS_FILE", home + "/missing"}}, kNoCredentials},
  };
  for (const auto& c : cases) {
    Vars vars = {{"HOME", home}};
    // Case variables are applied after the default HOME, so a case can replace it.
    for (const auto& [k, v] : c.vars) vars[k] = v;
    ScopedEnv env(vars);
    CapturedIO cio;
    auto b = NewBackend(Context::Background(), "s3://bk/p", cio.io);
    // Missing credentials do not stop a backend from being created; they only leave the optional
    // empty.
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ((*b)->BackupCredentials().value_or(kNoCredentials), c.want) << c.name;
  }
}

TEST(MaskingTest, SecretsOfTheBackendsNeverShow) {
  CapturedIO cio;
  cio.io.SetVerbosity(1);
  // The quote and the backslash make the JSON form of this secret differ from the raw one. The
  // printed line contains both forms, and both have to be masked.
  const std::string secret = R"(se"cr\et/+)";
  const std::string customerKey = "CUSTOMERKEY";
  {
    ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKIDSECRET"}, {"AWS_SECRET_ACCESS_KEY", secret},
                   {"AWS_SESSION_TOKEN", "TOKENSECRET"}, {"AWS_ROLE_ARN", "arn:role/SECRETROLE"}});
    auto b = NewBackend(Context::Background(), "s3://bk/p?x-amz-server-side-encryption-customer-key=" + customerKey, cio.io);
    ASSERT_TRUE(b);
    std::string line = "CONFIG " + *(*b)->BackupConfig() + " CREDENTIALS " + *(*b)->BackupCredentials() + " raw " + secret;
    ASSERT_TRUE(cio.io.Println(line));
    cio.io.Logf("{}", line);
  }
  {
    ScopedEnv env({{"AZURE_STORAGE_ACCOUNT", "ACCOUNTSECRET"}, {"AZURE_STORAGE_KEY", "AZUREKEY=="}});
    // Uses the same captured IO as the S3 block, so the checks below cover the secrets of both
    // backends together.
    auto b = NewBackend(Context::Background(), "azure://c/p", cio.io);
    ASSERT_TRUE(b);
    std::string line = "CREDENTIALS " + *(*b)->BackupCredentials();
    ASSERT_TRUE(cio.io.Println(line));
    cio.io.Logf("{}", line);
  }
  for (const std::string& shown : {cio.out->Contents(), cio.log->Contents()}) {
    // Guards against an empty result, since text that was never written would contain no secrets
    // either.
    EXPECT_NE(shown.find("*****"), std::string::npos) << shown;
    // Fragments are searched for, so a partly masked value is caught too. The second entry is the
    // escaped form of the secret as it stands in JSON, and the third is the raw form.
    for (std::string s : {std::string("AKIDSECRET"), std::string("se\\\"cr"), std::string("se\"cr"),
                          std::string("TOKENSECRET"), std::string("SECRETROLE"), customerKey,
                          std::string("ACCOUNTSECRET"), std::string("AZUREKEY")}) {
      EXPECT_EQ(shown.find(s), std::string::npos) << s << " in " << shown;
    }
  }
}

}  // namespace
}  // namespace rigkit::backup::repository
