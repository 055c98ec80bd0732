#include "backup/stores/aws_credentials.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rigkit::backup::stores {
namespace {

using namespace std::chrono_literals;

TEST(AwsCredentialsTest, ExpirationTimes) {
  const auto at = ParseUTCTime("2099-01-01T00:00:00Z");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->time_since_epoch(), std::chrono::seconds(4070908800));
  // Past what a time point holds: no expiry, and no overflow on the way.
  EXPECT_FALSE(ParseUTCTime("4060-01-02T03:04:05Z").has_value());
  EXPECT_FALSE(ParseUTCTime("soon").has_value());
}

TEST(AwsCredentialsTest, ADocumentExpiringPastWhatATimePointHoldsNeverExpires) {
  auto c = ParseCredentialsDocument(
      R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"4060-01-02T03:04:05Z"})");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->AccessKeyID, "A");
  EXPECT_FALSE(c->Expires.has_value());
}

}  // namespace
}  // namespace rigkit::backup::stores
