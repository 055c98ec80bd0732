// create-node, register-node, delete-node and describe-node of the built
// dravin-admin over loopback SSH hosts running the dravinctl simulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "e2e/admin/admin_lab.h"
#include "e2e/admin/lab_suite.h"
#include "support/pty.h"
#include "support/subprocess.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Has;

// The check is non-fatal, so a test goes on after a miss. Both arguments are expanded a second
// time in the failure message, so pass expressions that can be evaluated twice without side
// effects.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// The plan shows these six bullets whatever the password's length: the tests expect them both for
// a 19-character password and for an empty one, so the output does not tell the length.
constexpr const char* kMask = "●●●●●●";

// The nodes of a simulated host by ID.
std::map<std::string, testing::sim::Node> NodesOf(AdminLab& lab, size_t host) {
  // The map is built anew on each call and returned by value, so a result kept in a variable stays
  // as a snapshot while later commands change the world. A world that cannot be read gives an
  // empty map, and a following at(id) then throws.
  std::map<std::string, testing::sim::Node> out;
  auto w = lab.World().Read();
  if (!w) return out;
  // The at() throws for a host name the world does not know. Nodes are keyed by ID, so if two on
  // one host had the same ID, the later one would replace the earlier.
  for (const auto& n : w->hosts.at(lab.SimHost(host)).nodes) out[n.dravinId] = n;
  return out;
}

