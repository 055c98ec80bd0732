#include "dravin/leaf_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rigkit::dravin {
namespace {

// "host:port" shorthand.
HostPort L(const std::string& s) {
  auto colon = s.find(':');
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::vector<HostPort> Ls(std::initializer_list<const char*> xs) {
  std::vector<HostPort> v;
  for (const char* x : xs) v.push_back(L(x));
  return v;
}

TEST(SelectLeavesForAvailabilityGroup2, PairsAcrossHosts) {
  struct Case {
    const char* name;
    std::vector<HostPort> leaves;
    std::vector<HostPort> want;
  };
  const Case cases[] = {
      {"no leaves", {}, {}},
      {"two leaves on one host give the second", Ls({"a:1", "a:2"}), Ls({"a:2"})},
      {"all on one host pair as consecutive couples",
       Ls({"a:1", "a:2", "a:3", "a:4", "a:5", "a:6"}),
       Ls({"a:2", "a:4", "a:6"})},
      {"two hosts with two leaves each", Ls({"a:1", "a:2", "b:1", "b:2"}), Ls({"b:1", "b:2"})},
      {"the same, interleaved and with the other host first", Ls({"b:1", "a:1", "b:2", "a:2"}), Ls({"a:1", "a:2"})},
      // A(3), C(2), B(1): a1-c1; then A(2), B(1), C(1): a2-b1 (B before C by
      // name); then a3-c2.
      {"three hosts of different sizes",
       Ls({"A:1", "A:2", "A:3", "B:1", "C:1", "C:2"}),
       Ls({"C:1", "B:1", "C:2"})},
      // dbA(2) first; db10 before db9 (byte order): dbA1-db10; then db9
      // before dbA: db9-dbA2. Numeric order would pair dbA1 with db9.
      {"equal counts take the byte order of host names",
       Ls({"db9:1", "db10:1", "dbA:1", "dbA:2"}),
       Ls({"dbA:2", "dbA:1"})},
      // A(4), B(2): a1-b1, a2-b2; then A alone: a3-a4.
      {"a host with more than half pairs its own leaves at the end",
       Ls({"a:1", "a:2", "a:3", "a:4", "b:1", "b:2"}),
       Ls({"b:1", "b:2", "a:4"})},
      {"leaves of one host told apart by port", Ls({"h:3306", "h:3307", "g:3306", "g:3307"}),
       Ls({"g:3306", "g:3307"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectLeavesForAvailabilityGroup2(c.leaves), c.want);
  }
}

TEST(SelectLeavesForAvailabilityGroup2, AnOddLeafOutIsLeftUnpaired) {
  EXPECT_EQ(SelectLeavesForAvailabilityGroup2(Ls({"a:1", "a:2", "a:3"})), Ls({"a:2"}));
  EXPECT_EQ(SelectLeavesForAvailabilityGroup2(Ls({"a:1"})), Ls({}));
}

}  // namespace
}  // namespace rigkit::dravin
