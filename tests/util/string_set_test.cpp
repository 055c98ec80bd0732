/*
 * Checks StringSet with emphasis on the difference between a set without storage and one that is
 * merely empty. A default-constructed set has no storage and prints as null, whereas NewStringSet
 * gives storage and prints as []. Set operations take pointers and return an optional, so an
 * absent operand, a bare one and an empty result can be told apart. JSON reading and writing are
 * tested both directly and through nlohmann's conversions.
 */
#include "util/string_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace rigkit::util {
namespace {

// Gives elements a fixed order for comparing, as the set promises none. An absent set fails the
// test here, so comparing with V{} still demands a set that exists.
std::vector<std::string> sorted(const std::optional<StringSet>& s) {
  EXPECT_TRUE(s.has_value());
  if (!s) return {};
  auto e = s->Elements().value_or(std::vector<std::string>{});
  std::sort(e.begin(), e.end());
  return e;
}

using V = std::vector<std::string>;

// Lookups and removals on a bare set are harmless and answer false. Reading null does not give a
// bare set back: it creates storage, so writing it again yields [].
TEST(StringSetTest, StorageStatesShowInElementsAndJson) {
  StringSet bare;
  EXPECT_FALSE(bare.Elements().has_value());
  EXPECT_EQ(bare.MarshalJSON(), "null");
  EXPECT_EQ(bare.Size(), 0u);
  EXPECT_FALSE(bare.Has("x"));
  EXPECT_FALSE(bare.Remove("x"));

  StringSet empty = NewStringSet();
  ASSERT_TRUE(empty.Elements().has_value());
  EXPECT_TRUE(empty.Elements()->empty());
  EXPECT_EQ(empty.MarshalJSON(), "[]");

  StringSet read;
  ASSERT_TRUE(read.UnmarshalJSON("null"));
  EXPECT_TRUE(read.HasStorage());
  EXPECT_EQ(read.MarshalJSON(), "[]");
}

TEST(StringSetTest, AddHasRemove) {
  StringSet s = NewStringSet({"a", "b", "a"});
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_FALSE(s.Remove("zz"));
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_TRUE(s.Remove("a"));
  EXPECT_FALSE(s.Has("a"));
  // Add creates the storage when a bare set has none.
  StringSet lazy;
  lazy.Add("x");
  EXPECT_TRUE(lazy.Has("x"));
}

TEST(StringSetTest, SetOperationsWithAbsentAndBareOperands) {
  StringSet ab = NewStringSet({"a", "b"});
  StringSet bc = NewStringSet({"b", "c"});
  StringSet bare;

  // A union is absent only if there is nothing to join; a missing or bare side otherwise counts as
  // empty.
  EXPECT_FALSE(Union(nullptr, nullptr).has_value());
  EXPECT_EQ(sorted(Union(nullptr, &ab)), (V{"a", "b"}));
  EXPECT_EQ(sorted(Union(&bare, &ab)), (V{"a", "b"}));
  EXPECT_EQ(sorted(ab.Union(nullptr)), (V{"a", "b"}));
  EXPECT_EQ(sorted(ab.Union(&bc)), (V{"a", "b", "c"}));

  // An intersection needs two real sets, so an absent or bare operand on either side gives no
  // result rather than an empty one.
  EXPECT_FALSE(ab.Intersect(nullptr).has_value());
  EXPECT_FALSE(ab.Intersect(&bare).has_value());
  EXPECT_FALSE(Intersect(nullptr, &ab).has_value());
  EXPECT_EQ(sorted(ab.Intersect(&bc)), (V{"b"}));
  StringSet z = NewStringSet({"z"});
  // Two real sets with nothing in common give an empty set that exists.
  auto none = ab.Intersect(&z);
  EXPECT_EQ(sorted(none), V{});

  EXPECT_EQ(sorted(ab.Difference(nullptr)), (V{"a", "b"}));
  // For a difference the left side decides: bare gives nothing, while an absent right side takes
  // nothing away.
  EXPECT_FALSE(bare.Difference(&ab).has_value());
  EXPECT_EQ(sorted(ab.Difference(&bc)), (V{"a"}));

  EXPECT_FALSE(bare.Copy().has_value());
  EXPECT_TRUE(NewStringSet().Copy()->HasStorage());
  // Operands are not changed.
  EXPECT_EQ(sorted(ab.Copy()), (V{"a", "b"}));
  EXPECT_EQ(sorted(bc.Copy()), (V{"b", "c"}));
}

TEST(StringSetTest, JsonRoundTripAndErrors) {
  StringSet s;
  ASSERT_TRUE(s.UnmarshalJSON(R"(["x","y","x"])"));
  EXPECT_EQ(sorted(s.Copy()), (V{"x", "y"}));
  StringSet again;
  ASSERT_TRUE(again.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(sorted(again.Copy()), (V{"x", "y"}));

  // Wrong kinds, a non-string element, cut-off text and no text at all are refused, and the old
  // content survives because a failed read leaves the set as it was.
  for (const char* bad : {"{}", "[1]", "\"x\"", "[", ""}) {
    SCOPED_TRACE(bad);
    StringSet keep = NewStringSet({"k"});
    auto st = keep.UnmarshalJSON(bad);
    EXPECT_FALSE(st);
    EXPECT_TRUE(keep.Has("k"));
  }
}

TEST(StringSetTest, NlohmannConversions) {
  nlohmann::ordered_json j;
  j["bare"] = StringSet();
  j["one"] = NewStringSet({"a"});
  EXPECT_EQ(j.dump(), R"({"bare":null,"one":["a"]})");
  auto back = j["one"].get<StringSet>();
  EXPECT_TRUE(back.Has("a"));
}

}  // namespace
}  // namespace rigkit::util
