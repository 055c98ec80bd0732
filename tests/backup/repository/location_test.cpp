/*
 * Checks how NewBackend turns a location string into a backend or an error. One table compares the
 * exact error text, or else the scheme, path, config and credentials of the result; further tests
 * cover the masking of secrets in errors, the environment variables an Azure location needs, the
 * key prefix made from a path, and the quoting of names for display. No bucket is opened, so the
 * containers and directories named need not exist. Azure cases depend on the process environment,
 * which ScopedEnv sets for the length of a scope.
 */
#include <gtest/gtest.h>

#include "backup/repository/backend.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"

namespace rigkit::backup::repository {
namespace {

RIGKIT_ISOLATE_CLOUD_ENVIRONMENT();

using rigkit::testing::ScopedEnv;

constexpr const char* kNone = "<none>";

// The rows fill the members by position, so their order matters, and members left out at the end
// take the defaults below. A non-empty error makes the row a failure case, for which the other
// members are not looked at.
struct LocationCase {
  std::string location;
  // An error text, or the scheme, path, CONFIG and CREDENTIALS of the backend.
  std::string error;
  std::string scheme = "";
  std::string path = "";
  // The query as JSON text, compared byte for byte, so the order of its keys counts. For S3,
  // compatibility_mode given as 0 or FALSE is left out, while "yes" or no value at all becomes
  // true.
  std::string config = kNone;
  std::string credentials = kNone;
};

TEST(LocationTest, Table) {
  ScopedEnv azure({{"AZURE_STORAGE_ACCOUNT", "acct"}, {"AZURE_STORAGE_KEY", ""}});
  // The path check works on whole elements after percent-decoding: a/%2E%2E/b is refused as
  // a/../b, but a..b/..c passes because neither element is exactly "..". That error repeats the
  // location without its query, which keeps an encryption key given there out of the message.
  const LocationCase cases[] = {
      {"", "cannot create a backend for an empty location"},
      {"/var/backups", "failed to create a backend: scheme \"\" is not recognized"},
      {"S3://bk", "", "s3", "bk"},
      {"http://bk/x", "failed to create a backend: scheme \"http\" is not recognized"},
      {"s3:bk/x", "cannot create an S3 backend: opaque URLs not supported"},
      {"azure:c/x", "cannot create an Azure backend: opaque URLs are not supported"},
      {"gs:bk", "cannot create a Google Storage backend: opaque URLs not supported"},
      {"file:x", "cannot create a File backend: opaque URLs are not supported"},
      {"s3://me:pw@bk/x", "cannot create an S3 backend: expected no user info, got \"me:*****\""},
      {"file://me@h/x", "cannot create a File backend: expected no user info, got \"*****\""},
      {"s3:///x", "cannot create an S3 backend: non-empty container (host) expected"},
      {"azure:///x", "cannot create an Azure backend: non-empty container (host) expected"},
      {"s3://./x", "cannot create an S3 backend: hostname should not be \".\""},
      {"s3://../x", "cannot create an S3 backend: hostname should not be \"..\""},
      {"gs://./x", "cannot create a Google Storage backend: hostname should not be \".\""},
      {"gs://..", "cannot create a Google Storage backend: hostname should not be \"..\""},
      {"azure://./x", "cannot create an Azure backend: hostname should not be \".\""},
      {"azure://../victim", "cannot create an Azure backend: hostname should not be \"..\""},
      {"s3://bk/a/b/", "", "s3", "bk/a/b"},
      {"s3://bk/p", "", "s3", "bk/p"},
      {"s3://bk/p?region=R&compatibility_mode=0", "", "s3", "bk/p", R"({"region":"R"})"},
      {"s3://bk/p?region=R&compatibility_mode=FALSE", "", "s3", "bk/p", R"({"region":"R"})"},
      {"s3://bk/p?region=R&compatibility_mode=yes", "", "s3", "bk/p", R"({"region":"R","compatibility_mode":true})"},
      {"s3://bk/p?compatibility_mode", "", "s3", "bk/p", R"({"compatibility_mode":true})"},
      {"s3://bk/p?region=a&region=b",
       "cannot create an S3 backend: failed to parse query string: several values for key 'region'"},
      {"s3://bk/p?foo=1", "", "s3", "bk/p", "{}"},
      {"s3://bk/p?ENDPOINT_URL=http://127.0.0.1:1&X-Amz-Server-Side-Encryption-Customer-Key-MD5=m&x-amz-acl=private",
       "", "s3", "bk/p", R"({"endpoint_url":"http://127.0.0.1:1","x-amz-acl":"private","x-amz-server-side-encryption-customer-key-MD5":"m"})"},
      {"gs://bk/p", "", "gs", "bk/p"},
      {"gs://bk/p?x=1", "", "gs", "bk/p", R"({"x":"1"})"},
      {"gs://bk/p?x=1&x=2", "cannot create a Google Storage backend: failed to parse query string: several values for key 'x'"},
      {"azure://c/p?x=1", "cannot create an Azure backend: query string is not supported"},
      {"azure://c/a//b/", "", "azure", "c/a/b", kNone, R"({"account_name":"acct","account_key":""})"},
      {"s3://bk/../x", "cannot create an S3 backend: invalid repository location s3://bk/../x: the path must not contain '..'"},
      {"s3://bk/a/..?x-amz-server-side-encryption-customer-key=SECRET",
       "cannot create an S3 backend: invalid repository location s3://bk/a/..: the path must not contain '..'"},
      {"s3://bk/a/%2E%2E/b", "cannot create an S3 backend: invalid repository location s3://bk/a/../b: the path must not contain '..'"},
      {"gs://bk/a/../b", "cannot create a Google Storage backend: invalid repository location gs://bk/a/../b: the path must not contain '..'"},
      {"azure://c/..", "cannot create an Azure backend: invalid repository location azure://c/..: the path must not contain '..'"},
      {"s3://bk/a..b/..c", "", "s3", "bk/a..b/..c"},
      {"file://", "cannot create a File backend: non-empty path is expected"},
      {"file:///", "cannot create a File backend: backups can not be stored at the root path"},
      {"file://./x", "cannot create a File backend: hostname should not be \".\""},
      {"file://../x", "cannot create a File backend: hostname should not be \"..\""},
      {"file:///a/./b", "cannot create a File backend: elements of path should not be \".\", got \"/a/./b\""},
      {"file:///a/../b", "cannot create a File backend: elements of path should not be \"..\", got \"/a/../b\""},
      {"file:///a?x=1", "cannot create a File backend: config section is not supported"},
      {"file://var/backups", "", "file", "/var/backups"},
      {"file:///var/backups/", "", "file", "/var/backups"},
      {"s3://bk/a%2", "failed to create a backend for \"s3://bk/a%2\": parse \"s3://bk/a%2\": invalid URL escape \"%2\""},
      {"s3://b\nk", "failed to create a backend for \"s3://b\\nk\": parse \"s3://b\\nk\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    CapturedIO cio;
    auto b = NewBackend(Context::Background(), c.location, cio.io);
    // An error row ends here, as there is no backend to inspect. The ASSERT comes before the text
    // is compared because error() is only meaningful on a failed result.
    if (!c.error.empty()) {
      ASSERT_FALSE(b) << c.location;
      EXPECT_EQ(b.error().What(), c.error) << c.location;
      continue;
    }
    ASSERT_TRUE(b) << c.location << ": " << b.error().What();
    EXPECT_EQ((*b)->GetScheme(), c.scheme) << c.location;
    EXPECT_EQ((*b)->Path(), c.path) << c.location;
    // value_or folds an absent config into the marker, so one comparison covers both the absent
    // and the present case.
    EXPECT_EQ((*b)->BackupConfig().value_or(kNone), c.config) << c.location;
    EXPECT_EQ((*b)->BackupCredentials().value_or(kNone), c.credentials) << c.location;
  }
}

// Where a location is repeated in an error, its secrets are not: the
// password of the user information and an encryption key given in the
// query show as "*****", whether or not the location parses.
TEST(LocationTest, ErrorsMaskTheSecretsOfTheLocation) {
  struct Case {
    std::string location;
    std::string error;
  };
  // User information without a colon is masked whole, since it may itself be a token; with one,
  // the part before the colon stays readable. The query key is matched without regard to case but
  // printed as it was written, and harmless parameters such as region stay. Where parsing fails,
  // the location appears twice in the text and both copies must be masked.
  const Case cases[] = {
      {"s3://AKIAEX:s3cr3t@bk/p", "cannot create an S3 backend: expected no user info, got \"AKIAEX:*****\""},
      {"gs://tok3n@bk/p", "cannot create a Google Storage backend: expected no user info, got \"*****\""},
      {"azure://AKIAEX:s3cr3t@c/p", "cannot create an Azure backend: expected no user info, got \"AKIAEX:*****\""},
      {"s3://AKIAEX:s3cr3t@b^k/p?region=r&x-amz-server-side-encryption-customer-key=k3y&x-amz-acl=private",
       "failed to create a backend for \"s3://AKIAEX:*****@b^k/p?region=r&x-amz-server-side-encryption-customer-key=*****"
       "&x-amz-acl=private\": parse \"s3://AKIAEX:*****@b^k/p?region=r&x-amz-server-side-encryption-customer-key=*****"
       "&x-amz-acl=private\": invalid character \"^\" in host name"},
      {"s3://bk/a%2?X-Amz-Server-Side-Encryption-Customer-Key=k3y",
       "failed to create a backend for \"s3://bk/a%2?X-Amz-Server-Side-Encryption-Customer-Key=*****\": parse "
       "\"s3://bk/a%2?X-Amz-Server-Side-Encryption-Customer-Key=*****\": invalid URL escape \"%2\""},
  };
  // Both variables are set so that the Azure row can only fail for its user information and not
  // for a missing account.
  ScopedEnv azure({{"AZURE_STORAGE_ACCOUNT", "acct"}, {"AZURE_STORAGE_KEY", "k"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    CapturedIO cio;
    auto b = NewBackend(Context::Background(), c.location, cio.io);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().What(), c.error);
  }
  // The password runs from the first colon to the last "@": "b@c:d" is hidden as a whole. Stopping
  // at the first "@" would print "c:d".
  EXPECT_EQ(MaskLocation("s3://a:b@c:d@bk/p"), "s3://a:*****@bk/p");
  EXPECT_EQ(MaskLocation("file:///var/backups"), "file:///var/backups");
}

TEST(LocationTest, AzureNeedsBothVariables) {
  CapturedIO cio;
  {
    // Each block ends the life of its ScopedEnv before the next begins, so exactly one variable is
    // missing at a time and the error has to name that one.
    ScopedEnv env({{"AZURE_STORAGE_ACCOUNT", std::nullopt}, {"AZURE_STORAGE_KEY", "k"}});
    auto b = NewBackend(Context::Background(), "azure://c/p", cio.io);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().What(),
              "cannot create an Azure backend: failed to get account name from environment variable "
              "'AZURE_STORAGE_ACCOUNT'");
  }
  {
    ScopedEnv env({{"AZURE_STORAGE_ACCOUNT", "a"}, {"AZURE_STORAGE_KEY", std::nullopt}});
    auto b = NewBackend(Context::Background(), "azure://c/p", cio.io);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().What(),
              "cannot create an Azure backend: failed to get account key from environment variable "
              "'AZURE_STORAGE_KEY'");
  }
}

TEST(LocationTest, KeyPrefixRule) {
  // Empty and "." elements are dropped and each one kept is followed by a slash: "/./a/./b/."
  // leaves a and b, hence "a/b/". A path with nothing left gives an empty prefix and not "/", so
  // that keys built on it do not start with a slash.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"/", ""}, {"//", ""}, {"/backups/daily/", "backups/daily/"}, {"/a//b", "a/b/"}, {"x", "x/"}, {"/./a/./b/.", "a/b/"}};
  for (auto [path, want] : cases) EXPECT_EQ(KeyPrefixOf(path), want) << path;
}

// Names read from a repository are quoted where the operator sees them: no
// byte of theirs may act on the terminal or start a line of its own.
TEST(QuoteTest, EscapesWhatCouldActOnATerminal) {
  const struct {
    const char* name;
    // The text is a std::string so that the NUL case keeps its three bytes; a plain C string would
    // end after the "a". Some literals in the table are split, as in "\x9b" "2J", because a hex
    // escape takes in every hex digit that follows it.
    std::string text, want;
  } cases[] = {
      {"plain", "sales_2024-01", R"("sales_2024-01")"},
      {"empty", "", R"("")"},
      {"a double quote", "a\"b", R"("a\"b")"},
      {"a backslash", "a\\b", R"("a\\b")"},
      {"a line feed", "N1\n  · restore", R"("N1\n  · restore")"},
      {"a carriage return", "x\ry", R"("x\ry")"},
      {"a tab", "x\ty", R"("x\ty")"},
      {"an escape sequence", "\x1b[2J", R"("\x1b[2J")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"UTF-8 kept", "base de données ß 数据", R"("base de données ß 数据")"},
      {"a C1 control (CSI) in UTF-8", "a\xc2\x9b" "2J", R"("a\u009b2J")"},
      {"NEL", "a\xc2\x85" "b", R"("a\u0085b")"},
      {"no-break space kept", "a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},
      {"a line separator", "a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"a right-to-left override", "a\xe2\x80\xae" "b", R"("a\u202eb")"},
      {"a byte order mark", "\xef\xbb\xbf" "a", R"("\ufeffa")"},
      {"a lone continuation byte", "a\x9b" "b", R"("a\x9bb")"},
      {"a cut sequence", "a\xe6\x95", R"("a\xe6\x95")"},
      {"an overlong escape", "a\xe0\x80\x9b", R"("a\xe0\x80\x9b")"},
      {"a surrogate", "a\xed\xa0\x80", R"("a\xed\xa0\x80")"},
  };
  // The row's name labels a failure instead of its text, which may hold the very control bytes
  // under test.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace rigkit::backup::repository