// dravin-admin with DRAVIN_PASSWORD exported and empty (the lab's own
// environment leaves it out).
testing::ProcessResult AdminWithEmptyPassword(AdminLab& lab, const std::vector<std::string>& args) {
  // env takes leading NAME=VALUE arguments as assignments and the first other argument as the
  // program to run. The assignment therefore has to stand before the path of dravin-admin, and the
  // variable is added on top of the lab's environment.
  std::vector<std::string> argv{"DRAVIN_PASSWORD=", AdminPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProcess("/usr/bin/env", argv, {.env = lab.Env()});
}

// Fixture for the tests on three hosts. They rely on the order of ids_: the master first, another
// aggregator at index 1, leaves from index 2. Tests that call Reset with a changed cluster work
// with the IDs they set or that Reset returns.
class NodeSetup : public AdminSuite {
 protected:
  const std::string& Master() const { return ids_[0]; }
  // Leaves are counted from zero after the two aggregators, so Leaf(0) is ids_[2] and Leaf(2) is
  // ids_[4]. There is no bounds check.
  const std::string& Leaf(size_t i) const { return ids_[2 + i]; }

  // The one node of `host` that the standard cluster did not have.
  std::string NewNodeOn(size_t host) {
    // A node is new when its ID is not in ids_. The map is sorted by ID, so with two new nodes on
    // the host this would return the lower ID, not the latest; tests that add a second node to a
    // host search for it themselves.
    for (const auto& [id, n] : NodesOf(Lab(), host)) {
      if (std::ranges::find(ids_, id) == ids_.end()) return id;
    }
    // The empty string means no new node was found, so callers check for it before they use the
    // ID.
    return "";
  }
  // A server configuration file written as an operator's own node would
  // have it, its pid file naming this test's process when `running`.
  std::string WriteCnf(size_t host, const std::string& name, int64_t port, bool running) {
    // The directory lies in the simulated host's install directory, in a subdirectory called
    // `name`; different names keep several configurations on one host apart.
    const std::string dir = Lab().World().InstallDir(Lab().SimHost(host)) + "/" + name;
    fs::create_directories(dir);
    const std::string pidFile = dir + "/dravind.pid";
    // This process lives for as long as the test runs, so its pid names a live process throughout.
    // Without `running` no pid file is written, although the configuration still names its path;
    // registering such a node needs --force and lists it as Stopped.
    if (running) std::ofstream(pidFile) << ::getpid() << "\n";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is returned to the caller.
    std::ofstream(dir + "/dravin.cnf") << "[server]\nport = " << port << "\ndatadir = " << dir
                                       << "/data\npid_file = " << pidFile << "\n";
    return dir + "/dravin.cnf";
  }
};

TEST_F(NodeSetup, FlagRulesRefuseBeforeAnythingIsContacted) {
  // Each case is a command line and its whole error message. The cases include both sides of the
  // port range (0 and 70000), a nine-character ID one short of delete-node's minimum, and an
  // exported but empty password, which counts as a password and so conflicts with --no-start.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool emptyPassword = false;  // DRAVIN_PASSWORD exported empty
  } cases[] = {
      {{"create-node", "--no-start", "-p", "x"},
       "create-node: setting a Dravin root password may not be used with --no-start"},
      {{"create-node", "--no-start"}, "create-node: setting a Dravin root password may not be used with --no-start",
       true},
      {{"create-node", "--host", "h"},
       "a Dravin root password must be specified. See dravin-admin create-node --help for details"},
      {{"create-node", "--no-start", "--disable-auto-restart"},
       "create-node: --disable-auto-restart may not be used with --no-start"},
      {{"create-node", "-p", "x", "--port", "70000"}, "invalid value \"70000\" for --port: invalid port: 70000"},
      {{"create-node", "-p", "x", "-P", "0"}, "invalid value \"0\" for --port: invalid port: 0"},
      {{"register-node", "--dravin-config", "/c"}, "the --host argument is required"},
      {{"register-node", "--host", "h"}, "the --dravin-config argument is required"},
      {{"delete-node", "--dravin-id", "0123456789", "--all"},
       "delete-node: argument --dravin-id may not be used with argument --all"},
      {{"delete-node"}, "delete-node: one of --dravin-id or --all is required"},
      {{"delete-node", "--stop"}, "delete-node: one of --dravin-id or --all is required"},
      {{"delete-node", "--ctl-host", "h", "-a"}, "delete-node: argument --ctl-host may not be used with argument --all"},
      {{"delete-node", "--dravin-id", "012345678"},
       "invalid value \"012345678\" for --dravin-id: dravin-id must be at least 10 characters"},
      {{"describe-node"}, "describe-node: the --dravin-id argument is required"},
      {{"describe-node", "--property", "port"}, "describe-node: the --dravin-id argument is required"},
  };
  // The SSH logs are copied before the first command and compared after the last one. Equal logs
  // show that none of the refused commands opened a connection, which an empty dravinctl call list
  // alone would not prove.
  std::vector<std::string> logs;
  for (size_t i = 0; i < 3; ++i) logs.push_back(Lab().Ssh(i).Log());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = c.emptyPassword ? AdminWithEmptyPassword(Lab(), c.args) : Lab().Admin(c.args);
    EXPECT_EQ(r.code, 1);
    // The comparison is exact: the message and one newline on stderr and nothing on stdout, so a
    // usage text or a second error would fail the case.
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A one-character prefix is a valid describe-node ID; a property must be one.
  auto r = Lab().Admin({"describe-node", "--dravin-id", "x", "--property", "colour"});
  EXPECT_EQ(r.code, 1);
  // The ID \"x\" draws no complaint here, unlike in delete-node, where fewer than ten characters
  // are refused. The message is matched in part, up to the colon.
  EXPECT_HAS(r.err, "invalid value \"colour\" for --property: colour must be a valid node property: ");
  EXPECT_TRUE(Lab().Calls().empty());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Lab().Ssh(i).Log(), logs[i]);
}

