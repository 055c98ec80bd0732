// start-node, stop-node and restart-node of the built dravin-admin over
// loopback SSH hosts running the dravinctl simulator.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "e2e/admin/admin_lab.h"
#include "support/pty.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Runs start-node, stop-node and restart-node and compares three things: what the operator is
// shown, which dravinctl calls reached which host and in what order, and the state of the nodes
// afterwards. Tests start from the standard cluster of six running nodes: master and aggregator on
// the first host, two leaves on the second and two on the third. One dravinctl call can cover all
// leaves of a host, so counts of calls and of nodes differ. Tests that reset the lab midway take
// the new IDs from the result of that reset, not from ids_.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

class NodeLifecycle : public AdminSuite {
 protected:
  // The IDs of the standard cluster: master, aggregator, then the leaves.
  const std::string& Master() const { return ids_[0]; }
  // Takes 0 to 3, skipping the master and the aggregator at the front of ids_. Leaf(0) and Leaf(1)
  // are on the second host, Leaf(2) and Leaf(3) on the third.
  const std::string& Leaf(size_t i) const { return ids_[2 + i]; }
};

TEST_F(NodeLifecycle, EntryHelpAndPositionalArguments) {
  auto r = Lab().Admin({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "dravin-admin helps you manage a Dravin cluster");
  r = Lab().Admin({"--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  // These are plain substring checks on the help text; the two after them make sure that "backup"
  // and the per-command flag --ctl-host are absent from it.
  for (const char* c : {"env", "version", "start-node", "stop-node", "restart-node"}) EXPECT_HAS(r.out, c);
  EXPECT_FALSE(Has(r.out, "backup")) << r.out;
  EXPECT_FALSE(Has(r.out, "--ctl-host"));

  r = Lab().Admin({"start-node", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The following argument was not expected: extra\n");
  EXPECT_EQ(r.out, "");
  // Covers the help runs as well as the refused argument: none of them asked a host anything.
  EXPECT_TRUE(Lab().Calls().empty());
}

TEST_F(NodeLifecycle, FlagRulesRefuseBeforeAnythingIsContacted) {
  // Errors are compared whole, so each case must print one message and nothing else. The
  // one-letter ID "A" meets the minimum of one character, which leaves the flag combination as the
  // reason for refusal, while a single space counts as empty. With --ctl-host alone, restart-node
  // asks for a target where start-node and stop-node name the flag that must go with it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"start-node", "--dravin-id", "A", "--all"}, "start-node: argument --dravin-id may not be used with argument --all"},
      {{"start-node", "--dravin-id", "A", "--role", "leaf"},
       "start-node: argument --dravin-id may not be used with argument --role"},
      {{"start-node", "-a", "-r", "Leaf"}, "start-node: argument --all may not be used with argument --role"},
      {{"start-node", "--ctl-host", "h", "--all"},
       "start-node: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"},
      {{"start-node", "--ctl-host", "h", "--role", "master"},
       "start-node: argument --ctl-host may not be used with argument --role (use --dravin-id instead)"},
      {{"start-node", "--ctl-host", "h"}, "start-node: argument --ctl-host must be used with argument --dravin-id"},
      {{"stop-node", "--dravin-id", "A", "--all"}, "stop-node: argument --dravin-id may not be used with argument --all"},
      {{"stop-node", "--dravin-id", "A", "-r", "leaf"},
       "stop-node: argument --dravin-id may not be used with argument --role"},
      {{"stop-node", "--all", "--role", "leaf"}, "stop-node: argument --all may not be used with argument --role"},
      {{"stop-node", "--ctl-host", "h", "--all"},
       "stop-node: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"},
      {{"stop-node", "--ctl-host", "h", "--role", "leaf"},
       "stop-node: argument --ctl-host may not be used with argument --role (use --dravin-id instead)"},
      {{"stop-node", "--ctl-host", "h"}, "stop-node: argument --ctl-host must be used with argument --dravin-id"},
      {{"restart-node", "--ctl-host", "h"}, "restart-node: one of --dravin-id or --all is required"},
      {{"restart-node", "--dravin-id", "A", "--all"},
       "restart-node: argument --dravin-id may not be used with argument --all"},
      {{"restart-node", "--ctl-host", "h", "--all"},
       "restart-node: argument --ctl-host may not be used with argument --all (use --dravin-id instead)"},
      {{"restart-node", "--dravin-id", " "},
       "invalid value \" \" for --dravin-id: dravin-id must be at least 1 characters"},
      {{"start-node", "--dravin-id="}, "invalid value \"\" for --dravin-id: dravin-id must be at least 1 characters"},
      {{"stop-node", "--role", "chief"},
       "invalid value \"chief\" for --role: chief must be a valid role: master, aggregator, leaf, unknown"},
  };
  std::vector<std::string> logs;
  // The logs are kept for comparison because they may already hold lines from before the cases
  // ran.
  for (size_t i = 0; i < 3; ++i) logs.push_back(Lab().Ssh(i).Log());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Lab().Admin(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Lab().Calls().empty());
  // No SSH session was opened either.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Lab().Ssh(i).Log(), logs[i]);
}

TEST_F(NodeLifecycle, StopAllThenNothingLeftToStop) {
  auto r = Lab().Admin({"stop-node", "--all", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The question is printed even with --yes; the line after it records that it was answered
  // automatically.
  EXPECT_HAS(r.out,
             "Rigkit is about to perform the following actions:\n  · Stop all nodes in the cluster\n\nWould you like to "
             "continue?");
  EXPECT_HAS(r.out, "Automatically selected yes, non-interactive mode enabled");
  for (size_t i = 0; i < 3; ++i) EXPECT_HAS(r.out, "✓ Successfully connected to host " + Lab().Hostname(i) + "\n");
  // Stopping goes master, aggregators, leaves. A text that is not found gives npos, the largest
  // value, so the chain of comparisons together with the check of the last position fails if any
  // of the three is missing.
  const auto master = r.out.find("✓ Stopped Master node\n"), aggs = r.out.find("✓ Stopped Aggregator node\n"),
             leaves = r.out.find("✓ Stopped Leaf nodes\n");
  EXPECT_TRUE(master < aggs && aggs < leaves && leaves != std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;
  EXPECT_EQ(CountState("Stopped"), 6u);
  // Every start and stop ran as dravinctl's user, here the login user.
  for (const auto& c : Lab().RawCalls()) EXPECT_EQ(c.uid, Lab().Users().login.uid) << c.subcommand;

  // With nothing running, the command says so and ends before the plan and the question.
  r = Lab().Admin({"stop-node", "--all", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "✓ All nodes are already stopped\n");
  EXPECT_FALSE(Has(r.out, "Would you like to continue?"));
}

TEST_F(NodeLifecycle, UnavailableHostsNeedForce) {
  // Starting needs stopped nodes, so the standard cluster is laid out with each node's state
  // changed. The IDs of these nodes are in `ids`.
  auto ids = Lab().Reset([] {
    auto c = StandardCluster();
    for (auto& n : c) n.processState = "Stopped";
    return c;
  }());
  ASSERT_TRUE(ids);
  ASSERT_TRUE(Lab().Ssh(2).Stop());
  auto r = Lab().Admin({"start-node", "--all", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Failed to start all nodes because the following hosts are unavailable:\n  · " + Lab().Hostname(2) +
                       "\nIf you would like to ignore unavailable hosts, re-run this command with the --force flag\n");
  // Two hosts ready and one not.
  EXPECT_HAS(r.out, "✓ Successfully connected to host " + Lab().Hostname(0));
  EXPECT_HAS(r.out, "✓ Successfully connected to host " + Lab().Hostname(1));
  EXPECT_HAS(r.out, "✘ Failed to connect to host " + Lab().Hostname(2));
  // The hosts that could be reached were left alone too: without --force one missing host holds
  // back the whole start.
  EXPECT_TRUE(CallsOf("start-node").empty());

  r = Lab().Admin({"start-node", "--all", "--yes", "--force"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Six nodes less the two leaves on the host that is down.
  EXPECT_EQ(CountState("Running"), 4u);
  auto starts = CallsOf("start-node");
  // Three calls for four nodes: one for both leaves of the second host, then one each for the
  // master and the aggregator. The size is asserted because the checks below index into the list.
  ASSERT_EQ(starts.size(), 3u);
  // Leaves first, then the aggregators; nothing on the host that is down.
  EXPECT_TRUE(starts[0].starts_with("host2: start-node")) << starts[0];
  EXPECT_TRUE(starts[1].starts_with("host1: start-node")) << starts[1];
  auto states = Lab().States();
  // The fifth and sixth nodes are the leaves on the third host.
  EXPECT_EQ(states[(*ids)[4]], "Stopped");
  EXPECT_EQ(states[(*ids)[5]], "Stopped");

  // In JSON the per-host lines are left out.
  ASSERT_TRUE(Lab().Reset(StandardCluster()));
  r = Lab().Admin({"start-node", "--all", "--yes", "--json"});
  // The third host is still down after the reset, so this run, again without --force, fails as the
  // first did, with an empty standard output.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(NodeLifecycle, ClusterViewCheckOfStop) {
  // A leaf the master counts as a member, on a host nobody registered.
  ASSERT_TRUE(Lab().World().AddHost("stray", {"127.0.0.250"}));
  ASSERT_TRUE(Lab().World().AddNode("stray", {.role = "Leaf", .availabilityGroup = 1, .memberHost = "127.0.0.250"}));
  // The master's view of the cluster has a leaf on an address that none of the registered hosts
  // accounts for. Stopping would miss it, so the command refuses before any node is stopped.
  auto r = Lab().Admin({"stop-node", "--all", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("\nIf you would like to ignore the error, re-run this command with the --force flag\n"))
      << r.err;
  EXPECT_HAS(r.err, "127.0.0.250");
  EXPECT_TRUE(CallsOf("stop-node").empty());
  // Both the host and its membership entry have to go. A member left behind would keep the
  // master's view wider than the registered hosts, and the count of six at the end assumes that
  // the stray leaf is gone.
  EXPECT_TRUE(Lab().World().Update([](testing::sim::World& w) -> Status {
    w.hosts.erase("stray");
    std::erase_if(w.cluster.members, [](const auto& m) { return m.simHost == "stray"; });
    return Ok();
  }));

  // A dravinctl too old for the check: said, and the stop goes on.
  ASSERT_TRUE(Lab().World().SetHostApiVersion(Lab().SimHost(2), 8));
  r = Lab().Admin({"stop-node", "--all", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out,
             "Failed to check that all nodes in the cluster are visible because the target version of dravinctl "
             "does not support this feature\n");
  EXPECT_EQ(CountState("Stopped"), 6u);
}

TEST_F(NodeLifecycle, RolesAndIdPrefixes) {
  auto r = Lab().Admin({"stop-node", "--role", "leaf", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "  · Stop all Leaf nodes in the cluster\n");
  EXPECT_EQ(CountState("Stopped"), 4u);
  // Role names are matched without regard to case, and the message uses the usual spelling.
  r = Lab().Admin({"stop-node", "--role", "LEAF", "--yes"});
  EXPECT_HAS(r.out, "✓ All Leaf nodes are already stopped\n");
  r = Lab().Admin({"start-node", "--role", "leaf", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "  · Start all Leaf nodes in the cluster\n");
  EXPECT_EQ(CountState("Running"), 6u);

  // One node by a prefix of its ID: shown and sent as typed.
  const std::string prefix = Leaf(0).substr(0, 12);
  r = Lab().Admin({"stop-node", "--dravin-id", prefix, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + Lab().Hostname(1) +
                        ":\n  · Run 'dravinctl stop-node --dravin-id " + prefix + "'\n");
  EXPECT_HAS(r.out, "✓ Stopped node on " + Lab().Hostname(1) + "\n");
  EXPECT_EQ(CallsOf("stop-node").back(), "host2: stop-node --dravin-id " + prefix);
  // A prefix never meets the short cut: the plan is shown again.
  r = Lab().Admin({"stop-node", "--dravin-id", prefix, "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Run 'dravinctl stop-node --dravin-id " + prefix + "'");
  // The full ID is what the check for an already stopped node recognises, so here the run ends
  // without a plan.
  r = Lab().Admin({"stop-node", "--dravin-id", Leaf(0), "--yes"});
  EXPECT_HAS(r.out, "✓ Node " + Leaf(0) + " is already stopped\n");

  // The extra flag must appear both in the plan and in the call, after the ID.
  r = Lab().Admin({"start-node", "--dravin-id", prefix, "--disable-auto-restart", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "  · Run 'dravinctl start-node --dravin-id " + prefix + " --disable-auto-restart'\n");
  EXPECT_EQ(CallsOf("start-node").back(), "host2: start-node --dravin-id " + prefix + " --disable-auto-restart");
  EXPECT_EQ(Lab().States()[Leaf(0)], "Running");

  // restart-node shows the prefix and sends the full ID.
  r = Lab().Admin({"restart-node", "--dravin-id", prefix, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "  · Run 'dravinctl stop-node --dravin-id " + prefix + "'\n  · Run 'dravinctl start-node --dravin-id " +
                        prefix + "'\n");
  // Unlike stop-node and start-node above, which passed the prefix on, both halves of the restart
  // use the ID it was resolved to.
  EXPECT_EQ(CallsOf("stop-node").back(), "host2: stop-node --dravin-id " + Leaf(0));
  EXPECT_EQ(CallsOf("start-node").back(), "host2: start-node --dravin-id " + Leaf(0));

  r = Lab().Admin({"stop-node", "--dravin-id", "FFFF", "--yes"});
  EXPECT_EQ(r.code, 1);
  // An ID that matches no node must fail before the operator is asked to confirm anything.
  EXPECT_EQ(r.out.find("Would you like"), std::string::npos);
}

TEST_F(NodeLifecycle, StartRoleWithoutNodesSucceeds) {
  // Only a master, so the role asked for has no nodes. The plan is still shown and the run
  // succeeds without a single start-node call.
  ASSERT_TRUE(Lab().Reset({{.host = 0, .role = "Master"}}));
  auto r = Lab().Admin({"start-node", "--role", "leaf", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "  · Start all Leaf nodes in the cluster\n");
  EXPECT_TRUE(r.out.ends_with("Operation completed successfully\n")) << r.out;
  EXPECT_TRUE(CallsOf("start-node").empty());
}

TEST_F(NodeLifecycle, RestartAllStopsThenStarts) {
  auto r = Lab().Admin({"restart-node", "--all", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "  · Restart all nodes in the cluster\n");
  // Role by role and host by host: master, aggregator, two hosts of leaves.
  EXPECT_EQ(CallsOf("stop-node").size(), 4u);
  // Six nodes take four calls in each direction, since the two leaves of a host share one.
  EXPECT_EQ(CallsOf("start-node").size(), 4u);
  EXPECT_EQ(CountState("Running"), 6u);
}

// Whether a leaf restart brings the warning depends on the dravinctl version of the master's host:
// 6.8.9 gives none, 7.0.0 and 8.5.12 do. The restart itself goes through in each case.
TEST_F(NodeLifecycle, LeafWarningFollowsTheMastersDravinctl) {
  const std::string warning =
      "You are about to restart a Leaf node when the Master Aggregator is not online.\nThis will cause the partitions "
      "on that leaf to be offline until the Master Aggregator is online\n\n";
  struct Case {
    const char* version;
    bool warns;
  } cases[] = {{"7.0.0", true}, {"8.5.12", true}, {"6.8.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The version is set on the first host, where the master is, while the restarted leaf is on
    // the second. A command that looked at the leaf's own host would get the same answer in each
    // round.
    ASSERT_TRUE(Lab().World().SetHostVersion(Lab().SimHost(0), c.version));
    auto r = Lab().Admin({"restart-node", "--dravin-id", Leaf(1), "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Has(r.out, warning), c.warns) << r.out;
    // The master's host was asked at level 0: as the login user, no sudo.
    for (const auto& call : Lab().RawCalls()) EXPECT_EQ(call.uid, Lab().Users().login.uid);
  }
  // Not a leaf: no warning whatever the version.
  ASSERT_TRUE(Lab().World().SetHostVersion(Lab().SimHost(0), "8.5.12"));
  auto r = Lab().Admin({"restart-node", "--dravin-id", ids_[1], "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "You are about to restart a Leaf"));

  // No master aggregator: refused before anything stops.
  auto ids = Lab().Reset({{.host = 1, .role = "Leaf", .group = 1}});
  ASSERT_TRUE(ids);
  r = Lab().Admin({"restart-node", "--dravin-id", (*ids)[0], "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(CallsOf("stop-node").empty());
  EXPECT_EQ(Lab().States()[(*ids)[0]], "Running");
}

// The cache file is written and closed before the command starts, because the temporary stream
// ends with its statement. It gives the first host for a leaf that is really on the third, so a
// run that followed the cache would send its calls to the wrong host.
TEST_F(NodeLifecycle, RestartOnCtlHostWhenTheCacheNamesAnotherHost) {
  // The cache says the leaf lives on host 1.
  std::ofstream(Lab().CacheFile()) << "version = 1\n\nmasterid = \"" << Master() << "\"\n\nnode {\n  dravinid = \""
                                   << Leaf(2) << "\"\n  hostname = \"" << Lab().Hostname(0) << "\"\n}\n";
  // --ctl-host has to win over the cache entry; the calls checked below must carry the name host3.
  auto r = Lab().Admin({"restart-node", "--dravin-id", Leaf(2), "--ctl-host", Lab().Hostname(2), "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(CallsOf("stop-node").back(), "host3: stop-node --dravin-id " + Leaf(2));
  EXPECT_EQ(CallsOf("start-node").back(), "host3: start-node --dravin-id " + Leaf(2));
}

TEST_F(NodeLifecycle, JsonPrintsOnlyTheRecord) {
  auto r = Lab().Admin({"stop-node", "--role", "leaf", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The record of a successful stop is an empty object; the plan and the progress lines are not
  // printed around it.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::object());
  EXPECT_EQ(r.err, "");

  ASSERT_TRUE(Lab().Reset(StandardCluster()));
  // No --yes here, and JSON mode cannot ask. The run ends with code 2 and a record that parses,
  // and nothing has been stopped. add-aggregator answers the same situation with code 1 and an
  // empty output.
  r = Lab().Admin({"restart-node", "--all", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
  EXPECT_TRUE(CallsOf("stop-node").empty());
  EXPECT_EQ(CountState("Running"), 6u);
}

TEST_F(NodeLifecycle, InteractiveChoiceOnTheTerminal) {
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  auto st = pty.Start(AdminPath(), {"restart-node"}, Lab().Env());
  ASSERT_TRUE(st) << st.error().What();
  // The all-nodes row comes last, so by the time it appears the rows of the single nodes have been
  // read.
  std::string shown = pty.ReadUntil("All nodes");
  for (const auto& id : ids_) EXPECT_HAS(shown, id.substr(0, 10));
  // The all-nodes row is the last one: seven rows for six nodes.
  pty.ReadUntil(": ");
  // Rows are counted from one: 1 to 6 are the nodes and 7 is the row for all of them.
  pty.Type("7\n");
  // Each answer is typed only after its question has been seen, which keeps the input in step with
  // the program.
  pty.ReadUntil("Would you like to continue?");
  EXPECT_HAS(pty.Seen(), "Restart all nodes in the cluster");
  pty.Type("y\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Seen();
  // The same four calls as restart-node --all: the choice in the menu leads to the same work.
  EXPECT_EQ(CallsOf("stop-node").size(), 4u);

  // One node: taken without a question.
  auto ids = Lab().Reset({{.host = 0, .role = "Master"}});
  ASSERT_TRUE(ids);
  // A second terminal, so that its text holds nothing from the first run. The confirmation must
  // come up without a choice being typed first.
  testing::Pty one;
  ASSERT_TRUE(one.Start(AdminPath(), {"restart-node"}, Lab().Env()));
  one.ReadUntil("Would you like to continue?");
  EXPECT_HAS(one.Seen(), "Run 'dravinctl stop-node --dravin-id " + (*ids)[0] + "'");
  one.Type("y\n");
  EXPECT_EQ(one.Wait(), 0) << one.Seen();
}

// --force passes over hosts that fail; a host cut short by the operator's
// interrupt is no such host. Whatever the step the interrupt comes in, the
// command ends as an interrupt: it neither reports the cluster stopped from
// the part it saw nor goes on to start or stop anything.
TEST_F(NodeLifecycle, AnInterruptIsNotAFailedHostThatForcePassesOver) {
  // `args` is the command, `faults` make the third host slow or failing at one step, and `held` is
  // the subcommand that has to be under way there when the signal is sent.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool othersStopped;  // host 3's nodes alone run
    std::vector<testing::SimFault> faults;
    std::string held;  // the call on host 3 the interrupt comes in
  };
  const std::string host3 = Lab().SimHost(2);
  // The delays of 20000 ms keep the third host busy for 20 seconds, so the interrupt arrives while
  // its call is still open. In the first case the env fault applies twice and is then used up,
  // which lets the run get as far as the listing.
  const std::vector<Case> cases{
      // Host 3 is left out as unavailable, so only the listing asks it: the
      // raise asks dravinctl's env twice (its session's answer, then once
      // more), the listing after it is answered.
      {"stop, listing the host --force left out",
       {"stop-node", "--all", "--force", "--yes"},
       true,
       {{.host = host3, .subcommand = "env", .times = 2, .stderrText = "no env", .exitCode = 1},
        {.host = host3, .subcommand = "list-nodes", .delayMs = 20000}},
       "list-nodes"},
      {"stop, connecting",
       {"stop-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "env", .delayMs = 20000}},
       "env"},
      {"start, connecting",
       {"start-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "env", .delayMs = 20000}},
       "env"},
      {"restart, connecting",
       {"restart-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "env", .delayMs = 20000}},
       "env"},
      // Every host connected: the interrupt comes while the nodes of the
      // hosts are first listed for their roles.
      {"stop, listing the roles",
       {"stop-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "list-nodes", .delayMs = 20000}},
       "list-nodes"},
      {"start, listing the roles",
       {"start-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "list-nodes", .delayMs = 20000}},
       "list-nodes"},
      {"restart, listing the roles",
       {"restart-node", "--all", "--force", "--yes"},
       false,
       {{.host = host3, .subcommand = "list-nodes", .delayMs = 20000}},
       "list-nodes"},
  };
  // Declared before the loop, so the faults are also removed when an ASSERT leaves the test early.
  FaultsClearedAtEnd clear{Lab()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = Lab().Reset([&] {
      auto nodes = StandardCluster();
      // With othersStopped the four nodes on the first two hosts are stopped and the two on the
      // third run. A command that took the interrupted host for a failed one would then see only
      // stopped nodes and report the cluster as already stopped.
      for (auto& n : nodes) n.processState = c.othersStopped && n.host != 2 ? "Stopped" : "Running";
      return nodes;
    }());
    ASSERT_TRUE(ids) << ids.error().What();
    // Taken after the reset and before the faults, as the state the cluster must still have at the
    // end.
    const auto states = Lab().States();
    for (const auto& f : c.faults) ASSERT_TRUE(Lab().World().AddFault(f));
    // The 2 is the index of the third host, the one with the faults.
    auto r = Lab().InterruptDuring(c.args, 2, c.held, SIGINT);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "aborting (context canceled)");
    // These two texts are what a run would print if it had drawn a conclusion from the hosts that
    // did answer.
    EXPECT_FALSE(Has(r.out, "already stopped")) << r.out;
    EXPECT_FALSE(Has(r.out, "Operation completed successfully")) << r.out;
    EXPECT_TRUE(CallsOf("stop-node").empty());
    EXPECT_TRUE(CallsOf("start-node").empty());
    // Complements the call counts: whatever was or was not recorded, each node must be in the
    // state it had before the command.
    EXPECT_EQ(Lab().States(), states);
  }
}

}  // namespace
}  // namespace rigkit::e2e::admin
