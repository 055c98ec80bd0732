/*
 * Checks how a ConnectionInfo turns into the text of a connection string and into the list of
 * session settings. Each table row passes one info with the tls and masked arguments through
 * ConnectionString and compares the whole result, so a changed order or separator among the
 * parameters fails too. The second test reads the settings list by itself, first with strict mode
 * on and then with it disabled.
 */
#include "dravin/sql/connection_info.h"

#include <gtest/gtest.h>

namespace rigkit::dravin::sql {
namespace {

constexpr const char* kStrict =
    "parseTime=true&interpolateParams=true&timeout=10s&collation_server=utf8_general_ci"
    "&sql_select_limit=18446744073709551615&compile_only=false&enable_auto_profile=false"
    "&sql_mode='STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'";

TEST(ConnectionString, IsBuiltFromTheConnectionInfo) {
  struct Case {
    const char* name;
    ConnectionInfo info;
    bool tls;
    bool masked;
    std::string want;
  };
  const std::string strict = kStrict;
  // Inside each info the last two flags are Ssl and DisableStrictMode; the two after it are the
  // tls and masked arguments. Masking must touch only the password: with user and password both
  // "root" the text starts "root:*****@", and an empty password stays empty.
  const Case cases[] = {
      {"strict", {"db1", 3306, "root", "pw", false, false}, false, false,
       "root:pw@tcp(db1:3306)/information_schema?" + strict},
      {"strict settings left out", {"db1", 3306, "root", "pw", false, true}, false, false,
       "root:pw@tcp(db1:3306)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"any-address is reached on loopback", {"0.0.0.0", 3307, "root", "pw", false, true}, false, false,
       "root:pw@tcp(127.0.0.1:3307)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"longer text starting with the any-address", {"0.0.0.0.example", 3307, "u", "", false, true}, false, false,
       "u:@tcp(0.0.0.0.example:3307)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"IPv6 any-address unchanged", {"::", 3307, "u", "", false, true}, false, false,
       "u:@tcp(:::3307)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"empty password", {"h", 1, "root", "", false, true}, false, true,
       "root:@tcp(h:1)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"password masked for the log", {"h", 1, "root", "root", false, true}, false, true,
       "root:*****@tcp(h:1)/information_schema?parseTime=true&interpolateParams=true&timeout=10s"},
      {"tls", {"h", 1, "root", "pw", true, true}, true, true,
       "root:*****@tcp(h:1)/information_schema?parseTime=true&interpolateParams=true&timeout=10s&tls=dravinctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionString(c.info, c.tls, c.masked), c.want);
  }
}

TEST(SessionSettings, ComeInOrderUnlessStrictModeIsDisabled) {
  ConnectionInfo info;
  auto s = SessionSettings(info);
  // Stops the test on a shorter list, because s[4] is read below.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].Name, "collation_server");
  EXPECT_EQ(s[4].Name, "sql_mode");
  EXPECT_EQ(s[4].Value, "'STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'");
  // The default-built info gave five settings, so strict mode holds unless this flag is set.
  info.DisableStrictMode = true;
  EXPECT_TRUE(SessionSettings(info).empty());
}

}  // namespace
}  // namespace rigkit::dravin::sql
