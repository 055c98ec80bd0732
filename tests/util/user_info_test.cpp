/*
 * Checks the lookup of accounts by numeric id, their printed and JSON forms, and Chown. The tests
 * run against the real user database, so they build expectations from the current user or from
 * root, and use very high ids for users that should not exist.
 */
#include "util/user_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/file_system.h"

namespace rigkit::util {
namespace {

TEST(UserInfoTest, CurrentUserAndAccount) {
  UserInfo me = GetCurrentUserInfo();
  EXPECT_EQ(me.UID, getuid());
  EXPECT_EQ(me.GID, getgid());
  auto user = UserInfoToUser(&me);
  ASSERT_TRUE(user) << user.error().What();
  EXPECT_EQ(user->UID, me.UID);
  EXPECT_FALSE(user->Username.empty());
  EXPECT_FALSE(user->HomeDir.empty());
  auto groups = UserGroupIDs(*user);
  ASSERT_TRUE(groups) << groups.error().What();
  EXPECT_FALSE(groups->empty());
}

TEST(UserInfoTest, Errors) {
  EXPECT_EQ(UserInfoToUser(nullptr).error().What(), "Violated invariant: userinfo must not be nil");
  // The ids fit into 32 bits but are expected to have no account, so the lookup fails.
  UserInfo ghost{4000000001u, 4000000001u};
  EXPECT_EQ(UserInfoToUser(&ghost).error().What(), "user: unknown userid 4000000001");
}

TEST(UserInfoTest, PrintableForm) {
  EXPECT_EQ(ToString(nullptr), "<unknown user>");
  UserInfo ghost{4000000001u, 4000000002u};
  // Without a name, the bare number is printed and the parentheses are dropped.
  EXPECT_EQ(ToString(&ghost), "uid=4000000001 gid=4000000002");
  UserInfo root{0, 0};
  auto rootName = UserInfoToUser(&root);
  ASSERT_TRUE(rootName);
  // Names are looked up rather than written out, since the host decides them.
  EXPECT_EQ(root.String(), "uid=0(" + rootName->Username + ") gid=0(" + LookupGroupName(0).value_or("?") + ")");
}

TEST(UserInfoTest, JsonKeys) {
  nlohmann::json j = UserInfo{1000, 1001};
  // nlohmann::json sorts its keys, so gid comes before uid.
  EXPECT_EQ(j.dump(), R"({"gid":1001,"uid":1000})");
  EXPECT_EQ(j.get<UserInfo>(), (UserInfo{1000, 1001}));
}

TEST(ChownTest, OwnUserChangesNothing) {
  OsFileSystem fs;
  // mkstemp writes the final name into this array, so it cannot be a literal.
  char tmpl[] = "/tmp/rigkit-chown-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  UserInfo me = GetCurrentUserInfo();
  EXPECT_TRUE(Chown(fs, tmpl, &me));
  EXPECT_EQ(Chown(fs, tmpl, nullptr).error().What(), "Violated invariant: user must not be nil");
  unlink(tmpl);
}

}  // namespace
}  // namespace rigkit::util
