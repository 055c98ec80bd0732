/*
 * Checks errors that form a chain, where each Wrap puts a new context in front of its cause. Is
 * and As search the whole chain, by identity for sentinels and by type for details, and Result
 * carries either a value or such an error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace rigkit {
namespace {

const Error ErrTestSentinel = Error::Sentinel("sentinel text");

struct HostDetail {
  std::string host;
};

TEST(ErrorTest, WrappedTextReadsContextColonCause) {
  Error e = Wrapf(Wrap(Error("disk full"), "error writing temp file"), "error loading state file {}", "/x");
  EXPECT_EQ(e.What(), "error loading state file /x: error writing temp file: disk full");
  // What() joins the whole chain from the outside in, while Message() gives the outermost text
  // alone.
  EXPECT_EQ(e.Message(), "error loading state file /x");
}

TEST(ErrorTest, SentinelIdentitySurvivesWrappingButNotEqualText) {
  Error wrapped = Wrap(ErrTestSentinel, "context");
  EXPECT_TRUE(Is(wrapped, ErrTestSentinel));
  // A new error with the same words is not the sentinel; comparing texts would wrongly match here.
  EXPECT_FALSE(Is(Error("sentinel text"), ErrTestSentinel));
}

TEST(ErrorTest, TypedDetailIsFoundThroughTheChain) {
  Error e = Wrap(Error("not installed").WithDetail(HostDetail{"h1"}), "outer");
  const HostDetail* d = As<HostDetail>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->host, "h1");
  // TopDetail looks at the outermost error only, and the detail sits one level below it.
  EXPECT_EQ(e.TopDetail<HostDetail>(), nullptr);
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Errorf("{} is odd", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().What(), "3 is odd");
}

}  // namespace
}  // namespace rigkit
