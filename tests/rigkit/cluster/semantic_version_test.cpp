/*
 * Runs tables of version strings through SemanticVersion to fix what its two parsers accept, how a
 * version prints and how versions compare. Parse is lenient and String gives the canonical form;
 * ParseStrict takes nothing but the full three-part form.
 */
#include "rigkit/cluster/semantic_version.h"

#include <gtest/gtest.h>

namespace rigkit::cluster {
namespace {

TEST(SemanticVersionTest, CanonicalText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"7.0.15", "7.0.15"},
      {"v7.0.15", "7.0.15"},
      {"7", "7.0.0"},
      {"7.1", "7.1.0"},
      {"07.00.015", "7.0.15"},
      {"7.0.15-abc", "7.0.15-abc"},
      {"7.0.15-rc.1+build.5", "7.0.15-rc.1+build.5"},
      {"7.0.15+20240101", "7.0.15+20240101"},
      {"7.0.15-x-y.0a", "7.0.15-x-y.0a"},
  };
  for (const auto& c : cases) {
    auto v = SemanticVersion::Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().What();
    EXPECT_EQ(v->String(), c.want) << c.in;
  }
  for (const char* bad : {"", "7.0.15+", "7.0.15-", "7.0.15+a..b", "7.0.15-rc_1", "1.2.3.4", "a.b.c", "7.0.x"}) {
    EXPECT_FALSE(SemanticVersion::Parse(bad)) << bad;
  }
}

TEST(SemanticVersionTest, Precedence) {
  const char* ascending[] = {"6.8.20", "7.0.0-alpha", "7.0.0-alpha.1", "7.0.0-alpha.beta", "7.0.0-beta.2",
                             "7.0.0-beta.11", "7.0.0-rc.1", "7.0.0", "7.0.14", "7.0.15", "7.1.0", "10.0.0"};
  // Comparing neighbours is enough for a consistent order. Numeric identifiers compare as numbers,
  // so beta.2 precedes beta.11, and a release follows its own pre-releases.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemanticVersion::Parse(ascending[i]), *SemanticVersion::Parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build identifiers carry no precedence.
  EXPECT_EQ(*SemanticVersion::Parse("7.0.15+a"), *SemanticVersion::Parse("7.0.15+b"));
}

TEST(SemanticVersionTest, StrictForm) {
  for (const char* good : {"6.7.12", "6.7.12-rc1", "0.0.0", "1.2.3-alpha.0+build.7", "10.20.30"}) {
    EXPECT_TRUE(SemanticVersion::ParseStrict(good)) << good;
  }
  // Several of these, such as "6.7" and "v6.7.12", have forms that Parse accepts.
  for (const char* bad : {"6.7", "6", "v6.7.12", "06.7.12", "6.07.12", "6.7.012", "6.7.12-01", "6.7.12-", "6.7.12+",
                          "6.7.12.1", "", "6..7"}) {
    EXPECT_FALSE(SemanticVersion::ParseStrict(bad)) << bad;
  }
  EXPECT_EQ(SemanticVersion::ParseStrict("6.7").error().What(), "invalid semantic version \"6.7\"");
}

}  // namespace
}  // namespace rigkit::cluster
