/*
 * Checks a writer that drops everything up to and including a token and forwards what follows to
 * its destination.
 */
#include "util/skip_writer.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

class FailingWriter : public commander::Writer {
 public:
  // Fails on every call, so a test can tell whether the destination was reached.
  Status Write(std::string_view) override { return Fail(Error("broken pipe")); }
};

TEST(SkipWriterTest, ForwardsOnlyWhatFollowsTheToken) {
  auto dest = std::make_shared<commander::BufferWriter>();
  auto w = NewSkipWriter(dest, "TOK");
  ASSERT_TRUE(w->Write("[sudo] password: xxTO"));
  EXPECT_EQ(dest->Contents(), "");
  // The token is split between two writes, "TO" and "K", so a partial match must carry over.
  ASSERT_TRUE(w->Write("Kyy"));
  EXPECT_EQ(dest->Contents(), "yy");
  ASSERT_TRUE(w->Write("zzTOK"));
  EXPECT_EQ(dest->Contents(), "yyzzTOK");  // later writes pass unchanged
}

TEST(SkipWriterTest, NothingWithoutTheToken) {
  auto dest = std::make_shared<commander::BufferWriter>();
  auto w = NewSkipWriter(dest, "TOKEN");
  // Each write begins and ends with part of the token, but no join completes it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write("TOKE no token here T"));
  EXPECT_EQ(dest->Contents(), "");
  EXPECT_FALSE(w->PassingThrough());
}

TEST(SkipWriterTest, TokenAtTheEndAndDestinationErrors) {
  auto dest = std::make_shared<commander::BufferWriter>();
  auto w = NewSkipWriter(dest, "T");
  ASSERT_TRUE(w->Write("abcT"));
  EXPECT_TRUE(w->PassingThrough());
  EXPECT_EQ(dest->Contents(), "");
  auto broken = NewSkipWriter(std::make_shared<FailingWriter>(), "T");
  // Nothing is forwarded before the token, so the failing destination goes unnoticed until "after"
  // reaches it.
  EXPECT_TRUE(broken->Write("before"));
  EXPECT_EQ(broken->Write("Tafter").error().What(), "broken pipe");
}

}  // namespace
}  // namespace rigkit::util
