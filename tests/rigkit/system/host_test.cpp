/*
 * Checks the values that hosts and credentials derive from their constructor arguments: the ID,
 * the path of the install database and the SSH target. Each test builds its own objects and shares
 * no state.
 */
#include "rigkit/system/host.h"

#include <gtest/gtest.h>

namespace rigkit::system {
namespace {

TEST(HostTest, Identifiers) {
  EXPECT_EQ(NewLocalHost("mgmt", "", "", "", "")->ID(), "mgmt");
  EXPECT_EQ(NewRemoteHost("h1", "", "", "", "", std::nullopt)->ID(), "h1:0");
  // A remote ID is the name and the port; the credentials' address is not part of it, and an unset
  // port counts as 0.
  EXPECT_EQ(NewRemoteHost("h1", "", "", "", "", Credentials{.Port = 22, .Host = "10.0.0.1"})->ID(), "h1:22");
  EXPECT_EQ(NewRemoteHost("h1", "", "", "", "", Credentials{.Host = "10.0.0.1"})->ID(), "h1:0");
  EXPECT_EQ(NewRemoteHost("h1", "", "", "", "", std::nullopt)->GetCredentials(), nullptr);
  EXPECT_TRUE(NewLocalHost("mgmt", "", "", "", "")->IsLocal());
  EXPECT_FALSE(NewRemoteHost("h1", "", "", "", "", std::nullopt)->IsLocal());
}

TEST(HostTest, TarInstallState) {
  struct Case {
    std::string dir, state, want;
  } cases[] = {
      {"/opt/dravin", "", "/opt/dravin/packages.hcl"},
      {"/opt/dravin/", "", "/opt/dravin/packages.hcl"},
      {"/opt/dravin", "/var/db.hcl", "/var/db.hcl"},
      {"", "", ""},
  };
  // An explicit state path wins over the directory, and a trailing slash is not doubled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + "|" + c.state);
    EXPECT_EQ(NewLocalHost("h", "", "", c.dir, c.state)->TarInstallState(), c.want);
    EXPECT_EQ(NewRemoteHost("h", "", "", c.dir, c.state, std::nullopt)->TarInstallState(), c.want);
  }
}

TEST(HostTest, SSHConnectionString) {
  EXPECT_EQ((Credentials{.Port = 2200, .Username = "u", .Host = "a"}).GetSSHConnectionString(), "u@a:2200");
  // Port 0 stands for unset and drops the colon with it.
  EXPECT_EQ((Credentials{.Port = 0, .Username = "u", .Host = "a"}).GetSSHConnectionString(), "u@a");
  EXPECT_EQ((Credentials{.Port = 2222, .Host = "a"}).GetSSHConnectionString(), "a:2222");
}

}  // namespace
}  // namespace rigkit::system
