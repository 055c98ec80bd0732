// Planning of setup-cluster --cluster-file over small records: node actions,
// the host and installation half, and the plan as a whole with hosts that
// are never reached (connections and package queries are recorded stand-ins).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "deploy/cmd/action_plan.h"
#include "deploy/cmd/existing_cluster.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/cluster_access/local_cluster.h"
#include "rigkit/system/connection/connection.h"
#include "support/fake_commander.h"
#include "support/mem_state.h"
#include "world.h"
#include "util/mem_file_system.h"

namespace rigkit::deploy::cmd {
namespace {

using dravin::role::Role;
namespace dc = dravinctl::client;

// A parse failure is recorded but does not stop the test: the caller goes on with an empty config,
// so look for this failure first when later expectations fail as well.
ClusterConfig parse(const std::string& yaml) {
  auto c = UnmarshalClusterConfig(yaml);
  EXPECT_TRUE(c) << c.error().What();
  return c.value_or(ClusterConfig{});
}

// The name serves both as the hostname and as the address in the credentials. No SSH port is
// given, which is why such hosts appear under keys like "h1:0" in the package answers further
// down.
system::HostPtr remote(const std::string& name, const std::string& tarDir = "") {
  return system::NewRemoteHost(name, "", "", tarDir, "", system::Credentials{.Host = name});
}

// The hosts of both records, each once, as registered hosts.
HostnameMap hostsOf(const ClusterConfig& a, const ClusterConfig& b) {
  // try_emplace keeps the first entry, so a hostname found in both records gets a single host
  // object. Tests that compare host pointers depend on there being one object per name.
  HostnameMap out;
  for (const auto* c : {&a, &b}) {
    for (const auto& h : c->Hosts) out.try_emplace(h.Hostname, remote(h.Hostname));
  }
  return out;
}

// The node actions in one line each, for tables of expected plans.
std::vector<std::string> describe(const NodeActions& a) {
  // The lines follow a fixed order: the master's creation or bootstrap, other creations,
  // registrations, leaves, then aggregators. Within a group the order of the plan is kept, so a
  // table row checks ordering as well as content. Passwords and directories are left out and have
  // tests of their own.
  std::vector<std::string> out;
  // Creating and bootstrapping are printed independently. A plan that wrongly held both would
  // yield two lines and fail the comparison.
  if (a.Master) {
    if (a.Master->CreateNode) {
      out.push_back(fmt::format("create master {}:{}", a.Master->Host->Hostname(), a.Master->CreateNode->Port));
    }
    if (a.Master->BootstrapArgs) {
      out.push_back(fmt::format("bootstrap {} on {}", a.Master->BootstrapArgs->DravinID,
                                a.Master->BootstrapArgs->Host));
    }
  }
  for (const auto& e : a.NodesToCreate) {
    for (const auto& c : e.Args) out.push_back(fmt::format("create {}:{}", e.Host->Hostname(), c.Port));
  }
  for (const auto& e : a.NodesToRegister) {
    for (const auto& r : e.Args) {
      out.push_back(fmt::format("register {}:{} {}", e.Host->Hostname(), r.Port, r.ConfigPath));
    }
  }
  // Joining the cluster is listed apart from creation because a node may need only one of the two:
  // an Unknown node that is requested alone is created without joining, and an existing Unknown
  // node can join without being created.
  for (const auto& l : a.LeavesToAdd) out.push_back(fmt::format("add leaf {}:{}", l.Host, l.Port));
  for (const auto& g : a.AggregatorsToAdd) out.push_back(fmt::format("add aggregator {}:{}", g.Host, g.Port));
  return out;
}

// The running cluster of most cases: a master on h1:3306 and a leaf on
// h2:3306 with a data directory, and a node outside the cluster on h2:3307.
const char* kExisting = R"(hosts:
  - hostname: h1
    nodes:
      - role: Master
        config: {port: 3306, datadir: /m, configpath: /n/m.cnf}
  - hostname: h2
    nodes:
      - role: Leaf
        config: {port: 3306, datadir: /b, plancachedir: /pc, configpath: /n/l.cnf}
      - role: Unknown
        config: {port: 3307, configpath: /n/u.cnf}
)";

// Runs the duplicate check and the node planning over pairs of an existing and a requested record.
// A row with an error text expects exactly that refusal; any other row expects exactly the
// described plan, where an empty plan means that the request is already met.
TEST(NodeActions, PlansAndRefusals) {
  struct Case {
    const char* name;
    std::string existing;
    std::string requested;
    std::string error;               // empty: plans
    std::vector<std::string> plan;   // describe() of the plan
  };
  const std::string existing = kExisting;
  // A record with no master, so that requests for one can meet the three possible places: port
  // 3306 held by a Leaf (refused), port 3307 held by an Unknown node (bootstrapped in place) and a
  // free port such as 3308 (created).
  const std::string masterless = "hosts:\n  - hostname: h1\n    nodes:\n      - role: Leaf\n        config: {port: 3306}\n"
                                 "      - role: Unknown\n        config: {port: 3307}\n";
  // Builds a request from ready-indented node lists. h1 is listed even when its list is empty, so
  // a row that is only about h2 still names both hosts; h2 appears only when it has nodes.
  auto file = [](const std::string& nodesOfH1, const std::string& nodesOfH2 = "") {
    std::string s = "hosts:\n  - hostname: h1\n";
    if (!nodesOfH1.empty()) s += "    nodes:\n" + nodesOfH1;
    if (!nodesOfH2.empty()) s += "  - hostname: h2\n    nodes:\n" + nodesOfH2;
    return s;
  };
  // A node without a port counts as port 0, so two of them on one host collide as h1:0. Against a
  // node already in place, only fields that the request sets are compared: a leaf without datadir
  // matches one that has /b, while asking for /a is refused. A differing plancachedir alone is
  // accepted, but is listed once another field differs. Registrations with a port are matched by
  // place, those without by configpath, and a match on the same host is preferred to one on a host
  // listed earlier.
  const Case cases[] = {
      {"the existing cluster repeated", existing, existing, "", {}},
      {"two nodes without a port on one host", "",
       file("      - role: Master\n      - role: Leaf\n"),
       "duplicate node requests found on the same host and port (h1:0): make sure the ports for all nodes are "
       "unique on a host",
       {}},
      {"a node to register counts for the ports", "",
       file("      - role: Master\n        config: {port: 3306}\n"
            "      - register: true\n        config: {port: 3306, configpath: /c}\n"),
       "duplicate node requests found on the same host and port (h1:3306): make sure the ports for all nodes are "
       "unique on a host",
       {}},
      {"the same port on two hosts", "",
       file("      - role: Master\n        config: {port: 3306}\n", "      - role: Leaf\n        config: {port: 3306}\n"),
       "", {"create master h1:3306", "create h2:3306", "add leaf h2:3306"}},
      {"two masters", "",
       file("      - role: Master\n        config: {port: 3306}\n", "      - role: Master\n        config: {port: 3306}\n"),
       "request for multiple MA found, a cluster can contain only one MA", {}},
      {"the port of a second master is checked before its role", "",
       file("      - role: Master\n        config: {port: 3306}\n      - role: Master\n        config: {port: 3306}\n"),
       "duplicate node requests found on the same host and port (h1:3306): make sure the ports for all nodes are "
       "unique on a host",
       {}},
      {"leaves only", "", file("      - role: Leaf\n        config: {port: 3306}\n"),
       "MA does not exist in the cluster and is not requested; cannot add Leaves or Aggregators to the cluster", {}},
      {"aggregators only", "", file("      - role: Aggregator\n        config: {port: 3306}\n"),
       "MA does not exist in the cluster and is not requested; cannot add Leaves or Aggregators to the cluster", {}},
      {"leaves and a registration", "",
       file("      - role: Leaf\n        config: {port: 3306}\n      - register: true\n        config: {configpath: /c}\n"),
       "", {"create h1:3306", "register h1:0 /c", "add leaf h1:3306"}},
      {"an Unknown node alone is only created", "", file("      - role: Unknown\n        config: {port: 3310}\n"), "",
       {"create h1:3310"}},
      {"a master where a Leaf is", masterless, file("      - role: Master\n        config: {port: 3306}\n"),
       "there exists a node at h1:3306 with role Leaf: cannot assign it as MA", {}},
      {"a master where an Unknown node is", masterless, file("      - role: Master\n        config: {port: 3307}\n"),
       "", {"bootstrap id-h1-3307 on h1"}},
      {"a master where nothing is", masterless, file("      - role: Master\n        config: {port: 3308}\n"), "",
       {"create master h1:3308"}},
      {"a master at 3307 beside the one at 3306", existing, file("      - role: Master\n        config: {port: 3307}\n"),
       "there already exists an MA at h1:3306. Cannot have Multiple MA", {}},
      {"the master at its place with another data directory", existing,
       file("      - role: Master\n        config: {port: 3306, datadir: /other}\n"),
       "there already exists an MA at (h1:3306,h1:3306) the requested location but with different Config\n"
       "Data Dir: (Expected: /other, Current: /m)",
       {}},
      {"a leaf at a leaf's place with another datadir", existing,
       file("", "      - role: Leaf\n        config: {port: 3306, datadir: /a}\n"),
       "similar node found in cluster with different configurations\nData Dir: (Expected: /a, Current: /b)", {}},
      {"a leaf at a leaf's place without datadir", existing, file("", "      - role: Leaf\n        config: {port: 3306}\n"),
       "", {}},
      {"baseinstalldir is never reported by the running cluster", existing,
       file("", "      - role: Leaf\n        config: {port: 3306, baseinstalldir: /opt/d}\n"),
       "similar node found in cluster with different configurations\nBase Install Dir: (Expected: /opt/d, Current: )",
       {}},
      {"plancachedir alone is no difference", existing,
       file("", "      - role: Leaf\n        config: {port: 3306, plancachedir: /other}\n"), "", {}},
      {"plancachedir beside a differing datadir has its own line after it", existing,
       file("", "      - role: Leaf\n        config: {port: 3306, datadir: /a, plancachedir: /other, tracelogsdir: /t}\n"),
       "similar node found in cluster with different configurations\nData Dir: (Expected: /a, Current: /b)\n"
       "Plancache Dir: (Expected: /other, Current: /pc)\nTracelogs Dir: (Expected: /t, Current: )",
       {}},
      {"every label in its order", existing,
       file("", "      - role: Leaf\n        config: {port: 3306, configpath: /x, baseinstalldir: /bi, auditlogsdir: /al,"
                " bind_address: 1.2.3.4}\n"),
       "similar node found in cluster with different configurations\nConfig Path: (Expected: /x, Current: /n/l.cnf)\n"
       "Base Install Dir: (Expected: /bi, Current: )\nAutologs Dir: (Expected: /al, Current: )\n"
       "Bind Address: (Expected: 1.2.3.4, Current: )",
       {}},
      {"an aggregator where an Unknown node is", existing,
       file("", "      - role: Aggregator\n        config: {port: 3307}\n"), "", {"add aggregator h2:3307"}},
      {"a leaf where the leaf is, asked as an aggregator", existing,
       file("", "      - role: Aggregator\n        config: {port: 3306}\n"),
       "the node on h2:3306 already has a role Leaf: cannot assign role Aggregator", {}},
      {"a new leaf and aggregator in file order", existing,
       file("      - role: Aggregator\n        config: {port: 3310}\n      - role: Leaf\n        config: {port: 3311}\n",
            "      - role: Leaf\n        config: {port: 3312}\n"),
       "", {"create h1:3310", "create h1:3311", "create h2:3312", "add leaf h1:3311", "add leaf h2:3312",
            "add aggregator h1:3310"}},
      {"a registration already at its place", existing,
       file("", "      - register: true\n        config: {port: 3306, configpath: /n/l.cnf}\n"), "", {}},
      {"a registration at a place held with another config", existing,
       file("", "      - register: true\n        config: {port: 3306, configpath: /n/l.cnf, datadir: /z}\n"),
       "the requested node to register is already present at h2:3306 with a different config\n"
       "Data Dir: (Expected: /z, Current: /b)",
       {}},
      {"a registration matching by configpath on the same host", existing,
       file("", "      - register: true\n        config: {configpath: /n/l.cnf}\n"), "", {}},
      {"a registration matching by configpath on another host", existing,
       file("      - register: true\n        config: {configpath: /n/l.cnf}\n"), "", {"register h1:0 /n/l.cnf"}},
      {"a registration whose configpath is held with another config", existing,
       file("      - register: true\n        config: {configpath: /n/l.cnf, datadir: /z}\n"),
       "the requested node to register is already present at h2:3306 with a different config\n"
       "Data Dir: (Expected: /z, Current: /b)",
       {}},
      {"a registration whose file is on its own host and, sorted first, on another",
       "hosts:\n  - hostname: a\n    nodes:\n      - role: Master\n        config: {port: 3306, configpath: /c, datadir: /x}\n"
       "  - hostname: h1\n    nodes:\n      - role: Unknown\n        config: {port: 3307, configpath: /c}\n",
       file("      - register: true\n        config: {configpath: /c}\n"), "", {}},
      {"a registration matching nothing", existing,
       file("      - register: true\n        config: {configpath: /new.cnf}\n"), "", {"register h1:0 /new.cnf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterConfig existingCfg = parse(c.existing);
    // The records above carry no ids, so each existing node gets one made from its host and port.
    // This is how the bootstrap row can expect "id-h1-3307" and show that the id of the node in
    // place was used.
    for (auto& h : existingCfg.Hosts) {
      for (auto& n : h.Nodes) n.DravinID = fmt::format("id-{}-{}", h.Hostname, n.Config.Port);
    }
    ClusterConfig requested = parse(c.requested);
    requested.RootPassword = "root";
    // The duplicate check comes first and its error ends the case. That is why two masters on the
    // same host and port are reported as a port conflict, while two masters on different hosts
    // reach the planning and are refused for their role.
    Status st = checkForDuplicateNodeRequests(requested);
    Result<NodeActions> got = st ? GetNodeActions(hostsOf(existingCfg, requested), existingCfg, requested)
                                 : Result<NodeActions>(Fail(st.error()));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    // Compares the whole list, so an extra action fails the row just as a missing one does.
    EXPECT_EQ(describe(*got), c.plan);
  }
}

TEST(NodeActions, FirstOfSeveralExistingMastersInHostOrder) {
  // h2 comes first in the registry although h1 sorts first by name.
  ClusterConfig existing = parse(
      "hosts:\n  - hostname: h2\n    nodes:\n      - role: Master\n        config: {port: 3306}\n"
      "  - hostname: h1\n    nodes:\n      - role: Master\n        config: {port: 3306}\n");
  // h2 holds the first master in registry order, so asking for a master there is already satisfied
  // and nothing is planned for it.
  auto atH2 = parse("hosts:\n  - hostname: h2\n    nodes:\n      - role: Master\n        config: {port: 3306}\n");
  auto got = GetNodeActions(hostsOf(existing, atH2), existing, atH2);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(got->Master);

  auto atH1 = parse("hosts:\n  - hostname: h1\n    nodes:\n      - role: Master\n        config: {port: 3306}\n");
  got = GetNodeActions(hostsOf(existing, atH1), existing, atH1);
  // h1 has a master too, but the request is measured against the first one found, on h2. The
  // message naming h2:3306 shows that hosts were taken in registry order and not sorted by name.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "there already exists an MA at h2:3306. Cannot have Multiple MA");
}

// Follows single fields from the requested file into the create, register and add arguments, which
// the one-line descriptions above leave out. One leaf sets nearly every field, one aggregator has
// an empty password of its own, and one registration sets its paths and port.
TEST(NodeActions, ArgumentsFromTheNodeAndTheRootPassword) {
  ClusterConfig existing = parse(kExisting);
  ClusterConfig requested = parse(R"(hosts:
  - hostname: h3
    nodes:
      - role: Leaf
        no_start: true
        config: {port: 3306, auditlogsdir: /al, baseinstalldir: /bi, configpath: /c, datadir: /d,
                 disable_auto_restart: true, plancachedir: /p, tracelogsdir: /t, bind_address: 0.0.0.0}
      - role: Aggregator
        config: {port: 3307, password: ''}
      - register: true
        config: {configpath: /r.cnf, auditlogsdir: /ral, datadir: /rd, plancachedir: /rp, tracelogsdir: /rt,
                 port: 3309}
)");
  // Stands in for nodes that give no password; the leaf and the registration take it, the
  // aggregator does not.
  requested.RootPassword = "root";
  auto got = GetNodeActions(hostsOf(existing, requested), existing, requested);
  ASSERT_TRUE(got) << got.error().What();
  // Creations are grouped by hostname and keep file order within a host, so index 0 is the leaf
  // and index 1 the aggregator. The size is asserted before indexing.
  const auto* created = got->NodesToCreate.Find("h3");
  ASSERT_NE(created, nullptr);
  ASSERT_EQ(created->size(), 2U);
  const dc::CreateNodeArgs& leaf = (*created)[0];
  EXPECT_EQ(leaf.Port, 3306);
  EXPECT_EQ(leaf.AuditlogsDir, "/al");
  EXPECT_EQ(leaf.BaseInstallDir, "/bi");
  EXPECT_EQ(leaf.ConfigPath, "/c");
  EXPECT_EQ(leaf.DataDir, "/d");
  EXPECT_TRUE(leaf.DisableAutoRestart);
  EXPECT_EQ(leaf.PlancacheDir, "/p");
  EXPECT_EQ(leaf.TracelogsDir, "/t");
  EXPECT_EQ(leaf.BindAddress, "0.0.0.0");
  EXPECT_TRUE(leaf.NoStart);
  EXPECT_EQ(leaf.Password, std::optional<std::string>("root"));
  // The request gives no timeout, so 60 comes from the planning side.
  EXPECT_EQ(leaf.Timeout, 60);
  // The node's own password wins, even an empty one.
  EXPECT_EQ((*created)[1].Password, std::optional<std::string>(""));

  ASSERT_EQ(got->LeavesToAdd.size(), 1U);
  // The entry for joining repeats the host and password of the created node. User and availability
  // group, which the request does not set, stay empty and 0.
  EXPECT_EQ(got->LeavesToAdd[0].Host, "h3");
  EXPECT_EQ(got->LeavesToAdd[0].Password, "root");
  EXPECT_EQ(got->LeavesToAdd[0].User, "");
  EXPECT_EQ(got->LeavesToAdd[0].AvailabilityGroup, 0);
  ASSERT_EQ(got->AggregatorsToAdd.size(), 1U);
  // The empty password must reach the join step as well. Falling back to "root" here would have
  // the node created with one password and contacted with another.
  EXPECT_EQ(got->AggregatorsToAdd[0].Password, "");

  const auto* reg = got->NodesToRegister.Find("h3");
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg->size(), 1U);
  // Registration takes its paths from the node's config just as creation does, but its password is
  // a plain string instead of an optional, so "no password" reads as empty.
  const dc::RegisterNodeArgs& r = (*reg)[0];
  EXPECT_EQ(r.ConfigPath, "/r.cnf");
  EXPECT_EQ(r.AuditlogsDir, "/ral");
  EXPECT_EQ(r.DataDir, "/rd");
  EXPECT_EQ(r.PlancacheDir, "/rp");
  EXPECT_EQ(r.TracelogsDir, "/rt");
  EXPECT_EQ(r.Port, 3309);
  EXPECT_EQ(r.Password, "root");
  EXPECT_EQ(r.PidFile, "");
  EXPECT_FALSE(r.Force);

  // Without any password the create record has none and the others are empty.
  requested.RootPassword.reset();
  // The aggregator's explicit empty password has to go as well, so that no password is left
  // anywhere in the request.
  requested.Hosts[0].Nodes[1].Config.Password.reset();
  got = GetNodeActions(hostsOf(existing, requested), existing, requested);
  ASSERT_TRUE(got) << got.error().What();
  // The two kinds differ in how they express absence: the create arguments hold no value, the
  // register arguments hold an empty string. For a creation, "not given" and "given as empty" thus
  // remain distinct.
  EXPECT_FALSE(got->NodesToCreate.Find("h3")->at(0).Password);
  EXPECT_EQ(got->NodesToRegister.Find("h3")->at(0).Password, "");
}

TEST(NodeActions, MasterCreatedOnItsHostWithItsArguments) {
  ClusterConfig requested = parse(
      "hosts:\n  - hostname: h1\n    nodes:\n      - role: Master\n        config: {port: 3306, datadir: /d}\n");
  requested.RootPassword = "pw";
  auto hosts = hostsOf(ClusterConfig{}, requested);
  auto got = GetNodeActions(hosts, ClusterConfig{}, requested);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_TRUE(got->Master);
  // Compares pointers: the plan must hold the very object from the host map, not a second one with
  // the same name.
  EXPECT_EQ(got->Master->Host, hosts.at("h1"));
  ASSERT_TRUE(got->Master->CreateNode);
  EXPECT_EQ(got->Master->CreateNode->DataDir, "/d");
  EXPECT_EQ(got->Master->CreateNode->Password, std::optional<std::string>("pw"));
  EXPECT_FALSE(got->Master->BootstrapArgs);
  // The master's creation is held in Master alone. If it were listed here too, the node would be
  // planned twice.
  EXPECT_TRUE(got->NodesToCreate.empty());
}

// ---- Hosts, installation and restart ----

TEST(HostsToRegister, ChecksInTheirOrder) {
  // h1 has two of the comparable paths set and h2 has none, so a conflict can be shown both
  // against another value and against an empty one.
  const std::string registered =
      "hosts:\n  - hostname: h1\n    tar_install_dir: /old\n    dravinctl_path: /bin/d\n  - hostname: h2\n";
  struct Case {
    const char* name;
    std::string requested;
    std::string error;               // empty: passes
    std::vector<std::string> fresh;  // hostnames to register
    std::string loopback = "";       // resolves to 127.0.1.1
  };
  // A path is compared only when the request sets it; several differences are listed in a fixed
  // order, whatever their order in the file. The SSH port 4294967318 equals 2^32 + 22, so cutting
  // it to 32 bits would leave the valid port 22; it must be refused before any such narrowing.
  // Names that start with a dash or contain quotes, backslashes or white space are refused by text
  // alone. The loopback check covers registered hosts as well: h1 is refused although only h3 is
  // new.
  const Case cases[] = {
      {"a path the registered host does not have",
       "hosts:\n  - hostname: h3\n  - hostname: h1\n    tar_install_dir: /old\n  - hostname: h2\n"
       "    tar_install_dir: /any\n  - hostname: h0\n",
       "The host with hostname h2 already exists with a different config\n Tar Install Dir: (Expected: /any, Current: )",
       {}},
      {"paths left empty never conflict", "hosts:\n  - hostname: h3\n  - hostname: h1\n  - hostname: h0\n", "",
       {"h3", "h0"}},
      {"another tar_install_dir", "hosts:\n  - hostname: h1\n    tar_install_dir: /new\n",
       "The host with hostname h1 already exists with a different config\n Tar Install Dir: (Expected: /new, Current: "
       "/old)",
       {}},
      {"two paths differ, in their order",
       "hosts:\n  - hostname: h1\n    tar_install_state: /s\n    dravinctl_path: /usr/d\n"
       "    dravinctl_config_path: /c\n",
       "The host with hostname h1 already exists with a different config\n Dravinctl Path: (Expected: /usr/d, Current: "
       "/bin/d)\nDravinctl Config Path: (Expected: /c, Current: )\nTar Install State: (Expected: /s, Current: )",
       {}},
      {"a hostname twice", "hosts:\n  - hostname: h3\n  - hostname: h3\n",
       "Duplicate host h3 detected. Only unique hosts are allowed", {}},
      {"a hostname that reads as an option", "hosts:\n  - hostname: -oProxyCommand=x\n",
       "hostname \"-oProxyCommand=x\" must not begin with \"-\"", {}},
      {"a hostname with a quote", "hosts:\n  - hostname: h3\n  - hostname: \"h'4\"\n",
       "hostname \"h'4\" must not contain quotes or backslashes", {}},
      {"an SSH address with white space", "hosts:\n  - hostname: h3\n    ssh: {host: 'a b'}\n",
       "SSH host \"a b\" must not contain white space", {}},
      {"an SSH port beyond the port range", "hosts:\n  - hostname: h3\n    ssh: {port: 4294967318}\n",
       "invalid ssh address: ssh port invalid", {}},
      {"an SSH user with a backslash", "hosts:\n  - hostname: h3\n    ssh: {user: 'a\\b'}\n",
       "SSH user name \"a\\b\" must not contain quotes or backslashes", {}},
      {"a loopback name, registered or not", "hosts:\n  - hostname: h3\n  - hostname: h1\n",
       "h1 is a loopback address to the local host. Host names must be addressable from other hosts", {}, "h1"},
      {"one local host alone is not resolved", "hosts:\n  - hostname: h3\n    localhost: true\n", "", {"h3"}, "h3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> resolved;
    // Answers with a loopback address for the name the case picks and an ordinary one for others,
    // and notes what was asked, so the test needs no real name service.
    Resolver resolve = [&](const std::string& name) -> Result<std::vector<std::string>> {
      resolved.push_back(name);
      if (name == c.loopback) {
        return std::vector<std::string>{"127.0.1.1"};
      }
      return std::vector<std::string>{"10.0.0.1"};
    };
    auto got = getHostsToRegister(parse(registered).Hosts, parse(c.requested).Hosts, resolve);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    std::vector<std::string> names;
    for (const auto& h : *got) names.push_back(h.Hostname);
    EXPECT_EQ(names, c.fresh);
    // Matters for the last row: h3 would resolve to loopback, so passing is not enough. The lookup
    // must not have happened at all for a single host marked as local.
    for (const auto& name : resolved) EXPECT_NE(name, c.loopback);
  }
}

TEST(NeedsRestart, OnlyWhenAHostWithNodesReceivesThePackage) {
  ClusterConfig existing =
      parse("hosts:\n  - hostname: h1\n    nodes:\n      - role: Master\n  - hostname: h2\n");
  // h1 runs a node, so one such host in the list is enough, even when it comes after the empty h2.
  EXPECT_TRUE(needsRestart({remote("h2"), remote("h1")}, existing));
  // h2 is known but runs no node, and h3 is not in the record at all. Neither has anything to
  // restart.
  EXPECT_FALSE(needsRestart({remote("h2"), remote("h3")}, existing));
  EXPECT_FALSE(needsRestart({}, existing));
}

// The package operations, answered from fields and recorded.
class FakePackages final : public InstallCommands {
 public:
  // Keyed by host and SSH port, such as "h1:0". A host left out of the map looks like one whose
  // listing failed.
  upgrade_steps::InstalledPackagesMap installed;
  // When set, the matching operation fails with this error after it has been recorded. Tests set
  // one at a time to see where planning stops.
  std::optional<Error> detectError, listError, inspectError;
  system::pkg::Metadata meta{"dravin-server", "8.5.12", system::pkg::Dpkg()};
  // Mutable because the interface's methods are const. The log holds the order of the operations
  // and lets tests assert that none took place.
  mutable std::vector<std::string> calls;

  Result<system::pkg::TypePtr> DetectPackageManager(const Context&, config::Env&,
                                                    const system::HostList&) const override {
    calls.push_back("detect");
    if (detectError) return Fail(*detectError);
    return system::pkg::Dpkg();
  }
  Result<upgrade_steps::InstalledPackagesMap> GetInstalledPackages(const Context&, config::Env&,
                                                                   const system::HostList& hosts,
                                                                   const system::pkg::TypePtr&) const override {
    // Logs only the number of hosts, which is enough to tell whether new hosts were queried
    // together with the registered ones.
    calls.push_back(fmt::format("list {}", hosts.size()));
    if (listError) return Fail(*listError);
    return installed;
  }
  Result<system::pkg::Metadata> InspectPackageFile(config::Env&, const std::string& path) const override {
    calls.push_back("inspect " + path);
    if (inspectError) return Fail(*inspectError);
    return meta;
  }
  Status Install(const Context&, config::Env&, const system::HostPtr&, const system::pkg::TypePtr&,
                 const std::string&) const override {
    // Planning must only describe the installation. Failing here turns an install attempted during
    // planning into a visible error.
    return Fail(Error("planning installs nothing"));
  }
};

// Connections that are recorded and never made; each answers `printenv
// HOME` with /home/<hostname>.
class RecordedConnections final : public config::connection_manager::ConnectionManager {
 public:
  // Holds one entry per Connect call, including failed and repeated ones, in call order.
  std::vector<std::string> connected;
  std::string failOn;  // Connect fails for this hostname
  // Only printenv succeeds, and it reports /home/u for whichever host is asked, with the newline a
  // real command would print. Other programs exit with 1, so an unexpected remote command does not
  // pass for a success.
  testing::FakeCommander exec{[](const testing::FakeCall& c) {
    if (c.program == "printenv") return testing::FakeReply{.out = "/home/u\n"};
    return testing::FakeReply{.code = 1};
  }};

  Status Close(const Context&) override { return Ok(); }
  Status Connect(const Context&, const system::HostPtr& host) override {
    // Recorded before the failure check, so a test can see that an unreachable host was tried and
    // that later ones were not.
    connected.push_back(host->Hostname());
    if (host->Hostname() == failOn) return Fail(Errorf("cannot reach {}", host->Hostname()));
    return Ok();
  }
  Result<std::shared_ptr<system::connection::Connection>> Connection(const system::HostPtr&) override {
    // Builds a new, empty in-memory file system on each call; nothing written through one
    // connection is visible through the next.
    return system::connection::Local(exec.Runner(), std::make_shared<util::MemFileSystem>());
  }
  Result<std::string> ControlPath(const system::HostPtr&) override { return Fail(Error("no control path")); }
  Result<util::commander::Commander> HostRunner(const system::HostPtr&) override { return exec.Runner(); }
  Status SetPrivilege(const Context&, const system::HostPtr&, config::connection_manager::Privilege,
                      const config::connection_manager::PromptFunc&) override {
    return Ok();
  }
};

// Gives whole-plan tests an environment without network or disk: buffered output, an in-memory
// file system, recorded connections and scripted package answers. A test adjusts these members and
// then calls Plan, which works on them directly. They persist between Plan calls within one test,
// so a second call sees what the first left behind.
class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Io = io::NewManager(std::make_shared<io::StringReader>(""), out_, std::make_shared<io::BufferWriter>());
    env_.Fs = std::make_shared<util::MemFileSystem>();
    env_.ConnectionManager = conns_;
    // Registered: h1 with a master, h2 empty.
    registered_ = {remote("h1", "/t1"), remote("h2", "/t2")};
    env_.State = std::make_shared<testing::MemState>(registered_);
    existing_ = parse(
        "hosts:\n  - hostname: h1\n    tar_install_dir: /t1\n    nodes:\n      - role: Master\n"
        "        config: {port: 3306}\n  - hostname: h2\n    tar_install_dir: /t2\n");
  }
  Result<ActionPlan> Plan(const std::string& yaml) {
    ClusterConfig requested = parse(yaml);
    // Cleared so that a cleanup left by an earlier call in the same test cannot be mistaken for
    // one set by this plan.
    cleanup_ = nullptr;
    // The resolver gives a non-loopback address for any name, so the loopback check does not get
    // in the way and no real lookup is made.
    return CreateActionPlan(env_, pkgs_, requested, existing_, cleanup_,
                            [](const std::string&) -> Result<std::vector<std::string>> {
                              return std::vector<std::string>{"10.0.0.1"};
                            });
  }
  static std::vector<std::string> names(const system::HostList& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h->Hostname());
    return out;
  }

  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  // Shared with env_, so what planning does through the environment shows up here for the test to
  // read.
  std::shared_ptr<RecordedConnections> conns_ = std::make_shared<RecordedConnections>();
  config::Env env_;
  system::HostList registered_;
  ClusterConfig existing_;
  FakePackages pkgs_;
  std::function<void()> cleanup_;
};

