// The checks on a cluster file before planning, and the loopback rule.
#include <unistd.h>

#include <gtest/gtest.h>

#include "deploy/cmd/precheck_cluster.h"
#include "support/offline_resolver.h"

namespace rigkit::deploy::cmd {
namespace {

using dravin::role::Role;

// A parse failure is recorded without stopping the test: the caller then gets a default
// ClusterConfig, so the checks after it may fail as well. The first failure printed, with the
// parser's message, is the one to look at.
ClusterConfig parseCluster(const std::string& yaml) {
  auto c = UnmarshalClusterConfig(yaml);
  EXPECT_TRUE(c) << c.error().What();
  return c.value_or(ClusterConfig{});
}

// Stands in for the process environment, so no case depends on what the test machine exports. The
// password is captured by value, which lets the returned lookup outlive the argument. nullopt
// means the variable is not exported, and every name other than DRAVIN_PASSWORD reads as not
// exported too.
EnvLookup envWith(std::optional<std::string> password) {
  return [password](const std::string& name) -> std::optional<std::string> {
    if (name == "DRAVIN_PASSWORD") return password;
    return std::nullopt;
  };
}

// PreCheckCluster reports one fault and stops, so several cases carry more than one and the
// expected text pins which check comes first. The first case has a path together with a version,
// an empty hostname and existing leaves without a master, yet only the clash of path and version
// is reported. Moving a check in PreCheckCluster can therefore break a case whose own rule did not
// change.
TEST(PreCheckCluster, MessagesInTheirOrder) {
  // A cluster that already has a leaf and no master. A Master that the requested file is to create
  // does not lift the refusal, while a node to register does; the file may not give a role for
  // such a node.
  const std::string existingLeavesOnly = "hosts:\n  - hostname: old\n    nodes:\n      - role: Leaf\n";
  struct Case {
    const char* name;
    std::string requested;
    // YAML of the cluster that is already there, parsed with the same function as the request and
    // passed as the second argument.
    std::string existing;
    std::optional<std::string> envPassword;
    std::string error;  // empty: passes
  };
  // For a node to create, the role is checked before the password. For a node to register,
  // configpath comes first, since the later messages quote it, then the options that do not go
  // with registering: role is reported before no_start, and bind_address before
  // disable_auto_restart.
  const Case cases[] = {
      {"file path and version, before every other fault",
       "dravin_server_file_path: /p.deb\ndravin_server_version: '8.5'\nhosts:\n  - hostname: ''\n",
       existingLeavesOnly, std::nullopt, "cannot specify both dravin_server_file_path and dravin_server_version"},
      {"empty hostname", "hosts:\n  - hostname: h1\n  - ssh:\n      user: u\n", "", std::nullopt,
       "requested a host with an empty hostname"},
      {"node to create without role is reported before the password, port 0 shown",
       "hosts:\n  - hostname: h1\n    nodes:\n      - config:\n          datadir: /d\n", "", std::nullopt,
       "please specify a Role for requested node h1:0"},
      {"node to create without any password",
       "hosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n        config:\n          port: 3307\n", "",
       std::nullopt, "please specify a password for requested node h1:3307 or specify a common root password"},
      {"DRAVIN_PASSWORD exported empty is a given password",
       "hosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n", "", "", ""},
      {"node's own empty password", "hosts:\n  - hostname: h1\n    nodes:\n      - role: Master\n        config:\n"
                                    "          password: ''\n",
       "", std::nullopt, ""},
      {"node to register without configpath comes first",
       "hosts:\n  - hostname: h1\n    nodes:\n      - register: true\n        role: Leaf\n        no_start: true\n", "",
       std::nullopt, "a node that is requested to be registered at host h1 has a required field configpath missing"},
      {"node to register with role and no_start reports role",
       "hosts:\n  - hostname: h1\n    nodes:\n      - register: true\n        role: Leaf\n        no_start: true\n"
       "        config:\n          configpath: /c.cnf\n",
       "", std::nullopt, "role is an invalid option for registering a Node(config_path: /c.cnf)"},
      {"node to register with a bind address",
       "hosts:\n  - hostname: h1\n    nodes:\n      - register: true\n        config:\n          configpath: /c.cnf\n"
       "          bind_address: 0.0.0.0\n          disable_auto_restart: true\n",
       "", std::nullopt, "bind_address is an invalid option for registering a Node(config_path: /c.cnf)"},
      {"existing leaves without a master", "root_password: pw\nhosts:\n  - hostname: h1\n    nodes:\n      - role: Master\n",
       existingLeavesOnly, std::nullopt,
       "the cluster contains Leaf/Aggregator nodes without a Master node, the cluster is in an inconsistent state"},
      {"accepted once the file registers a node",
       "hosts:\n  - hostname: h1\n    nodes:\n      - register: true\n        config:\n          configpath: /c.cnf\n",
       existingLeavesOnly, std::nullopt, ""},
      {"empty hosts list", "hosts: []\n", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case because PreCheckCluster can write a root password into the
    // request; a shared object would carry it into the next case.
    ClusterConfig requested = parseCluster(c.requested);
    ClusterConfig existing = parseCluster(c.existing);
    auto st = PreCheckCluster(requested, existing, envWith(c.envPassword));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      // error() has a meaning only after a failure, so this must be an ASSERT. It leaves the whole
      // test, and the cases after a wrongly accepted one do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

// The request is an in-out argument: the check fills RootPassword from the environment when the
// file has no root_password key, and leaves a value from the file alone.
TEST(PreCheckCluster, RootPasswordFromTheEnvironmentOnlyWhenTheFileHasNone) {
  ClusterConfig c = parseCluster("hosts: []\n");
  ASSERT_TRUE(PreCheckCluster(c, {}, envWith("from-env")));
  EXPECT_EQ(c.RootPassword, std::optional<std::string>("from-env"));

  // Parsed again because the call above stored "from-env" in c. Here the key is present in the
  // file, so its value must survive although the environment offers another.
  c = parseCluster("root_password: ''\nhosts: []\n");
  ASSERT_TRUE(PreCheckCluster(c, {}, envWith("from-env")));
  EXPECT_EQ(c.RootPassword, std::optional<std::string>(""));

  // With neither source the password stays unset, and the check still passes because no node in
  // the file needs one. The table above shows the refusal once a node is to be created.
  c = parseCluster("hosts: []\n");
  ASSERT_TRUE(PreCheckCluster(c, {}, envWith(std::nullopt)));
  EXPECT_FALSE(c.RootPassword.has_value());
}

// Nodes are grouped by role across hosts: the leaf with port 1 on h1 and the one with port 2 on h2
// land in one list in that order, although a Master stands between them in the file.
TEST(PreCheckCluster, RoleNodeMapGroupsInFileOrder) {
  ClusterConfig c = parseCluster(
      "hosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n        config: {port: 1}\n      - role: Master\n"
      "  - hostname: h2\n    nodes:\n      - role: Leaf\n        config: {port: 2}\n");
  auto m = GetRoleNodeMap(c);
  // Counted before the first operator[], which would add an entry for a role that is not there.
  // For the same reason the missing Aggregator is looked up with contains.
  EXPECT_EQ(m.size(), 2u);
  ASSERT_EQ(m[Role::Leaf].size(), 2u);
  EXPECT_EQ(m[Role::Leaf][0].Config.Port, 1);
  EXPECT_EQ(m[Role::Leaf][1].Config.Port, 2);
  EXPECT_FALSE(m.contains(Role::Aggregator));
  // The outer parentheses keep the preprocessor from splitting the braced initializer at its comma
  // into two macro arguments.
  EXPECT_EQ((HostPort{"h1", 3306}.String()), "h1:3306");
}

// By default the host is a remote one; pass true for the machine the tool runs on.
Host host(const std::string& name, bool local = false) {
  Host h;
  h.Hostname = name;
  h.Localhost = local;
  return h;
}

TEST(LoopbackRule, SystemResolverOnAddressLiterals) {
  // Address literals resolve without asking any name server.
  EXPECT_TRUE(checkForLoopbackAddress({host("127.0.0.1", true)}));
  auto st = checkForLoopbackAddress({host("127.0.0.1", true), host("10.1.2.3")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "127.0.0.1 is a loopback address to the local host. Host names must be addressable from other hosts");
  // The loopback entry may stand at any place in the list and may be IPv6. rfind with position 0
  // is a starts-with test, so the rest of the message is left open.
  st = checkForLoopbackAddress({host("10.1.2.3"), host("::1")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("::1 is a loopback address", 0), 0u);
  EXPECT_TRUE(checkForLoopbackAddress({host("10.1.2.3"), host("192.0.2.7")}));
  // One remote host is not exempt.
  EXPECT_FALSE(checkForLoopbackAddress({host("127.0.0.2")}));
}

TEST(LoopbackRule, ResolutionFailureAndNamesThatResolveToLoopback) {
  Resolver fake = [](const std::string& name) -> Result<std::vector<std::string>> {
    if (name == "db1") return std::vector<std::string>{"10.0.0.1"};
    if (name == "self") return std::vector<std::string>{"10.0.0.9", "127.0.1.1"};
    return Fail(Error("Name or service not known"));
  };
  EXPECT_TRUE(checkForLoopbackAddress({host("db1")}, fake));
  // Hosts are taken in list order and the first fault ends the check: db1 passes, nowhere fails to
  // resolve, and self is not reported. The next call drops nowhere and so gets to self.
  auto st = checkForLoopbackAddress({host("db1"), host("nowhere"), host("self")}, fake);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("Error looking up address nowhere", 0), 0u) << st.error().What();
  st = checkForLoopbackAddress({host("db1"), host("self")}, fake);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("self is a loopback address", 0), 0u);
}

// Run only inside the offline namespace (below): there "db1" is in
// /etc/hosts on a loopback address and every other name fails to resolve.
TEST(LoopbackRuleOffline, DISABLED_SystemResolverInside) {
  auto st = checkForLoopbackAddress({host("db1"), host("nowhere.test")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "db1 is a loopback address to the local host. Host names must be addressable from other hosts");
  // The same two hosts the other way round: now the failed lookup is met first and hides the
  // loopback fault of db1.
  st = checkForLoopbackAddress({host("nowhere.test"), host("db1")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("Error looking up address nowhere.test", 0), 0u) << st.error().What();
}

// Runs this same binary again inside the namespace, limited to the disabled test above, so the
// real system resolver is exercised with a hosts file the test controls. Without the needed
// privileges it fails rather than skips.
TEST(LoopbackRuleOffline, SystemResolverFailsAndFindsLoopbackWithoutAskingAnyServer) {
  auto offline = testing::OfflineResolver::Create({{"127.0.0.11", "db1"}});
  ASSERT_TRUE(offline) << "the offline resolver namespace (needs root, unshare and mount): "
                       << offline.error().What();
  // readlink does not terminate what it writes, so one byte is kept back for the terminator set
  // below.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink returns -1 on failure, which must not be used as an index.
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto r = (*offline)->Run(self, {"--gtest_also_run_disabled_tests",
                                  "--gtest_filter=LoopbackRuleOffline.DISABLED_SystemResolverInside"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The exit code alone is not enough, since a filter that matches nothing can also end with 0.
  // Renaming the disabled test without changing the filter would be caught here.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace rigkit::deploy::cmd
