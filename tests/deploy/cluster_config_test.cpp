// The cluster file: strict reading, writing and the round trip between them.
#include <gtest/gtest.h>

#include "deploy/cmd/cluster_config.h"
#include "io/manager.h"
#include "io/streams.h"

namespace rigkit::deploy::cmd {
namespace {

using dravin::role::Role;

// Each row is one text given to UnmarshalClusterConfig. A row with an error text expects a failure
// and passes nullptr as its check. A row with an empty error text must carry a check, because the
// loop calls it unconditionally on success and an empty std::function throws when called. Line
// numbers in the errors count from 1 in the YAML text, so a key added to a row above the faulty
// one shifts the expected number.
TEST(ClusterFileRead, Fixtures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // empty: the read succeeds
    std::function<void(const ClusterConfig&)> check;
  };
  const Case cases[] = {
      {"misspelt key names its line and the key",
       "hosts:\n  - hostname: h1\n  - hostnme: h2\n",
       "cannot unmarshal data: line 3: unknown key \"hostnme\" in a host", nullptr},
      {"unknown key deep in a node's config",
       "hosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n        config:\n          prot: 3306\n",
       "cannot unmarshal data: line 6: unknown key \"prot\" in a node's config", nullptr},
      {"role in lower case",
       "hosts:\n  - hostname: h1\n    nodes:\n      - role: leaf\n",
       "cannot unmarshal data: line 4: leaf does not belong to Role values", nullptr},
      {"wrong value type", "hosts:\n  - hostname: h1\n    ssh:\n      port: twenty-two\n",
       "cannot unmarshal data: line 4: the value of \"port\" must be an integer", nullptr},
      {"a list where a record belongs", "hosts:\n  - hostname: h1\n    ssh: [a]\n",
       "cannot unmarshal data: line 3: a host's ssh must be a mapping", nullptr},
      {"malformed YAML", "hosts: [\n", "cannot unmarshal data: line 2", nullptr},
      {"bytes that are not UTF-8", "dravin_server_version: \"7.\xff\"\n",
       "cannot unmarshal data: line 1: the value of \"dravin_server_version\" is not UTF-8 text", nullptr},
      {"root that is not a mapping", "- a\n", "cannot unmarshal data: line 1: the cluster file must be a mapping",
       nullptr},
      {"later key wins", "dravin_server_version: '7.1'\nhosts: []\ndravin_server_version: '8.5'\n", "",
       [](const ClusterConfig& c) { EXPECT_EQ(c.DravinServerVersion, "8.5"); }},
      {"a record given twice is decoded over the first",
       "hosts:\n  - hostname: h1\n    ssh:\n      user: a\n      port: 22\n    ssh:\n      user: b\n", "",
       [](const ClusterConfig& c) {
         // An ASSERT here leaves only the lambda, which is enough to keep the indexing below from
         // running on an empty list; the loop then goes on to the next row.
         ASSERT_EQ(c.Hosts.size(), 1u);
         EXPECT_EQ(c.Hosts[0].Ssh.User, "b");
         // The second ssh mapping gives only a user, so 22 can only have come from the first one.
         // A repeated record is merged field by field: user goes from a to b, and the port stays.
         EXPECT_EQ(c.Hosts[0].Ssh.Port, 22);
       }},
      {"CRLF line ends",
       "high_availability: true\r\nhosts:\r\n  - hostname: h1\r\n    nodes:\r\n      - role: Master\r\n", "",
       [](const ClusterConfig& c) {
         EXPECT_TRUE(c.HighAvailability);
         ASSERT_EQ(c.Hosts.size(), 1u);
         EXPECT_EQ(c.Hosts[0].Hostname, "h1");
         ASSERT_EQ(c.Hosts[0].Nodes.size(), 1u);
         EXPECT_EQ(c.Hosts[0].Nodes[0].Role, Role::Master);
       }},
      {"empty password is given, missing password is none",
       "root_password: ''\nhosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n        config:\n"
       "          password: \"\"\n      - role: Leaf\n",
       "",
       [](const ClusterConfig& c) {
         // The optional keeps apart two things a plain string would blur: a password set to
         // nothing, and no password given at all.
         EXPECT_EQ(c.RootPassword, std::optional<std::string>(""));
         ASSERT_EQ(c.Hosts[0].Nodes.size(), 2u);
         EXPECT_EQ(c.Hosts[0].Nodes[0].Config.Password, std::optional<std::string>(""));
         // The second Leaf has no config mapping, so its password was never named and stays
         // without a value.
         EXPECT_FALSE(c.Hosts[0].Nodes[1].Config.Password.has_value());
       }},
      {"a null value is the zero value", "root_password:\nhosts:\n", "",
       [](const ClusterConfig& c) {
         // A key with nothing after the colon is a YAML null. It reads as if the key were absent,
         // unlike the quoted empty string in the row above, which counts as given.
         EXPECT_FALSE(c.RootPassword.has_value());
         EXPECT_TRUE(c.Hosts.empty());
       }},
      {"empty document", "", "", [](const ClusterConfig& c) { EXPECT_EQ(c, ClusterConfig{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalClusterConfig(c.yaml);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(got) << got.error().What();
      c.check(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What().rfind(c.error, 0), 0u) << got.error().What();
    }
  }
}

// Builds the record for the round trip, with values picked to be hard to write. It leaves DravinID
// and AvailabilityGroup unset: the layout test below shows that the writer drops both, so a value
// put there would not come back from the text.
ClusterConfig everything() {
  ClusterConfig c;
  c.HighAvailability = true;
  c.Optimize = true;
  c.OptimizeOptions = OptimizeArgs{.MemoryPercent = 80, .NoNuma = true};
  c.DravinServerVersion = "production:8.5.12";
  c.DravinServerFilePath = "/srv/pkg/dravin-server.deb";
  c.SkipInstall = true;
  c.ForcePackageType = "deb";
  // A colon followed by a space would end an unquoted YAML value, and the text holds both kinds of
  // quote, so the writer has to quote and escape it properly for it to survive.
  c.RootPassword = "r00t: 'quoted' \"too\"";
  Host h1;
  h1.Hostname = "h1.example.com";
  h1.DravinctlPath = "/opt/dravin/bin/dravinctl";
  h1.DravinctlConfigPath = "/etc/dravinctl/dravinctl.hcl";
  h1.TarInstallDir = "/opt/dravin-tar";
  h1.TarInstallState = "/opt/dravin-tar/packages.hcl";
  h1.Ssh = SSH{.User = "ops", .Host = "10.0.0.1", .Port = 2222, .PrivateKey = "/home/ops/.ssh/id_ed25519"};
  Node master;
  master.Role = Role::Master;
  master.NoStart = true;
  // The empty Password has to come back as given and empty, not as missing. Designated
  // initialisers must follow the declaration order of the fields, so a new field goes in at its
  // declared place.
  master.Config = NodeArgs{.AuditlogsDir = "/a",
                           .BaseInstallDir = "/b",
                           .ConfigPath = "/c/dravind.cnf",
                           .DataDir = "/d",
                           .DisableAutoRestart = true,
                           .Password = "",
                           .PlancacheDir = "/p",
                           .Port = 3306,
                           .TracelogsDir = "/t",
                           .BindAddress = "0.0.0.0"};
  Node registered;
  registered.Register = true;
  registered.Config.ConfigPath = "/var/lib/dravin/x/dravind.cnf";
  Node unknown;
  unknown.Role = Role::Unknown;
  // A bare ~ is a null in YAML. Written without quotes, this password would be read back as no
  // password.
  unknown.Config.Password = "~";
  h1.Nodes = {master, registered, unknown};
  unknown.Config.DataDir = "null";
  unknown.Config.TracelogsDir = "~";
  Host local;
  local.Hostname = "mgmt";
  local.Localhost = true;
  // Texts a plain scalar would lose: a trailing carriage return, a tab, a
  // line separator, a byte-order mark, non-ASCII letters.
  local.TarInstallDir = "/opt/tar\r";
  // A hex escape swallows every hex digit that follows it, so the characters right after the
  // escapes here are ones that cannot be hex digits, such as j and y.
  local.TarInstallState = "/opt/d\xc3\xa9j\xc3\xa0\tx\xe2\x80\xa8y\xef\xbb\xbf";
  c.Hosts = {h1, local};
  return c;
}

// Two checks work together. Comparing the records shows that nothing was lost between writing and
// reading; comparing the second text with the first shows that writing a record that was read back
// gives the same bytes.
TEST(ClusterFileWrite, RoundTripKeepsEveryRecordAndBytes) {
  const ClusterConfig c = everything();
  auto text = MarshalClusterConfig(c);
  ASSERT_TRUE(text) << text.error().What();
  auto back = UnmarshalClusterConfig(*text);
  ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
  EXPECT_EQ(*back, c) << *text;
  auto again = MarshalClusterConfig(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(ClusterFileWrite, LayoutOrderAndOmissions) {
  ClusterConfig c;
  // An empty record still writes its hosts key, while the other empty fields are left out. With
  // value_or a failed write shows up as a mismatch against "?" instead of a read of a missing
  // value.
  EXPECT_EQ(MarshalClusterConfig(c).value_or("?"), "hosts: []\n");

  c.HighAvailability = true;
  c.DravinServerVersion = "8.5.12";
  Host h;
  h.Hostname = "h1";
  h.Ssh.User = "ops";
  Node n;
  // This ID and the availability group below are set on purpose: neither appears in the expected
  // text, so the writer leaves them out even when they hold a value.
  n.DravinID = "ABCDEF0123";
  n.Role = Role::Leaf;
  n.AvailabilityGroup = 2;
  n.Config.Port = 3307;
  Node bare;  // role Unspecified, empty config: only "{}" is left
  h.Nodes = {n, bare};
  Host empty;
  empty.Hostname = "h2";
  c.Hosts = {h, empty};
  // The node with nothing to say stays as {}, so the list keeps its length and a reader still
  // finds two nodes on h1. The second host has neither ssh nor nodes, and both keys vanish instead
  // of being written empty.
  EXPECT_EQ(MarshalClusterConfig(c).value_or("?"),
            "high_availability: true\n"
            "dravin_server_version: 8.5.12\n"
            "hosts:\n"
            "  - hostname: h1\n"
            "    ssh:\n"
            "      user: ops\n"
            "    nodes:\n"
            "      - role: Leaf\n"
            "        config:\n"
            "          port: 3307\n"
            "      - {}\n"
            "  - hostname: h2\n");
}

// A path that is not UTF-8 cannot be said in YAML; writing it altered
// would name another path.
TEST(ClusterFileWrite, TextThatIsNotUTF8IsRefused) {
  ClusterConfig c;
  Host h;
  h.Hostname = "h1";
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an ordinary opening bracket and not a
  // continuation byte, so the text is invalid.
  h.TarInstallDir = "/opt/\xc3\x28";
  c.Hosts = {h};
  auto text = MarshalClusterConfig(c);
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error().What(), "cannot marshal the cluster file: the value of \"tar_install_dir\" is not UTF-8 text");
  // The same field with well-formed accented letters is accepted, which shows that the refusal is
  // about encoding and not about characters outside ASCII.
  c.Hosts[0].TarInstallDir = "/opt/d\xc3\xa9j\xc3\xa0";
  EXPECT_TRUE(MarshalClusterConfig(c));
}

// DecodeClusterFile takes the manager because it registers the passwords it finds, both the root
// one and those inside node configs. Afterwards the manager masks them in whatever is printed. The
// mask has a fixed width: 11 characters and 7 characters both become five stars, so the output
// does not give away the length.
TEST(ClusterFileRead, PasswordsBecomeSecretsOnDecode) {
  auto out = std::make_shared<io::BufferWriter>();
  auto log = std::make_shared<io::BufferWriter>();
  auto manager = io::NewManager(std::make_shared<io::StringReader>(""), out, log);
  auto c = DecodeClusterFile(*manager,
                             "root_password: s3cret-root\nhosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n"
                             "        config:\n          password: n0de-pw\n");
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE(manager->Println("root s3cret-root node n0de-pw"));
  EXPECT_EQ(out->Contents(), "root ***** node *****\n");
}

}  // namespace
}  // namespace rigkit::deploy::cmd