// With skip_install the package half of the plan must stay empty and untouched: no detection,
// inspection or listing. h2 is already registered, so it needs no connection either, and only the
// node work and the cluster-wide steps remain.
TEST_F(Planning, SkipInstallPlansNodeWorkHighAvailabilityAndOptimisationOnly) {
  auto plan = Plan(
      "high_availability: true\noptimize_config: {no_numa: true}\nskip_install: true\nroot_password: pw\n"
      "hosts:\n  - hostname: h2\n    nodes:\n      - role: Leaf\n        config: {port: 3306}\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_TRUE(plan->HostsToRegister.empty());
  EXPECT_TRUE(plan->Install.ServerHosts.empty());
  EXPECT_FALSE(plan->Install.PkgMeta);
  EXPECT_EQ(plan->Install.PkgPath, "");
  EXPECT_FALSE(plan->RestartCluster);
  EXPECT_TRUE(pkgs_.calls.empty());
  EXPECT_TRUE(conns_->connected.empty());
  EXPECT_EQ(describe(plan->Nodes), (std::vector<std::string>{"create h2:3306", "add leaf h2:3306"}));
  ASSERT_TRUE(plan->EnableHA);
  // The root password of the file is passed on to the step that enables high availability; the
  // user stays empty.
  EXPECT_EQ(plan->EnableHA->Password, "pw");
  EXPECT_EQ(plan->EnableHA->User, "");
  EXPECT_FALSE(plan->EnableHA->SkipDiskCheck);
  EXPECT_FALSE(plan->EnableHA->SkipColocateCheck);
  // optimize_config alone turns optimisation on.
  ASSERT_TRUE(plan->OptimizationArgs);
  EXPECT_TRUE(plan->OptimizationArgs->NoNuma);
  EXPECT_FALSE(plan->OptimizationArgs->MemoryPercentage);
  // Progress text belongs to connecting and package checks. Neither happens here, so nothing may
  // be printed.
  EXPECT_EQ(out_->Contents(), "");
}

TEST_F(Planning, HighAvailabilityAndOptimisationAsAsked) {
  // The cluster already has high availability, so the same request must not plan to enable it
  // again.
  existing_.HighAvailability = true;
  auto plan = Plan("high_availability: true\noptimize: true\nskip_install: true\nhosts: []\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_FALSE(plan->EnableHA);
  ASSERT_TRUE(plan->OptimizationArgs);
  EXPECT_FALSE(plan->OptimizationArgs->NoNuma);

  existing_.HighAvailability = false;
  // A memory limit alone is enough to plan optimisation, without "optimize: true". High
  // availability is not requested this time, so its absence from the plan does not depend on the
  // cluster's state.
  plan = Plan("optimize_config: {memory_percentage: 70}\nskip_install: true\nhosts: []\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_FALSE(plan->EnableHA);
  ASSERT_TRUE(plan->OptimizationArgs);
  EXPECT_EQ(plan->OptimizationArgs->MemoryPercentage, std::optional<std::int64_t>(70));

  plan = Plan("high_availability: true\nskip_install: true\nhosts: []\n");
  ASSERT_TRUE(plan) << plan.error().What();
  ASSERT_TRUE(plan->EnableHA);
  // Without a root password the step is still planned, with an empty one.
  EXPECT_EQ(plan->EnableHA->Password, "");
  EXPECT_FALSE(plan->OptimizationArgs);
}

TEST_F(Planning, NewHostsAreConnectedInFileOrderAndReported) {
  // Three new hosts cover the ways to reach one: h4 with its own SSH settings and tar directory,
  // h3 with neither, and a local host.
  auto plan = Plan(
      "skip_install: true\npackage_type: tar\nhosts:\n  - hostname: h4\n    tar_install_dir: /mine\n"
      "    ssh: {user: admin, host: 10.9.9.9, port: 2222, private_key: /k}\n  - hostname: h3\n"
      "  - hostname: me\n    localhost: true\n    tar_install_dir: /l\n");
  ASSERT_TRUE(plan) << plan.error().What();
  // All three are registered, yet the local one is missing from the connections below: it is
  // reached without SSH.
  EXPECT_EQ(names(plan->HostsToRegister), (std::vector<std::string>{"h4", "h3", "me"}));
  // h3 has no tar directory: it is reached once for its home, then again.
  EXPECT_EQ(conns_->connected, (std::vector<std::string>{"h4", "h3", "h3"}));
  const auto& h4 = *plan->HostsToRegister[0];
  EXPECT_FALSE(h4.IsLocal());
  EXPECT_EQ(h4.TarInstallDir(), "/mine");
  EXPECT_EQ(*h4.GetCredentials(),
            (system::Credentials{.Port = 2222, .Username = "admin", .Host = "10.9.9.9", .IdentityFile = "/k"}));
  // The default is the reported home directory, without its trailing newline, plus "dravin". This
  // lookup is the reason for the extra connection to h3.
  EXPECT_EQ(plan->HostsToRegister[1]->TarInstallDir(), "/home/u/dravin");
  EXPECT_EQ(plan->HostsToRegister[1]->GetCredentials()->Host, "h3");
  EXPECT_TRUE(plan->HostsToRegister[2]->IsLocal());
  // h3 was connected to twice but is announced once: the connection made to find the home
  // directory prints nothing.
  EXPECT_EQ(out_->Contents(),
            "Opening an SSH connection to h4\n✓ Connection successful to h4\nOpening an SSH connection to h3\n"
            "✓ Connection successful to h3\n");

  // Without the tar format the directory is left to the host.
  conns_->connected.clear();
  plan = Plan("skip_install: true\nhosts:\n  - hostname: h3\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_EQ(plan->HostsToRegister[0]->TarInstallDir(), "");
  EXPECT_EQ(conns_->connected, (std::vector<std::string>{"h3"}));
}

// The rows separate two kinds of failure. Bad text and duplicates are found over the whole host
// list first, so not even the valid h3 ahead of them is contacted. A failed connection stops at
// that host, so h4 is not tried after h3. For a tar host the same failure comes up earlier, during
// the search for a default directory, and carries that wording in front.
TEST_F(Planning, HostFailuresEndPlanningBeforeLaterHosts) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string failOn;
    std::string error;
    std::vector<std::string> connected;
  };
  const Case cases[] = {
      {"a host text refused before any connection", "skip_install: true\nhosts:\n  - hostname: h3\n  - hostname: '-x'\n",
       "", "unable to register hosts: hostname \"-x\" must not begin with \"-\"", {}},
      {"a quote in a hostname", "skip_install: true\nhosts:\n  - hostname: 'h\"3'\n", "",
       "unable to register hosts: hostname \"h\"3\" must not contain quotes or backslashes", {}},
      {"a duplicate before any connection", "skip_install: true\nhosts:\n  - hostname: h3\n  - hostname: h3\n", "",
       "unable to register hosts: Duplicate host h3 detected. Only unique hosts are allowed", {}},
      {"an unreachable host", "skip_install: true\nhosts:\n  - hostname: h3\n  - hostname: h4\n", "h3",
       "cannot reach h3", {"h3"}},
      {"no home for the tar directory", "skip_install: true\npackage_type: tar\nhosts:\n  - hostname: h3\n", "h3",
       "no tar install dir specified for a tar host: cannot set default dir: cannot reach h3", {"h3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the cases, so its log and its failing host are set anew for each.
    conns_->connected.clear();
    conns_->failOn = c.failOn;
    auto plan = Plan(c.yaml);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().What(), c.error);
    EXPECT_EQ(conns_->connected, c.connected);
  }
}

TEST_F(Planning, InstallationGoesWhereNoActivePackageIs) {
  // With the tar format a package is listed under its install path, "/t1/dravin-server-8.5.12",
  // while the inspected file calls itself "dravin-server-8.5.12". Matching has to bridge that
  // difference, or h1 would count as lacking the package.
  pkgs_.meta = {"dravin-server-8.5.12", "8.5.12", system::pkg::Tar()};
  // h1 has it active (listed by its tar path), h2 inactive; the new host h3
  // is missing from the answer, as a host whose listing failed is.
  pkgs_.installed = {{"h1:0", {{"/t1/dravin-server-8.5.12", "8.5.12", true}}},
                     {"h2:0", {{"/t2/dravin-server-8.5.12", "8.5.12", false}}}};
  auto plan = Plan(
      "dravin_server_file_path: /pkg.tar.gz\nhosts:\n  - hostname: h3\n    tar_install_dir: /t3\n"
      "    nodes:\n      - role: Leaf\n        config: {port: 3306}\n");
  ASSERT_TRUE(plan) << plan.error().What();
  // No "detect" entry: the file itself tells its format. The count of 3 is h3 together with the
  // two registered hosts.
  EXPECT_EQ(pkgs_.calls, (std::vector<std::string>{"inspect /pkg.tar.gz", "list 3"}));
  // New hosts come before registered ones. h1 is left out because its package is active; h2 has
  // the package but inactive, and h3 gave no answer, so both receive it.
  EXPECT_EQ(names(plan->Install.ServerHosts), (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(plan->Install.PkgPath, "/pkg.tar.gz");
  ASSERT_TRUE(plan->Install.PkgMeta);
  EXPECT_EQ(plan->Install.PkgMeta->Version, "8.5.12");
  // h2 runs no node, so nothing restarts.
  EXPECT_FALSE(plan->RestartCluster);
  // The package file was named by the user, so there is no cleanup to hand back.
  EXPECT_FALSE(cleanup_);

  // Another version, active, satisfies the host; h1 runs the master and
  // lacking the package it makes the cluster restart.
  pkgs_.meta = {"dravin-server", "8.5.12", system::pkg::Dpkg()};
  // h1 has 8.1.0 inactive and h2 has 8.1.0 active, while the file is 8.5.12. Only h1 is chosen,
  // which shows that being active decides and the version does not.
  pkgs_.installed = {{"h1:0", {{"dravin-server", "8.1.0", false}}}, {"h2:0", {{"dravin-server", "8.1.0", true}}}};
  plan = Plan("dravin_server_file_path: /pkg.tar.gz\nhosts: []\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_EQ(names(plan->Install.ServerHosts), (std::vector<std::string>{"h1"}));
  EXPECT_TRUE(plan->RestartCluster);

  // Both hosts now have an active package, so nothing is installed, and with no host receiving a
  // package the master on h1 is no reason to restart.
  pkgs_.installed = {{"h1:0", {{"dravin-server", "8.5.12", true}}}, {"h2:0", {{"dravin-server", "8.5.12", true}}}};
  plan = Plan("dravin_server_file_path: /pkg.deb\nhosts: []\n");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_TRUE(plan->Install.ServerHosts.empty());
  EXPECT_FALSE(plan->RestartCluster);
}

TEST_F(Planning, PackageFailures) {
  struct Case {
    const char* name;
    std::string yaml;
    // Applied to a fresh fake, so a row states just the one error it injects.
    std::function<void(FakePackages&)> set;
    std::string error;
    std::string out;
  };
  // The listing failure is passed on unchanged and is the only one that prints a failure line. The
  // others get a prefix that names the server file. For two package managers on a host, the
  // recognised error is replaced by advice to set package_type, so the wrapping text "host h2"
  // does not appear in the result.
  const Case cases[] = {
      {"inspection", "dravin_server_file_path: /pkg.deb\nhosts: []\n",
       [](auto& p) { p.inspectError = Error("not a package"); }, "unable to get dravin server file: not a package",
       ""},
      {"listing", "dravin_server_file_path: /pkg.deb\nhosts: []\n",
       [](auto& p) { p.listError = Error("no dpkg"); }, "no dpkg", "✘ Failed to check hosts for existing Dravin packages\n"},
      {"both package managers on a host", "hosts: []\n",
       [](auto& p) { p.detectError = Wrap(system::pkg::ErrMultiplePackageManagers, "host h2"); },
       "unable to get dravin server file: multiple package managers found on the system. Please re-run the command "
       "with the package_type field specifying which package format to use",
       ""},
      {"another detection failure", "hosts: []\n", [](auto& p) { p.detectError = Error("no package manager"); },
       "unable to get dravin server file: no package manager", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole fake, which drops both the error and the call log of the previous row.
    pkgs_ = FakePackages{};
    c.set(pkgs_);
    out_->Clear();
    auto plan = Plan(c.yaml);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().What(), c.error);
    EXPECT_EQ(out_->Contents(), c.out);
  }
}

TEST_F(Planning, TheReleaseOfTheFileIsResolvedWithTheForcedFormat) {
  std::vector<std::string> urls;
  // Records the address and then fails, so the test sees what would be fetched without any network
  // access. Planning has to end at this first request.
  env_.Downloader = [&urls](const Context&, const std::string& url) -> Result<std::unique_ptr<util::ReadCloser>> {
    urls.push_back(url);
    return Fail(Error("no release service here"));
  };
  auto plan = Plan("dravin_server_version: 'dev:8.5'\npackage_type: rpm\nhosts: []\n");
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().What().starts_with(
      "unable to get dravin server file: error resolving the server version: ensure you specified correct server "
      "version in cluster file: "))
      << plan.error().What();
  EXPECT_TRUE(pkgs_.calls.empty());  // forced: nothing detected
  ASSERT_EQ(urls.size(), 1U);
  // The exact address is left open; it must only contain both halves of "dev:8.5", the part before
  // the colon and the version after it.
  EXPECT_NE(urls[0].find("dev"), std::string::npos) << urls[0];
  EXPECT_NE(urls[0].find("8.5"), std::string::npos) << urls[0];
  // Nothing was downloaded, so a failed resolution must not leave a cleanup behind.
  EXPECT_FALSE(cleanup_);
}

TEST_F(Planning, NodeFailuresComeAfterTheHostsAndThePackage) {
  // The two leaves have no port and so collide at h3:0. This could be seen from the file alone,
  // yet the connection recorded below shows that hosts are dealt with first.
  auto plan = Plan(
      "skip_install: true\nhosts:\n  - hostname: h3\n    nodes:\n      - role: Leaf\n      - role: Leaf\n");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().What(),
            "duplicate node requests found on the same host and port (h3:0): make sure the ports for all nodes are "
            "unique on a host");
  EXPECT_EQ(conns_->connected, (std::vector<std::string>{"h3"}));

  // A node goes to the registered host of its hostname, a new host's to the
  // new record.
  plan = Plan(
      "skip_install: true\nhosts:\n  - hostname: h3\n    nodes:\n      - role: Leaf\n        config: {port: 3306}\n"
      "  - hostname: h2\n    nodes:\n      - role: Aggregator\n        config: {port: 3306}\n");
  ASSERT_TRUE(plan) << plan.error().What();
  // Pointer comparisons: the new h3 must use the host object that the plan is going to register,
  // and h2 the one already in the state. Entries follow file order, so h3 comes first.
  EXPECT_EQ(plan->Nodes.NodesToCreate.begin()->Host, plan->HostsToRegister[0]);
  EXPECT_EQ(std::next(plan->Nodes.NodesToCreate.begin())->Host, registered_[1]);
}

// ---- Against the simulated cluster, through the real existing-cluster read ----

class PlanOverWorld : public ::testing::Test {
 protected:
  // h1: master and leaf; h2: child aggregator and leaf; h3: a node outside
  // the cluster; redundancy 2.
  void SetUp() override {
    // Builds the simulated machines and the environment that reads from them. Unlike the fixture
    // above, the existing record is not written by hand but read back through GetClusterConfig.
    auto c = cluster_access_test::LocalCluster::Create({"h1", "h2", "h3"});
    ASSERT_TRUE(c) << c.error().What();
    c_ = std::move(*c);
    auto& w = c_->World();
    ASSERT_TRUE(w.AddNode("h1", {.role = "Master", .port = 3306}));
    ASSERT_TRUE(w.AddNode("h1", {.role = "Leaf", .port = 3307}));
    ASSERT_TRUE(w.AddNode("h2", {.role = "Aggregator", .port = 3306, .autoRestart = false}));
    ASSERT_TRUE(w.AddNode("h2", {.role = "Leaf", .port = 3307}));
    // The node's id is kept because it is assigned here and a later test expects it in the
    // bootstrap arguments.
    outside_ = *w.AddNode("h3", {.role = "Unknown", .port = 3310});
    // A redundancy of 2 is what the read reports as high availability, which the tests below rely
    // on when they expect no step to enable it.
    ASSERT_TRUE(w.Update([](testing::sim::World& sw) {
      sw.cluster.redundancy = 2;
      return Ok();
    }));
  }
  Result<ClusterConfig> Existing() {
    // Done before each read, because a test may have changed the simulated world after the
    // environment last looked at it.
    c_->ResetSnapshot();
    return GetClusterConfig(Context::Background(), c_->Env(), /*quiet=*/true);
  }
  // The request is taken by value so that PreCheckCluster works on a copy and the caller's record
  // stays as parsed. The callback answers the password question with "pw", which then turns up in
  // the planned node arguments. A refusal there ends the call before any planning.
  Result<ActionPlan> Plan(ClusterConfig requested, const ClusterConfig& existing) {
    if (auto st = PreCheckCluster(requested, existing, [](const std::string&) { return std::string("pw"); }); !st) {
      return Fail(st.error());
    }
    std::function<void()> cleanup;
    // The hosts' names stay on this machine: they resolve to a test subnet.
    return CreateActionPlan(c_->Env(), pkgs_, requested, existing, cleanup,
                            [](const std::string&) -> Result<std::vector<std::string>> {
                              return std::vector<std::string>{"10.0.0.1"};
                            });
  }
  std::string ConfigOf(const ClusterConfig& c, const std::string& host, std::int64_t port) {
    // Finds the config file path that the simulation gave to a node, since tests cannot know it
    // beforehand. An empty result means that no such node exists, which callers need to check.
    for (const auto& h : c.Hosts) {
      for (const auto& n : h.Nodes) {
        if (h.Hostname == host && n.Config.Port == port) return n.Config.ConfigPath;
      }
    }
    return "";
  }

  std::unique_ptr<cluster_access_test::LocalCluster> c_;
  std::string outside_;
  FakePackages pkgs_;
};

// Writes the running cluster out as a cluster file, reads it back and plans from it. Anything lost
// or altered on the way, such as a path, a port or the mode, would show as a refusal or as an
// action in the plan.
TEST_F(PlanOverWorld, TheGeneratedFileAppliedAgainPlansNothing) {
  auto existing = Existing();
  ASSERT_TRUE(existing) << existing.error().What();
  ASSERT_TRUE(existing->HighAvailability);
  auto text = MarshalClusterConfig(*existing);
  ASSERT_TRUE(text) << text.error().What();
  auto requested = UnmarshalClusterConfig(*text);
  ASSERT_TRUE(requested) << requested.error().What();
  // Set by hand so that the check is about hosts and nodes; otherwise planning would go on to look
  // for a server package.
  requested->SkipInstall = true;

  auto plan = Plan(*requested, *existing);
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_TRUE(plan->HostsToRegister.empty());
  EXPECT_TRUE(plan->Install.ServerHosts.empty());
  EXPECT_FALSE(plan->RestartCluster);
  EXPECT_EQ(describe(plan->Nodes), std::vector<std::string>{});
  EXPECT_FALSE(plan->EnableHA);
  EXPECT_FALSE(plan->OptimizationArgs);
  // The fake would have answered a package query without complaint, so its log is checked to show
  // that none was made.
  EXPECT_TRUE(pkgs_.calls.empty());
}

TEST_F(PlanOverWorld, AdditionsBesideTheRunningNodes) {
  auto existing = Existing();
  ASSERT_TRUE(existing) << existing.error().What();
  const std::string leafConfig = ConfigOf(*existing, "h1", 3307);
  // An empty path would turn both registrations into requests without a file and defeat the
  // comparison, so the test stops here.
  ASSERT_FALSE(leafConfig.empty());
  // The placeholder {0} is filled in twice with the same path, once under h1 where that leaf lives
  // and once under h3 where it does not. Doubled braces are literal ones for the YAML.
  auto requested = UnmarshalClusterConfig(fmt::format(R"(skip_install: true
high_availability: true
hosts:
  - hostname: h1
    nodes:
      - register: true
        config: {{configpath: {0}}}
      - role: Leaf
        config: {{port: 3308}}
  - hostname: h3
    nodes:
      - role: Aggregator
        config: {{port: 3310}}
      - register: true
        config: {{configpath: {0}}}
)",
                                                      leafConfig));
  ASSERT_TRUE(requested) << requested.error().What();
  auto plan = Plan(*requested, *existing);
  ASSERT_TRUE(plan) << plan.error().What();
  // The leaf's own file on h1 is that leaf; on h3 it is planned. The node
  // outside the cluster becomes an aggregator without being created.
  EXPECT_EQ(describe(plan->Nodes), (std::vector<std::string>{"create h1:3308", "register h3:0 " + leafConfig,
                                                             "add leaf h1:3308", "add aggregator h3:3310"}));
  // The new leaf on h1 must be created through the host object already registered in the
  // environment.
  EXPECT_EQ(plan->Nodes.NodesToCreate.begin()->Host, c_->Host("h1"));
  EXPECT_EQ(plan->Nodes.LeavesToAdd[0].Password, "pw");
  EXPECT_FALSE(plan->EnableHA);  // already in that mode
}

TEST_F(PlanOverWorld, AMasterFromTheNodeOutsideTheCluster) {
  // Empties the cluster's membership but leaves the nodes themselves running. No master exists any
  // more, so asking for one on h3 is allowed.
  ASSERT_TRUE(c_->World().Update([](testing::sim::World& sw) {
    sw.cluster.members.clear();
    return Ok();
  }));
  auto existing = Existing();
  ASSERT_TRUE(existing) << existing.error().What();
  auto requested = UnmarshalClusterConfig(
      "skip_install: true\nhosts:\n  - hostname: h3\n    nodes:\n      - role: Master\n        config: {port: 3310}\n");
  ASSERT_TRUE(requested) << requested.error().What();
  auto plan = Plan(*requested, *existing);
  ASSERT_TRUE(plan) << plan.error().What();
  ASSERT_TRUE(plan->Nodes.Master);
  ASSERT_TRUE(plan->Nodes.Master->BootstrapArgs);
  // The node at h3:3310 already exists, so it is made master where it is: the plan names it by its
  // own id and host and, as checked below, creates nothing.
  EXPECT_EQ(plan->Nodes.Master->BootstrapArgs->DravinID, outside_);
  EXPECT_EQ(plan->Nodes.Master->BootstrapArgs->Host, "h3");
  EXPECT_EQ(plan->Nodes.Master->Host, c_->Host("h3"));
  EXPECT_FALSE(plan->Nodes.Master->CreateNode);
}

}  // namespace
}  // namespace rigkit::deploy::cmd
