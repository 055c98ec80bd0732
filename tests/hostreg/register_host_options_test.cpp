/*
 * Checks how the flags for registering a host are validated, turned into a host, shown to the user
 * and turned back into arguments. The main table builds options from plain strings through Make,
 * runs CheckRegisterHostOptions, and passes just the accepted ones to NewHostFromOptions to
 * compare the resulting names and credentials. The other tests start from ready-made hosts and
 * compare the confirmation texts and rebuilt arguments exactly, so wording and order both count.
 */
#include <gtest/gtest.h>

#include "rigkit-config/cmd/register_host.h"
#include "rigkit-config/cmd/unregister_host.h"

namespace rigkit::rigkit_config::cmd {
namespace {

// The command line as plain text. An empty string stands for a flag that was not given.
struct Flags {
  bool localhost = false;
  std::string cluster, ssh, host, identity, tarDir, tarState;
};

// Calls Set just for flags that have text, so an absent flag leaves its option untouched, as on a
// real command line. The values in the table must all parse: a failed Set is reported as a test
// failure, and refusals are expected from the later check instead.
RegisterHostOptions Make(const Flags& f) {
  RegisterHostOptions o;
  o.Localhost = f.localhost;
  if (!f.cluster.empty()) {
    EXPECT_TRUE(o.ClusterHostname.Set(f.cluster));
  }
  if (!f.ssh.empty()) {
    EXPECT_TRUE(o.SSHAddress.Set(f.ssh));
  }
  if (!f.host.empty()) {
    EXPECT_TRUE(o.Host.Set(f.host));
  }
  o.IdentityFile = f.identity;
  o.TarInstallDir = f.tarDir;
  o.TarInstallState = f.tarState;
  return o;
}

TEST(RegisterHostRules, Table) {
  // The host fields are compared only when err is empty. Rows leave out trailing fields, which
  // then default to empty, 0 and false.
  struct Case {
    std::string name;
    Flags flags;
    std::string err;  // empty: accepted
    std::string hostname, sshHost, user;
    int port = 0;
    // Whether the callback given to the check must have been called, which happens for some uses
    // of --ssh.
    bool note = false;
  };
  // The ending shared by the messages that refuse a user or port where a plain hostname is wanted.
  const std::string bare = ", i.e., host1.example.com rather than user@host1.example.com:3306";
  const std::vector<Case> cases = {
      {"remote with user and port", {.host = "root@db1:2222"}, "", "db1", "db1", "root", 2222},
      {"remote with cluster hostname", {.cluster = "db1-int", .host = "10.0.0.5"}, "", "db1-int", "10.0.0.5", "", 0},
      {"localhost with cluster hostname", {.localhost = true, .cluster = "mgmt"}, "", "mgmt"},
      {"localhost with bare host", {.localhost = true, .host = "mgmt"}, "", "mgmt"},
      {"localhost with identity file",
       {.localhost = true, .cluster = "mgmt", .identity = "/k"},
       "the --identity-file flag cannot be used with --localhost"},
      {"localhost host with port", {.localhost = true, .host = "mgmt:22"},
       "--host must be a bare hostname when localhost is also specified" + bare},
      {"localhost host with user", {.localhost = true, .host = "u@mgmt"},
       "--host must be a bare hostname when localhost is also specified" + bare},
      {"all three", {.localhost = true, .cluster = "a", .host = "b"},
       "flags --cluster-hostname, --host, and --localhost cannot be used together simultaneously"},
      {"nothing", {}, "--host or --localhost must be specified"},
      {"localhost alone", {.localhost = true}, "--localhost must be used with --cluster-hostname"},
      {"cluster hostname with port", {.cluster = "db1:3306", .host = "db1"},
       "--cluster-hostname must be a bare hostname" + bare},
      {"cluster hostname with user", {.localhost = true, .cluster = "u@db1"},
       "--cluster-hostname must be a bare hostname" + bare},
      {"ssh with host", {.ssh = "root@10.0.0.9:2200", .host = "db9"}, "", "db9", "10.0.0.9", "root", 2200, true},
      {"ssh alone", {.ssh = "root@db9"}, "", "db9", "db9", "root", 0, true},
      {"ssh with cluster hostname", {.cluster = "a", .ssh = "b"},
       "--ssh flag is deprecated in favor of --host. Use --host instead"},
      {"ssh with localhost", {.localhost = true, .ssh = "b"}, "--ssh flag cannot be used with --localhost", "", "", "",
       0, true},
      {"tar state without dir", {.host = "db1", .tarState = "/s/packages.hcl"},
       "the --tar-install-dir flag is required when using --tar-install-state"},
      {"tar state with dir", {.host = "db1", .tarDir = "/t", .tarState = "/s/packages.hcl"}, "", "db1", "db1"},
      {"hostname like an option", {.cluster = "-oProxyCommand=sh", .host = "db1"},
       "hostname \"-oProxyCommand=sh\" must not begin with \"-\""},
      {"ssh host like an option", {.host = "-oProxyCommand=sh"}, "must not begin with \"-\""},
      {"user with a quote", {.host = "o'brien@db1"}, "SSH user name \"o'brien\" must not contain quotes"},
      {"hostname with a blank", {.cluster = "db 1", .host = "db1"}, "must not contain white space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Make(c.flags);
    bool noted = false;
    auto s = CheckRegisterHostOptions(o, [&noted] { noted = true; });
    // Compared before the branch on err, so refused rows are covered too: --ssh with --localhost
    // gives the note and then fails, while --ssh with --cluster-hostname fails without it.
    EXPECT_EQ(noted, c.note);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.has_value());
      // A substring is enough, since some rows give just the part of the message that states the
      // rule.
      EXPECT_NE(s.error().What().find(c.err), std::string::npos) << s.error().What();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().What();
    auto host = NewHostFromOptions(o);
    EXPECT_EQ(host->Hostname(), c.hostname);
    EXPECT_EQ(host->IsLocal(), c.flags.localhost);
    auto cred = host->GetCredentials();
    // A local host has no credentials, so the loop moves on before they are dereferenced.
    if (c.flags.localhost) {
      EXPECT_EQ(cred, nullptr);
      continue;
    }
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(cred->Host, c.sshHost);
    EXPECT_EQ(cred->Username, c.user);
    EXPECT_EQ(cred->Port, c.port);
  }
}

TEST(RegisterHostCommitMessage, ListsWhatIsSetAndTheDefaultTarState) {
  auto host = system::NewRemoteHost("db1", "", "", "/opt/tar", "",
                                    system::Credentials{.Port = 2222, .Username = "root", .Host = "10.0.0.1",
                                                        .IdentityFile = "/keys/id"});
  EXPECT_EQ(registerHostCommitMessage(*host),
            "Rigkit is about to register the following host:\n"
            "  · Host: db1\n"
            "  · Localhost: false\n"
            "  · Port: 2222\n"
            "  · Username: root\n"
            "  · Identity File: /keys/id\n"
            "  · Tar Install Dir: /opt/tar\n"
            "  · Tar Install State: /opt/tar/packages.hcl\n"
            "\n"
            "Would you like to continue?");
  // Fields that are not set get no line: this host shows its dravinctl paths but no port, user or
  // tar entries. The Localhost line is printed for both kinds of host.
  auto local = system::NewLocalHost("mgmt", "/bin/dctl", "/etc/d.hcl", "", "");
  EXPECT_EQ(registerHostCommitMessage(*local),
            "Rigkit is about to register the following host:\n"
            "  · Host: mgmt\n"
            "  · Localhost: true\n"
            "  · Dravinctl Path: /bin/dctl\n"
            "  · Dravinctl Config Path: /etc/d.hcl\n"
            "\n"
            "Would you like to continue?");
}

TEST(GetRegisterHostArgs, RebuildsTheRegistration) {
  struct Case {
    std::string name;
    system::HostPtr host;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"remote with everything",
       system::NewRemoteHost("db1", "", "", "", "",
                             system::Credentials{.Port = 2222, .Username = "root", .Host = "10.0.0.1",
                                                 .IdentityFile = "/keys/id"}),
       {"--host", "root@10.0.0.1:2222", "--cluster-hostname", "db1", "--identity-file", "/keys/id"}},
      {"remote, same name", system::NewRemoteHost("db1", "", "", "", "", system::Credentials{.Host = "db1"}),
       {"--host", "db1"}},
      {"remote without credentials", system::NewRemoteHost("db1", "", "", "", "", std::nullopt), {"--host", "db1"}},
      {"local with paths", system::NewLocalHost("mgmt", "/bin/d", "/etc/d.hcl", "", ""),
       {"--host", "mgmt", "--localhost", "--dravinctl-path", "/bin/d", "--dravinctl-config-path", "/etc/d.hcl"}},
      {"tar dir only", system::NewRemoteHost("db2", "", "", "/opt/t", "", system::Credentials{.Host = "db2"}),
       {"--host", "db2", "--tar-install-dir", "/opt/t", "--tar-install-state", "/opt/t/packages.hcl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of the flags is part of what is fixed here.
    EXPECT_EQ(GetRegisterHostArgs(*c.host), c.args);
  }
}

TEST(UnregisterMessages, Texts) {
  // Both texts list the hosts in the order of this list. The second asks again about hosts that
  // still have nodes and names them without an action.
  system::HostList hosts{system::NewLocalHost("a", "", "", "", ""), system::NewLocalHost("b", "", "", "", "")};
  EXPECT_EQ(unregisterHostCommitMessage(hosts),
            "Rigkit will perform the following actions:\n"
            "  · Unregister host a\n"
            "  · Unregister host b\n"
            "\n"
            "Would you like to continue?");
  EXPECT_EQ(unregisterHostsWithNodesCommitMessage(hosts),
            "The following hosts have one or more nodes:\n"
            "  · a\n"
            "  · b\n"
            "\n"
            "Are you sure you would like to unregister these hosts?");
}

}  // namespace
}  // namespace rigkit::rigkit_config::cmd
