/*
 * Checks how an SSH address is split into user, host and port, how its password is masked in
 * messages, how a flag holds the result, and which names count as plain. The parse table feeds one
 * string per row and compares either the parts or a piece of the error text. The flag test keeps
 * one object throughout, so its last checks depend on what the earlier Set calls left in it.
 */
#include "rigkit/system/ssh_address.h"

#include <gtest/gtest.h>

namespace rigkit::system {
namespace {

struct ParseCase {
  std::string in;
  std::string user;
  std::string host;
  int port = 0;
  std::string err;  // a part of the error text; empty: success
};

// The last at sign ends the user, so "a@b@db1" gives user "a@b" and host "db1". Port 0 in a result
// means that none was given, as for "db1" and "db1:", which is why an explicit "db1:0" has to be
// an error.
TEST(ParseSSHArgs, Table) {
  const std::vector<ParseCase> cases = {
      {"admin@db1.example.com:2222", "admin", "db1.example.com", 2222, ""},
      {"db1", "", "db1", 0, ""},
      {"db1:22", "", "db1", 22, ""},
      {"db1:65535", "", "db1", 65535, ""},
      {"db1:", "", "db1", 0, ""},
      {"user:secret@db1:22", "user", "db1", 22, ""},
      {"a@b@db1", "a@b", "db1", 0, ""},
      {"[::1]:2200", "", "::1", 2200, ""},
      {"[fe80::1]", "", "fe80::1", 0, ""},
      {"db1/some/path?q#f", "", "db1", 0, ""},
      {"user@", "", "", 0, "invalid ssh address: missing host"},
      {"", "", "", 0, "invalid ssh address: missing host"},
      {":22", "", "", 0, "invalid ssh address: missing host"},
      {"db1:0", "", "", 0, "invalid ssh address: ssh port invalid"},
      {"db1:65536", "", "", 0, "invalid ssh address: ssh port invalid"},
      {"db1:99999999999999999999", "", "", 0, "out of range"},
      {"db1:22x", "", "", 0, "invalid port"},
      {"db1:-1", "", "", 0, "invalid port"},
      {"[::1", "", "", 0, "missing ']'"},
      {"db1\n", "", "", 0, "invalid control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseSSHArgs(c.in);
    // A failed result holds no address, so these rows stop before the fields are read.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().What().find(c.err), std::string::npos) << r.error().What();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->Username, c.user);
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Port, c.port);
  }
}

// A password typed into an address never reaches a message.
TEST(RedactSSHAddress, MasksThePasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:secret@h:22", "u:xxxxx@h:22"},   {"u@h", "u@h"},   {"h:22", "h:22"},
      {"a:b@c:d@h", "a:xxxxx@h"},          {":pw@h", ":xxxxx@h"},
      {"u:pw@h/p:q@r", "u:xxxxx@h/p:q@r"}, {"h/u:pw@x", "h/u:pw@x"},
  };
  // The mask runs from the first colon to the last at sign before any slash: "a:b@c:d@h" becomes
  // "a:xxxxx@h", while "h/u:pw@x" has its colon in the path and stays as it is.
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactSSHAddress(in), want) << in;
  auto bad = ParseSSHArgs("u:secret@db\x01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().find("secret"), std::string::npos) << bad.error().What();
  EXPECT_NE(bad.error().What().find("ssh://u:xxxxx@db"), std::string::npos) << bad.error().What();
}

TEST(SSHAddressFlag, SetStringAndFailure) {
  SSHAddressFlag f;
  EXPECT_FALSE(f.IsSet());
  EXPECT_EQ(f.String(), "");
  EXPECT_EQ(f.Type(), "SSH_ADDRESS");

  struct Case {
    std::string in, str;
  };
  // The flag is reused without a reset, so "h" after "u@h:2222" also shows that the old user and
  // port are gone.
  for (const Case& c : std::vector<Case>{{"u@h:2222", "u@h:2222"}, {"h", "h"}, {"u@h", "u@h"}, {"h:22", "h:22"},
                                         {"u:pw@h", "u@h"}}) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(f.Set(c.in).has_value());
    EXPECT_TRUE(f.IsSet());
    EXPECT_EQ(f.String(), c.str);
  }

  ASSERT_TRUE(f.Set("root@db7:2200").has_value());
  // The host here parses and only the port is bad, so finding db7 afterwards shows that no part of
  // a failed address is stored.
  auto bad = f.Set("root@db8:0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "invalid ssh address: ssh port invalid");
  // A failed parse unsets the flag and keeps the earlier fields.
  EXPECT_FALSE(f.IsSet());
  EXPECT_EQ(f.Username(), "root");
  EXPECT_EQ(f.SSHHost(), "db7");
  EXPECT_EQ(f.Port(), 2200);
}

TEST(CheckPlainName, RefusesWhatCouldBeReadAsMore) {
  for (const char* ok : {"db1", "db1.example.com", "10.0.0.1", "::1", "host_2", "node-3"}) {
    EXPECT_TRUE(CheckPlainName("hostname", ok).has_value()) << ok;
  }
  struct Bad {
    std::string in, part;
  };
  // ssh reads a leading dash as an option, and spaces, quotes or backslashes can change how a
  // shell splits a command.
  for (const Bad& b : std::vector<Bad>{{"", "must not be empty"},
                                       {"-oProxyCommand=x", "must not begin with \"-\""},
                                       {"db 1", "white space"},
                                       {"db'1", "quotes"},
                                       {"db\"1", "quotes"},
                                       {"db`1", "quotes"},
                                       {"db\\1", "backslashes"},
                                       {std::string("db\t1"), "control characters"},
                                       {std::string("db\x7f"), "control characters"}}) {
    auto s = CheckPlainName("hostname", b.in);
    ASSERT_FALSE(s.has_value()) << b.in;
    EXPECT_NE(s.error().What().find(b.part), std::string::npos) << s.error().What();
  }
}

}  // namespace
}  // namespace rigkit::system