TEST_F(NodeSetup, CreateNodeShowsThePlanLaysOutTheNodeAndNeverShowsThePassword) {
  // A distinctive string, so that a search for it in output and arguments cannot hit by chance.
  const std::string pw = "Zq7-never-shown-Xk2";
  const std::string h1 = Lab().Hostname(0);
  // The high verbosity matters: it makes the command log to stderr, so the later search for the
  // password there has something to search.
  auto r = Lab().Admin({"create-node", "--host", h1, "-p", pw, "--yes", "-vvv"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The closing quote right after the mask shows that the password is the last argument in the
  // displayed command.
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + h1 +
                        ":\n  · Run 'dravinctl create-node --password " + kMask + "'\n\nWould you like to continue?");
  EXPECT_HAS(r.out, "Automatically selected yes, non-interactive mode enabled");
  const std::string id = NewNodeOn(0);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_HAS(r.out, "Dravin ID");
  EXPECT_HAS(r.out, id);
  EXPECT_FALSE(Has(r.out, pw)) << r.out;
  EXPECT_FALSE(Has(r.err, pw)) << r.err;
  ASSERT_FALSE(r.err.empty());  // -vvv did log
  // The arguments as dravinctl received them are searched too, across the lookups as well as the
  // creation, because a password can leak there without appearing in the output.
  for (const auto& c : Lab().RawCalls()) {
    for (const auto& a : c.args) EXPECT_FALSE(Has(a, pw)) << c.subcommand;
  }
  // The node was made at level 2, started, with the password sealed.
  auto creates = CallsOf("create-node");
  // This must be fatal, since the next line indexes the first element. It also ensures that the
  // loop below has a create-node call to check the uid of.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_HAS(creates[0], "--secure-password");
  for (const auto& c : Lab().RawCalls()) {
    if (c.subcommand == "create-node") {
      EXPECT_EQ(c.uid, Lab().Users().login.uid);
    }
  }
  auto stored = Lab().World().NodePassword(Lab().SimHost(0), id);
  ASSERT_TRUE(stored) << stored.error().What();
  // Reading back the same text shows that the sealed password was opened correctly on the other
  // side, not merely that some value arrived.
  EXPECT_EQ(*stored, pw);

  // Its files exist under the host's install directory.
  const testing::sim::Node node = NodesOf(Lab(), 0).at(id);
  EXPECT_EQ(node.processState, "Running");
  const fs::path install = Lab().World().InstallDir(Lab().SimHost(0));
  EXPECT_EQ(fs::path(node.dravinConfig).parent_path().parent_path(), install);
  EXPECT_TRUE(fs::is_regular_file(node.dravinConfig)) << node.dravinConfig;
  for (const auto& dir : {node.datadir, node.plancachedir, node.tracelogsdir, node.auditlogsdir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }

  // list-nodes shows it, and its lookup tries its host first.
  r = Lab().Admin({"list-nodes", "-q"});
  EXPECT_HAS(r.out, id + "\n");
  auto cache = std::ifstream(Lab().CacheFile());
  std::string cached((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
  EXPECT_HAS(cached, id);

  // JSON: the record alone.
  r = Lab().Admin({"create-node", "--host", h1, "--password", pw, "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto created = NodesOf(Lab(), 0);
  std::string second;
  // Two nodes are now new on this host, so NewNodeOn could return the first one again. The loop
  // leaves out both the cluster's IDs and the first node's.
  for (const auto& [nid, n] : created) {
    if (nid != id && std::ranges::find(ids_, nid) == ids_.end()) second = nid;
  }
  // Doubled braces are fmt's escape for literal ones. Exact equality shows that neither the plan
  // nor the automatic yes is mixed into the JSON on stdout.
  EXPECT_EQ(r.out, fmt::format("{{\n  \"dravinId\": \"{}\",\n  \"host\": \"{}\"\n}}\n", second, h1));
}

TEST_F(NodeSetup, CreateNodePlanWordsAndEmptyPasswords) {
  const std::string h2 = Lab().Hostname(1);
  const std::string d = Lab().World().InstallDir(Lab().SimHost(1)) + "/d";
  auto r = AdminWithEmptyPassword(Lab(), {"create-node", "--host", h2, "--no-start", "--datadir", d, "--yes"});
  // DRAVIN_PASSWORD exported, even empty, counts as a password: refused.
  EXPECT_EQ(r.code, 1);
  // The same arguments without the variable now succeed, so the refusal above came from the
  // exported empty password alone. That refused run left no node behind, and NewNodeOn below finds
  // the one made here.
  r = Lab().Admin({"create-node", "--host", h2, "--no-start", "--datadir", d, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + h2 +
                        ":\n  · Run 'dravinctl create-node --datadir " + d + " --no-start'\n");
  std::string id = NewNodeOn(1);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(NodesOf(Lab(), 1).at(id).processState, "Stopped");
  EXPECT_TRUE(fs::is_directory(d));
  // No password at all is stored as an absent value, which is not the same as the empty password
  // stored in the cases below.
  EXPECT_FALSE(NodesOf(Lab(), 1).at(id).password.has_value());

  // An empty password, given or from the environment: shown masked, sent
  // (sealed) and stored as empty.
  struct Case {
    // One case passes the empty password as a flag, the other through the environment. Both start
    // their node, as neither has --no-start.
    std::vector<std::string> args;
    bool fromEnv;
  } cases[] = {
      {{"create-node", "--host", Lab().Hostname(2), "--password=", "--port", "3310", "--yes"}, false},
      {{"create-node", "--host", Lab().Hostname(2), "--port", "3311", "--bind-address", "127.0.0.1", "--yes"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromEnv);
    // The second case runs with the first case's node already on the host, so the new node is
    // found by comparing with this snapshot and not with ids_.
    auto before = NodesOf(Lab(), 2);
    r = c.fromEnv ? AdminWithEmptyPassword(Lab(), c.args) : Lab().Admin(c.args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The password comes last in the displayed command, after the port and the bind address,
    // wherever it came from.
    EXPECT_HAS(r.out, std::string(c.fromEnv ? "--port 3311 --bind-address 127.0.0.1 --password " : "--port 3310 --password ") +
                          kMask + "'");
    std::string made;
    for (const auto& [nid, n] : NodesOf(Lab(), 2)) {
      if (!before.contains(nid)) made = nid;
    }
    ASSERT_FALSE(made.empty());
    const auto node = NodesOf(Lab(), 2).at(made);
    EXPECT_TRUE(node.password.has_value());
    // The fallback \"?\" differs from the expected empty string, so a password that could not be
    // read fails the check instead of passing as empty.
    EXPECT_EQ(Lab().World().NodePassword(Lab().SimHost(2), made).value_or("?"), "");
    EXPECT_EQ(node.processState, "Running");
  }
}

// The command gets neither --host nor --yes, so it has to ask both questions, and it runs on a
// pseudo-terminal so that it can. Each answer is typed only after its prompt was read, which keeps
// the dialogue in step.
TEST_F(NodeSetup, CreateNodeAsksForAHostAmongSeveral) {
  testing::Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  auto st = pty.Start(AdminPath(), {"create-node", "-p", "pw"}, Lab().Env());
  ASSERT_TRUE(st) << st.error().What();
  std::string shown = pty.ReadUntil("Select host");
  for (size_t i = 0; i < 3; ++i) EXPECT_HAS(shown, Lab().Hostname(i));
  pty.ReadUntil(": ");
  // The menu counts from one while the lab's hosts count from zero: answer 2 is Hostname(1), which
  // the plan and the new node below confirm.
  pty.Type("2\n");
  pty.ReadUntil("Would you like to continue?");
  EXPECT_HAS(pty.Seen(), "on host " + Lab().Hostname(1) + ":");
  pty.Type("y\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Seen();
  EXPECT_FALSE(NewNodeOn(1).empty());
}

// One configuration file is registered three times on the second host, the later two with --force.
// A node with no live process is then tried on the third host, and last an unknown host name.
TEST_F(NodeSetup, RegisterNodeAdoptsAnExistingNode) {
  const std::string h2 = Lab().Hostname(1);
  const std::string cnf = WriteCnf(1, "adopted", 3320, true);
  auto r = Lab().Admin({"register-node", "--host", h2, "--dravin-config", cnf, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + h2 +
                        ":\n  · Run 'dravinctl register-node --dravin-config " + cnf + "'\n");
  const std::string id = NewNodeOn(1);
  ASSERT_FALSE(id.empty());
  EXPECT_HAS(r.out, id);
  r = Lab().Admin({"list-nodes", "--json"});
  // The loop skips other nodes, so without this flag the test would also pass if the new node were
  // not in the list at all.
  bool listed = false;
  const json all = json::parse(r.out);
  for (const auto& n : all.at("nodes")) {
    if (n.at("dravinId") != id) continue;
    listed = true;
    EXPECT_EQ(n.at("host"), h2);
    EXPECT_EQ(n.at("port"), 3320);
    EXPECT_EQ(n.at("processState"), "Running");
  }
  EXPECT_TRUE(listed) << r.out;
  for (const auto& c : Lab().RawCalls()) {
    if (c.subcommand == "register-node") {
      EXPECT_EQ(c.uid, Lab().Users().login.uid);
    }
  }

  // A password is shown masked and sent sealed; an empty one is neither
  // shown nor sent. The same file again needs --force.
  const std::string pw = "Rg4-adopt-secret";
  // `planTail` is what must follow the configuration path in the displayed command, up to the
  // closing quote, so an unexpected extra argument fails the match. `sealed` tells whether
  // --secure-password must reach dravinctl. An empty password is dropped here, whereas create-node
  // shows it masked and sends it.
  struct Case {
    std::vector<std::string> extra;
    std::string planTail;
    bool sealed;
  } cases[] = {
      {{"-p", pw, "--force"}, std::string(" --password ") + kMask + " --force'", true},
      {{"--password", "", "--force", "--port", "3321"}, " --port 3321 --force'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planTail);
    std::vector<std::string> args{"register-node", "--host", h2, "--dravin-config", cnf, "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The call log also holds earlier registrations, some with another outcome, so only calls from
    // this position on are checked for this case.
    auto before = Lab().RawCalls().size();
    r = Lab().Admin(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Run 'dravinctl register-node --dravin-config " + cnf + c.planTail);
    EXPECT_FALSE(Has(r.out + r.err, pw));
    auto calls = Lab().RawCalls();
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].subcommand != "register-node") continue;
      const bool hasSealed = std::ranges::find(calls[i].args, "--secure-password") != calls[i].args.end();
      EXPECT_EQ(hasSealed, c.sealed);
      for (const auto& a : calls[i].args) EXPECT_FALSE(Has(a, pw));
    }
  }

  // An offline node: refused by dravinctl unless forced.
  const std::string offline = WriteCnf(2, "offline", 3330, false);
  r = Lab().Admin({"register-node", "--host", Lab().Hostname(2), "--dravin-config", offline, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "use --force to register an offline node");
  // Two is the number of nodes the standard cluster has on this host, so the refused registration
  // added nothing.
  EXPECT_TRUE(NodesOf(Lab(), 2).size() == 2u);
  r = Lab().Admin({"register-node", "--host", Lab().Hostname(2), "--dravin-config", offline, "--force", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rec = json::parse(r.out);
  EXPECT_EQ(rec.at("host"), Lab().Hostname(2));
  // The node has no pid file, so forcing the registration records it as Stopped, where the first
  // node was listed as Running.
  EXPECT_EQ(NodesOf(Lab(), 2).at(rec.at("dravinId").get<std::string>()).processState, "Stopped");

  // An unknown host fails before any connection.
  auto before = Lab().RawCalls().size();
  // The hosts have been contacted earlier in this test, so the logs and the call count are
  // compared with their state just before this command and not with empty.
  std::vector<std::string> logs;
  for (size_t i = 0; i < 3; ++i) logs.push_back(Lab().Ssh(i).Log());
  r = Lab().Admin({"register-node", "--host", "nosuchhost", "--dravin-config", cnf, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no host found with hostname nosuchhost\n");
  EXPECT_EQ(Lab().RawCalls().size(), before);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Lab().Ssh(i).Log(), logs[i]);
}

// Detaching and deleting run in different places: remove-leaf on the master's host, naming the
// leaf by address, and delete-node on the leaf's own host, naming it by ID.
TEST_F(NodeSetup, DeleteALeafDetachesItFirst) {
  const std::string h2 = Lab().Hostname(1);
  auto r = Lab().Admin({"delete-node", "--dravin-id", Leaf(0), "--stop", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions:\n  · Run dravinctl remove-leaf --host " + h2 +
                        " --port 3306\nRigkit is about to stop and then delete the following nodes:\n  · On host " + h2 +
                        ":\n    - " + Leaf(0) + "\n\nWould you like to continue?");
  const auto removed = r.out.find("✓ Successfully removed the node\n"),
             deleted = r.out.find("✓ Successfully deleted the nodes\n");
  // find returns npos, the largest size_t, for missing text. A missing first message thus fails
  // the less-than by itself, while a missing second one needs the explicit check.
  EXPECT_TRUE(removed < deleted && deleted != std::string::npos) << r.out;
  std::vector<std::string> changes;
  for (const auto& c : Lab().Calls()) {
    // The call log also holds the lookups that precede the change. Keeping just removals and
    // deletions lets the order of the two be checked by index.
    if (c.find(": remove-") != std::string::npos || c.find(": delete-node") != std::string::npos) changes.push_back(c);
  }
  ASSERT_EQ(changes.size(), 2u);
  // The simulated hosts are labelled from one, so host1 is Hostname(0), where the master runs.
  EXPECT_EQ(changes[0], "host1: remove-leaf --host " + h2 + " --port 3306");
  EXPECT_EQ(changes[1], "host2: delete-node --dravin-id " + Leaf(0) + " --stop");
  EXPECT_FALSE(NodesOf(Lab(), 1).contains(Leaf(0)));

  // With --skip-remove only the deletion; JSON prints the success record alone.
  r = Lab().Admin({"delete-node", "--dravin-id", Leaf(1), "--stop", "--skip-remove", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "remove-leaf")) << r.out;
  EXPECT_FALSE(Has(r.out, "Successfully removed")) << r.out;
  r = Lab().Admin({"delete-node", "--dravin-id", Leaf(2), "--stop", "--json", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  // Over the three commands, Leaf(0) and Leaf(2) were detached and Leaf(1) was not because of
  // --skip-remove, which makes two removals against three deletions.
  EXPECT_EQ(CallsOf("remove-leaf").size(), 2u);
  EXPECT_EQ(CallsOf("delete-node").size(), 3u);
}

TEST_F(NodeSetup, AFailedDetachDeletesNothing) {
  // The fault makes remove-leaf exit with 1. It has to be in place before the command runs.
  ASSERT_TRUE(Lab().World().AddFault({.subcommand = "remove-leaf", .stderrText = "leaf is busy", .exitCode = 1}));
  auto r = Lab().Admin({"delete-node", "--dravin-id", Leaf(0), "--stop", "--yes"});
  EXPECT_EQ(r.code, 1);
  // The match is exact, so dravinctl's own text, \"leaf is busy\", does not appear in the error at
  // this verbosity.
  EXPECT_EQ(r.err,
            "Unable to remove node from the cluster. If you want to proceed without removing re-run the command with "
            "--skip-remove flag.: Failed to remove Leaf " +
                Leaf(0) + " from master\n");
  // A single attempt, with no retry, and the leaf must still be on its host afterwards.
  EXPECT_EQ(CallsOf("remove-leaf").size(), 1u);
  EXPECT_TRUE(CallsOf("delete-node").empty());
  EXPECT_TRUE(NodesOf(Lab(), 1).contains(Leaf(0)));
}

TEST_F(NodeSetup, DeletingTheMasterWarnsAndDetachesNothing) {
  auto r = Lab().Admin({"delete-node", "--dravin-id", Master(), "--stop", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out,
             "You are deleting the Master Aggregator. Reference tables and DDL will not be available until a new "
             "Master Aggregator is bootstrapped.\nIf you want them to be available bootstrap an existing Child "
             "Aggregator as master.\nIf you do not already have one, create an Aggregator before deleting the Master "
             "Aggregator.\nSee the following link for reference: https://");
  EXPECT_TRUE(CallsOf("remove-").empty());
  EXPECT_FALSE(NodesOf(Lab(), 0).contains(Master()));

  // No master left: nothing to detach from.
  r = Lab().Admin({"delete-node", "--dravin-id", ids_[1], "--stop", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "remove-aggregator")) << r.out;
  EXPECT_TRUE(CallsOf("remove-").empty());
}

TEST_F(NodeSetup, OnlyTheNodesDeletedAreDetached) {
  // Two leaves on different hosts whose IDs share a 10-character prefix,
  // in different letter case.
  auto cluster = StandardCluster();
  // Each ID is 10 plus 30 characters. The prefixes are equal when letter case is ignored, so
  // matching on the prefix alone could take in the leaf on the third host too.
  cluster[2].id = "ABCDEF0123" + std::string(30, '1');
  cluster[4].id = "abcdef0123" + std::string(30, '2');
  auto ids = Lab().Reset(cluster);
  ASSERT_TRUE(ids) << ids.error().What();
  // The --ctl-host argument limits the deletion to the second host, which leaves one leaf for the
  // prefix. The detachment must follow the same choice.
  auto r = Lab().Admin({"delete-node", "--dravin-id", "ABCDEF0123", "--ctl-host", Lab().Hostname(1), "--stop", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto removals = CallsOf("remove-leaf");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0], "host1: remove-leaf --host " + Lab().Hostname(1) + " --port 3306");
  EXPECT_FALSE(NodesOf(Lab(), 1).contains(cluster[2].id));
  // The other host's leaf is still a member of the cluster.
  auto w = Lab().World().Read();
  ASSERT_TRUE(w);
  // Cluster membership and presence on a host are separate in the world, so the surviving leaf is
  // checked in both.
  EXPECT_TRUE(std::ranges::any_of(w->cluster.members, [&](const auto& m) { return m.dravinId == cluster[4].id; }));
  EXPECT_TRUE(NodesOf(Lab(), 2).contains(cluster[4].id));
}

TEST_F(NodeSetup, DeleteAll) {
  // A running node without --stop: named before any question.
  auto cluster = StandardCluster();
  // With all nodes but one stopped, the error must name exactly that one. The command has no
  // --yes, so a question asked too early would show up in the output.
  for (auto& n : cluster) n.processState = "Stopped";
  cluster[3].processState = "Running";
  auto ids = Lab().Reset(cluster);
  ASSERT_TRUE(ids);
  auto r = Lab().Admin({"delete-node", "--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "some nodes may still be running: " + (*ids)[3] +
                       "\nTo stop the nodes before deleting, use the argument --stop.\n");
  EXPECT_FALSE(Has(r.out, "Would you like to continue?")) << r.out;
  EXPECT_TRUE(CallsOf("delete-node").empty());

  // --stop: every host, in registry order, nothing detached.
  r = Lab().Admin({"delete-node", "--all", "--stop", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto p1 = r.out.find("On host " + Lab().Hostname(0) + ":"), p2 = r.out.find("On host " + Lab().Hostname(1) + ":"),
             p3 = r.out.find("On host " + Lab().Hostname(2) + ":");
  // The chain holds only if all three headings are present and in order, because a missing one
  // gives npos, the largest value: without the first, p1 < p2 fails.
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 != std::string::npos) << r.out;
  EXPECT_HAS(r.out, "Rigkit is about to stop and then delete the following nodes:");
  EXPECT_FALSE(Has(r.out, "Rigkit is about to perform the following actions:")) << r.out;
  EXPECT_TRUE(CallsOf("remove-").empty());
  // There are more nodes than hosts, so three calls mean one delete-node per host and not one per
  // node.
  EXPECT_EQ(CallsOf("delete-node").size(), 3u);
  for (size_t h = 0; h < 3; ++h) EXPECT_TRUE(NodesOf(Lab(), h).empty());

  // Nothing left.
  r = Lab().Admin({"delete-node", "--all", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Having nothing to delete is a success, with or without --yes. In JSON mode stdout stays empty
  // then, unlike the {} printed after a real deletion.
  EXPECT_EQ(r.out, "There are no nodes to delete\n");
  r = Lab().Admin({"delete-node", "--all", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(NodeSetup, DescribeNode) {
  // IDs that start with distinct characters, so one character is a unique prefix.
  auto cluster = StandardCluster();
  // One character per node, so the cluster must not have more nodes than this string has
  // characters. The filler E is not among them, and C at index 2 marks the first leaf, on the
  // second host.
  const char* first = "12C456";
  for (size_t i = 0; i < cluster.size(); ++i) cluster[i].id = std::string(1, first[i]) + std::string(39, 'E');
  auto ids = Lab().Reset(cluster);
  ASSERT_TRUE(ids);
  const std::string leaf = (*ids)[2], h2 = Lab().Hostname(1);

  auto r = Lab().Admin({"describe-node", "--dravin-id", "C"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Cells are matched with their border and a space on each side, so a value that merely contains
  // the text does not count.
  for (const std::string& cell : {std::string("dravinId"), leaf, std::string("host"), h2, std::string("dravind")}) {
    EXPECT_HAS(r.out, "| " + cell + " ");
  }
  EXPECT_HAS(r.out, "Omitted from table view. Use 'dravin-admin describe-node ... --property config'");
  EXPECT_HAS(r.out, "Omitted from table view. Use 'dravin-admin describe-node ... --property variables'");
  EXPECT_FALSE(Has(r.out, "Dravin ID")) << r.out;  // no header

  // The host needs no describe-node call.
  auto before = CallsOf("describe-node").size();
  r = Lab().Admin({"describe-node", "--dravin-id", "C", "--property", "host"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, h2 + "\n");
  // Property names are matched without regard to case: HOST works here, and the JSON key is still
  // the lowercase host.
  r = Lab().Admin({"describe-node", "--dravin-id", "C", "--property", "HOST", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"host", h2}}));
  // An unchanged count after both runs shows that the host was answered from the lookup alone.
  EXPECT_EQ(CallsOf("describe-node").size(), before);

  // This has to be a copy: the map is a temporary that ends with this statement, and a reference
  // into it would dangle.
  const testing::sim::Node node = NodesOf(Lab(), 1).at(leaf);
  // A dotted name such as config.datadir reaches into the nested configuration. Values are printed
  // bare with one newline, without table borders or quotes.
  struct Case {
    std::vector<std::string> property;
    std::string out;
  } cases[] = {
      {{"--property", "port"}, "3306\n"},
      {{"--property", "config.datadir"}, node.datadir + "\n"},
      {{"--property", "Role"}, "Leaf\n"},
      {{"--property", "availabilityGroup"}, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property[1]);
    std::vector<std::string> args{"describe-node", "--dravin-id", "C"};
    args.insert(args.end(), c.property.begin(), c.property.end());
    r = Lab().Admin(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // JSON: dravinctl's record with the host; through --ctl-host on the node's host.
  r = Lab().Admin({"describe-node", "--dravin-id", leaf, "--ctl-host", h2, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j.at("dravinId"), leaf);
  EXPECT_EQ(j.at("host"), h2);
  EXPECT_EQ(j.at("port"), 3306);
  // None of the IDs starts with 9, so a prefix that is valid in form fails at the lookup, not in
  // the flag rules.
  r = Lab().Admin({"describe-node", "--dravin-id", "9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "no node found with given prefix");
}

// A lab with a single host, for the case in which the host need not be chosen.
class NodeSetupOneHost : public LabSuite<1> {};

TEST_F(NodeSetupOneHost, CreateNodeTakesTheOnlyHostWithoutAsking) {
  // Resetting to an empty cluster leaves the host without nodes, so the count of one at the end
  // can only be the node created here.
  auto ids = Lab().Reset({});
  ASSERT_TRUE(ids);
  auto r = Lab().Admin({"create-node", "-p", "pw", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is about to perform the following actions on host " + Lab().Hostname(0) + ":");
  EXPECT_FALSE(Has(r.out, "Select host")) << r.out;
  EXPECT_EQ(NodesOf(Lab(), 0).size(), 1u);
}

}  // namespace
}  // namespace rigkit::e2e::admin
