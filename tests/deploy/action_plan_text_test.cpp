// The text of an action plan and of the cluster it leaves, over small
// plan records: nothing here contacts a host.
#include <gtest/gtest.h>

#include "deploy/cmd/action_plan_text.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/dryrun/dryrun.h"
#include "support/text_match.h"

namespace rigkit::deploy::cmd {
namespace {

namespace client = dravinctl::client;
using dravin::role::Role;

// `cred` is taken by value, so writing Host changes only this copy, and a test names the host once
// for both the host and its credentials. Fields left out of the braces matter later: host-b is
// given no Port, and its entry in the expected text has no Port line.
system::HostPtr Remote(const std::string& name, system::Credentials cred, const std::string& tarDir = "") {
  cred.Host = name;
  return system::NewRemoteHost(name, "", "", tarDir, "", cred);
}

// Status and text are kept together because a refused plan is seen in `status`, while the wording
// is checked through `out`.
struct Shown {
  Status status;
  std::string out;
};

// CommitActionPlan at a terminal that answers `answer`, in `format`.
Shown Commit(const ActionPlan& plan, const ClusterConfig& existing, const std::string& answer = "y\n",
             io::output::Format format = io::output::Format::Human) {
  // The manager shares `out`, so the buffer can still be read once the commit has returned. The
  // other BufferWriter is a separate stream that is not kept, so text sent there does not reach
  // `Shown::out`.
  auto out = std::make_shared<io::BufferWriter>();
  auto io = io::NewManager(std::make_shared<io::StringReader>(answer), out, std::make_shared<io::BufferWriter>());
  // This has to come before the commit, because the JSON case of an empty plan expects the format
  // to silence the notice.
  io->SetFormat(format);
  Status st = CommitActionPlan(*io, plan, existing);
  return {st, out->Contents()};
}

Host ExistingHost(const std::string& name, const std::vector<Role::Value>& roles) {
  Host h{.Hostname = name};
  // Ports count up in the order of `roles`, so {Master, Leaf} gives 3306 and 3307 and nodes on one
  // host never share a port. The count restarts for each host.
  int64_t port = 3306;
  for (auto r : roles) h.Nodes.push_back(Node{.Role = r, .Config = {.Port = port++}});
  return h;
}

// Compares the plan text character for character, so a change of indent, bullet, flag order or
// section order fails here.
TEST(ActionPlanText, NewHostsInstallAMasterAndTwoLeaves) {
  auto a = Remote("host-a", {.Port = 22});
  auto b = Remote("host-b", {.Username = "admin", .IdentityFile = "/keys/id"}, "/home/admin/dravin");
  ActionPlan plan;
  plan.HostsToRegister = {a, b};
  plan.Install.ServerHosts = {a, b};
  plan.Install.PkgMeta = system::pkg::Metadata{.Name = "dravin-server", .Version = "7.0.15"};
  // The Timeout of 60 has no flag in the expected command, while the two-letter password is shown
  // as six bullets, a mask that does not give away its length.
  plan.Nodes.Master = MasterNode{.CreateNode = client::CreateNodeArgs{.Password = "pw", .Port = 3306, .Timeout = 60},
                                 .Host = a};
  plan.Nodes.NodesToCreate.Add(b, {.Password = "pw", .Port = 3306, .Timeout = 60});
  // A second node for the same host joins the first under a single "On Host: host-b" heading, in
  // the order added.
  plan.Nodes.NodesToCreate.Add(b, {.DataDir = "/data/3307", .Password = "pw", .Port = 3307, .Timeout = 60});
  // The "2 Leaves" of the final state come from this list, not from the two nodes created above;
  // creating a node does not by itself give it a role.
  plan.Nodes.LeavesToAdd = {{.Host = "host-b", .Port = 3306, .Password = "pw"},
                            {.Host = "host-b", .Port = 3307, .Password = "pw"}};

  auto shown = Commit(plan, {});
  ASSERT_TRUE(shown.status) << shown.status.error().What();
  // The text is cut where the question starts, so the prompt's own wording is not part of the
  // comparison.
  EXPECT_EQ(shown.out.substr(0, shown.out.find("Would you like to continue?")),
            "dravin-deploy will perform the following actions:\n"
            "  · Register Hosts\n"
            "    - Host: host-a\n"
            "      + Localhost: false\n"
            "      + Port: 22\n"
            "    - Host: host-b\n"
            "      + Localhost: false\n"
            "      + Username: admin\n"
            "      + Identity File: /keys/id\n"
            "      + Tar Install Dir: /home/admin/dravin\n"
            "  · Install Dravin Server\n"
            "    - Install dravin-server 7.0.15 on host-a\n"
            "    - Install dravin-server 7.0.15 on host-b\n"
            "  · Create Master Node\n"
            "    - Run 'dravinctl create-node --port 3306 --password ●●●●●●'\n"
            "  · Create Node\n"
            "    - On Host: host-b\n"
            "      + Run 'dravinctl create-node --port 3306 --password ●●●●●●'\n"
            "      + Run 'dravinctl create-node --port 3307 --datadir /data/3307 --password ●●●●●●'\n"
            "  · Add Leaves\n"
            "    - Run 'dravinctl add-leaf --host host-b --port 3306 --password ●●●●●●'\n"
            "    - Run 'dravinctl add-leaf --host host-b --port 3307 --password ●●●●●●'\n"
            "  · After executing the above actions the cluster is going to be in the following state:\n"
            "    - 1 Master Aggregator\n"
            "    - 2 Leaves\n"
            "\n");
  // The password is the last flag in these commands, so an unmasked one would stand right before
  // the closing quote, as in "--password pw'". This searches the whole output, including what
  // follows the question.
  EXPECT_FALSE(testing::Has(shown.out, "pw'")) << shown.out;

  // The same plan with a refusal must come back as a failed status, so a caller can tell it from a
  // plan that was accepted.
  auto declined = Commit(plan, {}, "n\n");
  ASSERT_FALSE(declined.status);
}

// Fills in all the sections at once to pin their order. The fields are not set in printing order:
// high availability must appear after the bootstrap step and before node creation.
TEST(ActionPlanText, EverySectionInItsPlace) {
  auto h = Remote("h1", {});
  ActionPlan plan;
  plan.HostsToRegister = {h};
  plan.Install.ServerHosts = {h};
  plan.Install.PkgMeta = system::pkg::Metadata{.Name = "dravin-server", .Version = "8.1.0"};
  plan.RestartCluster = true;
  plan.Nodes.Master = MasterNode{.CreateNode = client::CreateNodeArgs{.Port = 3306},
                                 .Host = h,
                                 .BootstrapArgs = client::BootstrapAggregatorArgs{.Host = "h1", .DravinID = "ABC"}};
  plan.EnableHA = client::EnableHighAvailabilityArgs{.Password = "pw"};
  plan.Nodes.NodesToCreate.Add(h, {.Port = 3307});
  plan.Nodes.NodesToRegister.Add(h, {.ConfigPath = "/etc/dravin/n.cnf", .Password = "pw"});
  // With an empty existing cluster, the closing counts come from the plan alone: one leaf here,
  // one child aggregator below, and the registered node on a line of its own, as it has no role
  // yet.
  plan.Nodes.LeavesToAdd = {{.Host = "h1", .Port = 3307}};
  plan.Nodes.AggregatorsToAdd = {{.Host = "h1", .Port = 3308}};
  // Default arguments are enough to bring up the Optimize section: NUMA optimization is on unless
  // NoNuma is set, and no memory line is printed without a percentage.
  plan.OptimizationArgs = client::OptimizeArgs{};
  std::string text = Commit(plan, {}).out;
  EXPECT_EQ(testing::MissingInOrder(
                text, {"  · Register Hosts\n", "  · Install Dravin Server\n    - Install dravin-server 8.1.0 on h1\n",
                       "  · Restart the Cluster (to ensure nodes run with the latest dravin)\n",
                       "  · Create Master Node\n    - Run 'dravinctl create-node --port 3306'\n",
                       "  · Bootstrap MA\n    - Run 'dravinctl bootstrap-aggregator --host h1 --dravin-id ABC'\n",
                       "  · Run 'dravinctl enable-high-availability'\n    - Use \"\" user with password",
                       "  · Create Node\n    - On Host: h1\n      + Run 'dravinctl create-node --port 3307'\n",
                       "  · Register Node\n    - On Host: h1\n      + Run 'dravinctl register-node --dravin-config "
                       "/etc/dravin/n.cnf --password ●●●●●●'\n",
                       "  · Add Leaves\n    - Run 'dravinctl add-leaf --host h1 --port 3307'\n",
                       "  · Add Aggregators\n    - Run 'dravinctl add-aggregator --host h1 --port 3308'\n",
                       "  · Optimize\n    - Perform Numa optimization\n",
                       "    - 1 Master Aggregator\n    - 1 Child Aggregator\n    - 1 Leaf\n    - 1 Registered node\n"}),
            "")
      << text;
}

TEST(ActionPlanText, AnEmptyPlanAsksNothing) {
  ClusterConfig existing{.Hosts = {ExistingHost("h1", {Role::Master, Role::Leaf})}};
  // A question would read the refusal.
  auto human = Commit({}, existing, "n\n");
  ASSERT_TRUE(human.status) << human.status.error().What();
  EXPECT_EQ(human.out, "✓ The existing cluster matches the requested cluster definition.\n");
  // The notice is for human readers, so JSON output stays empty while the status still reports
  // success.
  auto json = Commit({}, existing, "n\n", io::output::Format::JSON);
  ASSERT_TRUE(json.status) << json.status.error().What();
  EXPECT_EQ(json.out, "");
}

TEST(ActionPlanText, FinalClusterState) {
  auto h = Remote("h9", {});
  ActionPlan oneLeaf;
  oneLeaf.Nodes.LeavesToAdd = {{.Host = "h9", .Port = 3306}};
  ActionPlan twoRegistered;
  twoRegistered.Nodes.NodesToRegister.Add(h, {.ConfigPath = "/a"});
  twoRegistered.Nodes.NodesToRegister.Add(h, {.ConfigPath = "/b"});
  ActionPlan oneRegistered;
  oneRegistered.Nodes.NodesToRegister.Add(h, {.ConfigPath = "/a"});
  ActionPlan hostsOnly;
  hostsOnly.HostsToRegister = {h};
  hostsOnly.Nodes.NodesToCreate.Add(h, {.Port = 3306});  // created, not added: counted nowhere
  // Gives one master, one aggregator, three leaves and one node of unknown role. Adding the leaf
  // of `oneLeaf` makes 3 + 1 = 4 leaves, and the unknown node appears in no count.
  const ClusterConfig big{.Hosts = {ExistingHost("m", {Role::Master, Role::Aggregator}),
                                    ExistingHost("l", {Role::Leaf, Role::Leaf, Role::Leaf, Role::Unknown})}};
  struct Case {
    std::string name;
    // A reference, so the plans must be declared before the table and outlive it.
    const ActionPlan& plan;
    ClusterConfig existing;
    std::string want;  // empty: no final state
  } cases[] = {
      {"a leaf added to a master, an aggregator and three leaves", oneLeaf, big,
       "1 Master Aggregator\n1 Child Aggregator\n4 Leaves"},
      {"two registered", twoRegistered, {}, "2 Registered nodes"},
      {"one registered", oneRegistered, {}, "1 Registered node"},
      {"hosts and unassigned nodes only", hostsOnly, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = getFinalClusterState(c.plan, c.existing);
    if (c.want.empty()) {
      EXPECT_FALSE(state) << state->Render();
      continue;
    }
    // Stops the whole test when the state is missing, since the lines below dereference it.
    ASSERT_TRUE(state);
    std::string want = "After executing the above actions the cluster is going to be in the following state:";
    // Turns each line of `want` into a bullet. For the first case the newline is at 19, so "1
    // Master Aggregator" is added and `at` moves to 20; the last line has no newline, and `at`
    // jumps to the end to finish the loop.
    for (size_t at = 0; at < c.want.size();) {
      size_t nl = c.want.find('\n', at);
      want += "\n  · " + c.want.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? c.want.size() : nl + 1;
    }
    // Rendered alone, the state has its heading at the margin and counts under "  · "; inside a
    // full plan the same tree sits one level deeper, with "    - ".
    EXPECT_EQ(state->Render(), want);
  }
}

TEST(ActionPlanText, EntryLines) {
  // Each row renders one entry by itself. An empty password differs from an absent one: the first
  // still prints the masked flag, the second prints no flag. A tree may also have several top
  // lines, as the memory and NUMA lines do, and these carry no bullet.
  struct Case {
    std::string name;
    util::outline::Tree tree;
    std::string want;
  } cases[] = {
      {"high availability without a password", GetEnableHighAvailabilityCommitMessage({}),
       "Run 'dravinctl enable-high-availability'"},
      {"high availability with a password",
       GetEnableHighAvailabilityCommitMessage({.Password = "secret", .SkipDiskCheck = true, .SkipColocateCheck = true}),
       "Run 'dravinctl enable-high-availability --skip-disk-check'\n"
       "  · Use \"\" user with password \"●●●●●●\" to re-add the leaves to the new availability group"},
      {"optimise without a memory percentage", getOptimizeCommitMessage({.NoNuma = true}),
       "Not perform numa optimization"},
      {"optimise with one", getOptimizeCommitMessage({.MemoryPercentage = 80}),
       "Set memory used on leaf hosts to 80%\nPerform Numa optimization"},
      {"create-node with an empty password", dryrun::CreateNodeMessage({.Password = ""}),
       "Run 'dravinctl create-node --password ●●●●●●'"},
      {"create-node with every flag",
       dryrun::CreateNodeMessage({.AuditlogsDir = "/au", .BaseInstallDir = "/base", .ConfigPath = "/c.cnf",
                                  .DataDir = "/d", .NoStart = true, .DisableAutoRestart = true, .PlancacheDir = "/p",
                                  .Port = 3307, .TracelogsDir = "/t", .BindAddress = "10.0.0.1", .Timeout = 60}),
       "Run 'dravinctl create-node --port 3307 --bind-address 10.0.0.1 --auditlogsdir /au --base-install-dir /base "
       "--dravin-config /c.cnf --datadir /d --plancachedir /p --tracelogsdir /t --no-start --disable-auto-restart'"},
      {"a local host", HostInfoTree(*system::NewLocalHost("127.0.0.1", "/bin/ctl", "/etc/ctl.hcl", "/t", "/t/s.hcl")),
       "Localhost: true\nDravinctl Path: /bin/ctl\nDravinctl Config Path: /etc/ctl.hcl\nTar Install Dir: /t\n"
       "Tar Install State: /t/s.hcl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.Render(), c.want);
  }
}

}  // namespace
}  // namespace rigkit::deploy::cmd
