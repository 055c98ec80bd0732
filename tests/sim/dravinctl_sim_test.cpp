// The dravinctl simulator, run as a program the way the suite runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/dravinctl_world.h"
#include "world.h"

namespace rigkit::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The simulator insists on these two flags in this order before the subcommand; a test of the
// flags themselves passes its arguments to Run directly.
std::vector<std::string> Cmd(std::vector<std::string> sub) {
  std::vector<std::string> args{"--json", "--yes"};
  args.insert(args.end(), sub.begin(), sub.end());
  return args;
}

// Each test owns a world with two hosts, enough to show that a change on one host does not leak to
// the other.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world_.emplace(std::move(*w));
    ASSERT_TRUE(world_->AddHost("h1", {"127.0.0.11"}));
    ASSERT_TRUE(world_->AddHost("h2", {"127.0.0.12"}));
  }

  // Runs a subcommand that must succeed and returns its one JSON record.
  json Ok(const std::string& host, std::vector<std::string> sub) {
    auto r = world_->Run(host, Cmd(sub));
    EXPECT_TRUE(r) << r.error().What();
    // A program that could not be run has already been recorded as a failure; returning a null
    // value keeps r from being read without a result.
    if (!r) return {};
    EXPECT_EQ(r->exitCode, 0) << r->err;
    // A parse error is turned into a test failure that shows the raw output, where an exception
    // would hide it.
    try {
      return json::parse(r->out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << r->out;
      return {};
    }
  }

  // Runs a subcommand that must fail and returns its standard error.
  std::string Err(const std::string& host, std::vector<std::string> sub) {
    auto r = world_->Run(host, Cmd(sub));
    EXPECT_TRUE(r) << r.error().What();
    if (!r) return {};
    EXPECT_NE(r->exitCode, 0) << r->out;
    // A failed command must print nothing on standard output, so that a caller never takes a
    // partial record for an answer.
    EXPECT_EQ(r->out, "");
    return r->err;
  }

  // Sealing also leaves the host with a key, without which create-node refuses a sealed password.
  // A value sealed for one host does not open on another.
  std::string Sealed(const std::string& host, const std::string& pw) {
    auto s = world_->SealFor(host, pw);
    EXPECT_TRUE(s) << s.error().What();
    return s ? *s : "";
  }

  std::optional<DravinctlWorld> world_;
};

TEST_F(SimTest, CreatedNodeIsListedOnItsHostOnly) {
  json created = Ok("h1", {"create-node", "--port", "3307", "--secure-password", Sealed("h1", "pw")});
  std::string id = created.at("dravinId");
  EXPECT_EQ(id.size(), 40u);

  json listed = Ok("h1", {"list-nodes"});
  ASSERT_EQ(listed.at("nodes").size(), 1u);
  const json& n = listed["nodes"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : n.items()) keys.push_back(k);
  // nlohmann's json sorts keys; the order is checked on the raw text below.
  EXPECT_EQ(n.at("dravinId"), id);
  EXPECT_EQ(n.at("role"), "Unknown");
  EXPECT_EQ(n.at("port"), 3307);
  EXPECT_EQ(n.at("processState"), "Running");
  EXPECT_EQ(n.at("isConnectable"), true);
  EXPECT_EQ(n.at("recoveryState"), "Online");
  // The key is left out altogether for a node that is not a leaf, not given as null.
  EXPECT_FALSE(n.contains("availabilityGroup"));
  EXPECT_EQ(Ok("h2", {"list-nodes"}).at("nodes").size(), 0u);

  auto raw = world_->Run("h1", Cmd({"list-nodes"}));
  ASSERT_TRUE(raw);
  std::vector<size_t> at;
  for (const char* k : {"\"dravinId\"", "\"role\"", "\"port\"", "\"processState\"", "\"isConnectable\"",
                        "\"version\"", "\"recoveryState\"", "\"bindAddress\"", "\"nodeID\""}) {
    // A key that is not found gives npos, the largest size_t. One missing from the middle
    // therefore breaks the ascending order, but a missing last key would still look sorted, which
    // is why at.back() is checked on its own.
    at.push_back(raw->out.find(k));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << raw->out;
  EXPECT_EQ(at.back() == std::string::npos, false);

  // Reads the password back in plain text, so the sealed argument must have been opened and kept
  // correctly.
  auto pw = world_->NodePassword("h1", id);
  ASSERT_TRUE(pw) << pw.error().What();
  EXPECT_EQ(*pw, "pw");
}

TEST_F(SimTest, NodeLifecycle) {
  // A node that is not started needs no root password, so the tests of files and states leave it
  // out.
  std::string id = Ok("h1", {"create-node", "--no-start"}).at("dravinId");
  EXPECT_EQ(Ok("h1", {"list-nodes", "--process-state", "Stopped"}).at("nodes").size(), 1u);
  Ok("h1", {"start-node", "--dravin-id", id});
  EXPECT_EQ(Ok("h1", {"list-nodes", "--process-state", "Running"}).at("nodes").size(), 1u);
  // Without --stop a running node is refused, and the node has to survive the refusal for the stop
  // and the delete below to find it.
  EXPECT_THAT(Err("h1", {"delete-node", "--dravin-id", id}), HasSubstr("is running"));
  Ok("h1", {"stop-node", "--all"});
  Ok("h1", {"delete-node", "--dravin-id", id});
  EXPECT_EQ(Ok("h1", {"list-nodes"}).at("nodes").size(), 0u);
  EXPECT_THAT(Err("h1", {"start-node", "--dravin-id", id}), HasSubstr("not found"));
}

TEST_F(SimTest, CreateNodeLaysOutRealFilesAndDeleteNodeRemovesThem) {
  namespace fs = std::filesystem;
  const std::string install = world_->InstallDir("h1");
  std::string id = Ok("h1", {"create-node", "--no-start", "--port", "3310"}).at("dravinId");
  json d = Ok("h1", {"describe-node", "--dravin-id", id});
  // A base directory of its own, named by a UUID, inside the install directory.
  const fs::path base = fs::path(d.at("dravinConfig").get<std::string>()).parent_path();
  EXPECT_EQ(base.parent_path(), install);
  // The 4 that opens the third group and the 8, 9, a or b that opens the fourth are the version
  // and variant marks of a random UUID.
  EXPECT_THAT(base.filename().string(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                                "[0-9a-f]{12}"));
  EXPECT_EQ(d.at("dravinConfig"), (base / "dravin.cnf").string());
  for (const char* key : {"datadir", "plancachedir", "tracelogsdir", "auditlogsdir"}) {
    EXPECT_TRUE(fs::is_directory(d.at(key).get<std::string>())) << key;
  }
  // What the server keeps there once it has run, for the report's node-file
  // collectors.
  const std::string logs = d.at("tracelogsdir"), data = d.at("datadir");
  // The compiled plan lies in a subdirectory named by the first ten of the ID's 40 characters.
  for (const std::string& f : {logs + "/command.log", logs + "/dravin.log", data + "/numactl.cnf",
                               d.at("plancachedir").get<std::string>() + "/" + id.substr(0, 10) + "/select_version.plan"}) {
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  std::ifstream cnf(base / "dravin.cnf");
  std::string text((std::istreambuf_iterator<char>(cnf)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("[server]\n"));
  EXPECT_THAT(text, HasSubstr("port = 3310\n"));
  EXPECT_THAT(text, HasSubstr("datadir = " + (base / "data").string() + "\n"));

  // One directory moved; a base directory given; what existed before stays.
  const fs::path elsewhere = fs::path(world_->Dir()) / "elsewhere";
  // Made before create-node runs, so it must outlive the deletion of the node whose directories
  // are put beside it.
  fs::create_directories(elsewhere / "kept");
  // The data directory is moved out of the base directory given in the same call. The other
  // directories stay under the base, and no empty "data" is left there.
  std::string moved = Ok("h1", {"create-node", "--no-start", "--datadir", (elsewhere / "n2" / "data").string(),
                                "--base-install-dir", (elsewhere / "base").string()})
                          .at("dravinId");
  EXPECT_TRUE(fs::is_directory(elsewhere / "n2" / "data"));
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "base" / "dravin.cnf"));
  EXPECT_TRUE(fs::is_directory(elsewhere / "base" / "tracelogs"));
  EXPECT_FALSE(fs::exists(elsewhere / "base" / "data"));
  // The configuration file is never written over, nor a relative path taken.
  EXPECT_THAT(Err("h1", {"create-node", "--no-start", "--base-install-dir", (elsewhere / "base").string()}),
              HasSubstr("already exists"));
  EXPECT_THAT(Err("h1", {"create-node", "--no-start", "--datadir", "rel/data"}), HasSubstr("absolute path"));
  // Still the two nodes from before: neither refused call has registered anything.
  EXPECT_EQ(Ok("h1", {"list-nodes"}).at("nodes").size(), 2u);

  Ok("h1", {"delete-node", "--dravin-id", id});
  // The node's own base directory goes, while the install directory that holds it stays for other
  // nodes.
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(fs::is_directory(install));
  Ok("h1", {"delete-node", "--dravin-id", moved});
  // The option named n2/data, yet its parent n2 is gone as well, because create-node had to make
  // both. The directory above them existed earlier and is kept.
  EXPECT_FALSE(fs::exists(elsewhere / "n2"));
  EXPECT_FALSE(fs::exists(elsewhere / "base"));
  EXPECT_TRUE(fs::is_directory(elsewhere / "kept"));
}

TEST_F(SimTest, RegisterNodeRefusesAnOfflineNodeWithoutForce) {
  const std::string dir = world_->Dir() + "/reg";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  const std::string cnf = dir + "/dravin.cnf", pidFile = dir + "/dravind.pid";
  // The unnamed stream is closed at the end of the statement, so the file is complete on disk
  // before the simulator reads it.
  std::ofstream(cnf) << "[server]\nport = 3320\npid_file = " << pidFile << "\n";
  // The configuration names a pid file that does not exist yet, and so the node counts as offline.
  EXPECT_THAT(Err("h1", {"register-node", "--dravin-config", cnf}), HasSubstr("use --force to register an offline node"));
  std::string offline = Ok("h1", {"register-node", "--dravin-config", cnf, "--force"}).at("dravinId");
  json nodes = Ok("h1", {"list-nodes"}).at("nodes");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].at("processState"), "Stopped");

  // A live process in the pid file: online, registered running; the same
  // file again needs --force.
  std::ofstream(pidFile) << ::getpid() << "\n";
  // The test's own process ID is sure to belong to a live process. The node is no longer offline,
  // so what is refused now is the second registration of the same file, and the message gives the
  // earlier ID.
  EXPECT_THAT(Err("h1", {"register-node", "--dravin-config", cnf}), HasSubstr("already registered: " + offline));
  std::string online = Ok("h1", {"register-node", "--dravin-config", cnf, "--force"}).at("dravinId");
  nodes = Ok("h1", {"list-nodes"}).at("nodes");
  // The forced registration takes the place of the earlier entry, so the list does not grow to
  // two.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].at("dravinId"), online);
  EXPECT_EQ(nodes[0].at("processState"), "Running");
  EXPECT_EQ(nodes[0].at("port"), 3320);
  // Registered files are not the simulator's to remove.
  Ok("h1", {"delete-node", "--dravin-id", online, "--stop"});
  // The pid file holds the test's own process ID, so getting here also shows that --stop did not
  // end that process.
  EXPECT_TRUE(std::filesystem::exists(cnf));
}

TEST_F(SimTest, StartAndStopTakeAUniqueIdPrefix) {
  ASSERT_TRUE(world_->AddNode("h1", {.dravinId = "AB12CD", .port = 3306, .processState = "Stopped"}));
  ASSERT_TRUE(world_->AddNode("h1", {.dravinId = "AB34EF", .port = 3307, .processState = "Stopped"}));
  // This ID is also a prefix of AB34EF, so asking for AB34 has two candidates and tests that a
  // full match is preferred.
  ASSERT_TRUE(world_->AddNode("h1", {.dravinId = "AB34", .port = 3308, .processState = "Stopped"}));
  struct Case {
    std::vector<std::string> sub;
    // Read as the ID when the command exits with 0 and as part of the error text otherwise, so a
    // case that wrongly succeeds or fails does not match either.
    std::string startedOrError;
  } cases[] = {
      {{"start-node", "--dravin-id", "AB1"}, "AB12CD"},
      {{"start-node", "--dravin-id", "AB34"}, "AB34"},  // an exact ID wins
      {{"start-node", "--dravin-id", "AB"}, "Dravin ID prefix AB matches more than one node on this host"},
      {{"start-node", "--dravin-id", "ab1"}, "node with Dravin ID ab1 not found on this host"},
      {{"start-node", "--dravin-id", "FF"}, "node with Dravin ID FF not found on this host"},
      // restart-node reads no prefix.
      {{"restart-node", "--dravin-id", "AB1"}, "node with Dravin ID AB1 not found on this host"},
      {{"delete-node", "--dravin-id", "AB"}, "Dravin ID prefix AB matches more than one node on this host"},
  };
  // The cases run in order on one world: after them AB12CD and AB34 are running and AB34EF has
  // never been started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub.back());
    auto r = world_->Run("h1", Cmd(c.sub));
    ASSERT_TRUE(r) << r.error().What();
    if (r->exitCode == 0) {
      EXPECT_EQ(json::parse(r->out).at("dravinIds"), json::array({c.startedOrError}));
    } else {
      EXPECT_THAT(r->err, HasSubstr(c.startedOrError));
    }
  }
  // AB12 fits AB12CD alone, which leaves AB34 as the one running node.
  Ok("h1", {"stop-node", "--dravin-id", "AB12"});
  json running = Ok("h1", {"list-nodes", "--process-state", "Running"}).at("nodes");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].at("dravinId"), "AB34");
  // AB34E goes past the full ID AB34 and fits AB34EF alone. That node is stopped, so delete-node
  // accepts it without --stop.
  EXPECT_EQ(Ok("h1", {"delete-node", "--dravin-id", "AB34E"}).at("dravinIds"), json::array({"AB34EF"}));
}

TEST_F(SimTest, StartedNodeBecomesConnectableAfterScriptedPolls) {
  ASSERT_TRUE(world_->SetStartupPolls(2));
  Ok("h1", {"create-node", "--no-start"});
  Ok("h1", {"start-node", "--all"});
  std::vector<bool> seen;
  // Each listing uses up one of the two scripted polls after reporting, so the first two say false
  // and the third says true. Adding a list-nodes call before the loop would shift the result.
  for (int i = 0; i < 3; ++i) seen.push_back(Ok("h1", {"list-nodes"})["nodes"][0]["isConnectable"]);
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true}));
}

TEST_F(SimTest, UpdateConfigAndDescribe) {
  std::string id = Ok("h1", {"create-node", "--no-start"}).at("dravinId");
  // Writing to the configuration works on a stopped node; --set-global below does not, since it
  // has to reach a running server.
  Ok("h1", {"update-config", "--dravin-id", id, "--key", "rigkit_version", "--value", "1.4.4"});
  // The property is asked for with a capital C and answered under "config", narrowed to the one
  // key.
  EXPECT_EQ(Ok("h1", {"describe-node", "--dravin-id", id, "--property", "Config.rigkit_version"}),
            json::parse(R"({"config": {"rigkit_version": "1.4.4"}})"));
  EXPECT_THAT(Err("h1", {"update-config", "--dravin-id", id, "--key", "k", "--value", "v", "--set-global"}),
              HasSubstr("not running"));
  Ok("h1", {"update-config", "--dravin-id", id, "--key", "rigkit_version", "--reset"});
  json whole = Ok("h1", {"describe-node", "--dravin-id", id});
  // --reset removes the key; it does not leave an empty value behind.
  EXPECT_FALSE(whole.at("config").contains("rigkit_version"));
  EXPECT_EQ(whole.at("processState"), "Stopped");
  // The process ID and the server variables exist while a node runs, so for a stopped one both
  // keys are absent.
  EXPECT_FALSE(whole.contains("pid"));
  EXPECT_FALSE(whole.contains("variables"));
  EXPECT_EQ(Ok("h1", {"describe-node", "--dravin-id", id, "--property", "port"}), json::parse(R"({"port": 3306})"));
}

TEST_F(SimTest, InvocationErrorsFailLoudly) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"list-nodes"}, "usage: dravinctl --json --yes"},
      {{"--yes", "--json", "list-nodes"}, "usage: dravinctl --json --yes"},
      {{"--json", "--yes", "list-nodez"}, "unknown command \"list-nodez\""},
      {{"--json", "--yes", "list-nodes", "--colour", "red"}, "unknown flag: --colour"},
      {{"--json", "--yes", "list-nodes", "extra"}, "unexpected argument \"extra\""},
      {{"--json", "--yes", "list-nodes", "--role"}, "flag needs an argument: --role"},
      {{"--json", "--yes", "start-node", "--dravin-id", "A", "--all"},
       "start-node argument --dravin-id may not be used with argument --all"},
      {{"--json", "--yes", "stop-node", "--role", "Leaf", "--all"},
       "stop-node argument --role may not be used with argument --all"},
      {{"--json", "--yes", "update-config", "--all", "--key", "k"}, "specify --value or --reset"},
      {{"--json", "--yes", "print-secure-key"}, "no secure key"},
      {{"--json", "--yes", "create-node", "--no-start", "--secure-password", "bm61HXVoBMeeNU=="},
       "no secure key exists on this host"},
  };
  // The arguments go to Run as they stand, because the first two cases are about missing or
  // swapped global flags, which Cmd would put right.
  for (const Case& c : cases) {
    auto r = world_->Run("h1", c.args);
    ASSERT_TRUE(r);
    EXPECT_NE(r->exitCode, 0) << c.args.back();
    EXPECT_THAT(r->err, HasSubstr(c.message)) << c.args.back();
  }
  // With a key on the host the same argument gets further: the complaint moves from the missing
  // key to the value itself.
  Ok("h1", {"upsert-secure-key"});
  EXPECT_THAT(Err("h1", {"create-node", "--no-start", "--secure-password", "bm61HXVoBMeeNU=="}),
              HasSubstr("could not decrypt --secure-password: ciphertext too short"));
  // This value is well formed but sealed for h2, so on h1 it is long enough and fails at
  // authentication instead.
  EXPECT_THAT(Err("h1", {"create-node", "--no-start", "--secure-password", Sealed("h2", "pw")}),
              HasSubstr("could not decrypt --secure-password: message authentication failed"));

  auto r = world_->Run("nowhere", Cmd({"list-nodes"}));
  // Run reports success since the program did start; the unknown host is the simulator's own
  // error, given by its exit status and text.
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitCode, 0);
  EXPECT_THAT(r->err, HasSubstr("host \"nowhere\" is not in the world"));
}

// Each gate of the client, seen from the program's side: the option exists
// from its version on and is unknown below it.
TEST_F(SimTest, OptionsExistFromTheirApiVersion) {
  struct Case {
    int64_t below;  // the first version that knows the option
    std::vector<std::string> sub;
    std::string unknown;  // what the older program says
  };
  std::vector<Case> cases = {
      {2, {"change-root-password", "--fix-secure-key"}, "unknown flag: --fix-secure-key"},
      {6, {"delete-node", "--all", "--stop"}, "unknown flag: --stop"},
      {7, {"print-sync-vars"}, "unknown command \"print-sync-vars\""},
      {11, {"query", "--dravin-id", "X", "--sql", "SELECT 1", "--strict-mode"}, "unknown flag: --strict-mode"},
  };
  for (const Case& c : cases) {
    // Each case is run on both sides of its limit: for print-sync-vars at version 6, where the
    // command is unknown, and at version 7, where it is not.
    ASSERT_TRUE(world_->SetApiVersion(c.below - 1));
    EXPECT_THAT(Err("h1", c.sub), HasSubstr(c.unknown)) << c.below;
    ASSERT_TRUE(world_->SetApiVersion(c.below));
    auto r = world_->Run("h1", Cmd(c.sub));
    ASSERT_TRUE(r);
    // The command may still fail for another reason, such as the ID X, which no node has; what has
    // to be gone is the complaint about an unknown option.
    EXPECT_THAT(r->err, ::testing::Not(HasSubstr(c.unknown))) << c.below;
  }
  ASSERT_TRUE(world_->SetApiVersion(1));
  // The fix needs no password: it only replaces the host's key.
  Ok("h1", {"change-root-password", "--all", "--reset-encryption-key"});
  ASSERT_TRUE(world_->SetApiVersion(2));
  // The two names of the flag exclude each other: version 1 takes --reset-encryption-key and
  // refuses --fix-secure-key, and version 2 does the reverse.
  EXPECT_THAT(Err("h1", {"change-root-password", "--reset-encryption-key"}),
              HasSubstr("unknown flag: --reset-encryption-key"));

  // A password is needed to start a new node from version 4 on.
  ASSERT_TRUE(world_->SetApiVersion(3));
  // Starts without a password at version 3 and leaves h1 with a node, which the describe-node
  // calls below use.
  Ok("h1", {"create-node"});
  ASSERT_TRUE(world_->SetApiVersion(4));
  // A port of its own keeps clear of the default 3306 held by the first node, so the missing
  // password is what the call is refused for.
  EXPECT_THAT(Err("h1", {"create-node", "--port", "3400"}), HasSubstr("root password"));

  // The two maps are properties from version 5 on.
  std::string id = Ok("h1", {"list-nodes"})["nodes"][0]["dravinId"];
  // The node and the property are the same in both calls; raising the version from 4 to 5 is what
  // makes the second succeed.
  EXPECT_THAT(Err("h1", {"describe-node", "--dravin-id", id, "--property", "Config"}),
              HasSubstr("invalid property"));
  ASSERT_TRUE(world_->SetApiVersion(5));
  EXPECT_TRUE(Ok("h1", {"describe-node", "--dravin-id", id, "--property", "Config"}).contains("config"));

  // A version set for one host overrides that of the world: h2 answers 9 while h1 still answers 5
  // below.
  ASSERT_TRUE(world_->SetHostApiVersion("h2", 9));
  EXPECT_EQ(Ok("h2", {"api-version"}), json::parse(R"({"version": 9})"));
  // The text form changes the type as well as the value: the number 5 becomes the string "V5".
  ASSERT_TRUE(world_->SetApiVersionText(true));
  EXPECT_EQ(Ok("h1", {"api-version"}), json::parse(R"({"version": "V5"})"));
}

TEST_F(SimTest, ScriptedFaults) {
  // Limited to one host and one use, so the second listing on h1 and the listing on h2 both work
  // normally.
  ASSERT_TRUE(world_->AddFault({.host = "h1", .subcommand = "list-nodes", .times = 1, .stderrText = "boom",
                                .exitCode = 3}));
  // With no host named the fault applies on h2 too, and with no number of uses it stays until
  // ClearFaults.
  ASSERT_TRUE(world_->AddFault({.subcommand = "version", .badJson = true}));
  // A delay and a warning without an exit status do not replace the command: env still exits with
  // 0 and prints its record.
  ASSERT_TRUE(world_->AddFault({.subcommand = "env", .delayMs = 50, .stderrText = "warning: slow disk"}));
  // Here the scripted text takes the place of the real answer and is passed on unchanged, with the
  // version as a string.
  ASSERT_TRUE(world_->AddFault({.subcommand = "api-version", .stdoutText = "{\"version\": \"7\"}\n"}));

  auto r = world_->Run("h1", Cmd({"list-nodes"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->err, "boom\n");
  EXPECT_EQ(r->out, "");
  Ok("h1", {"list-nodes"});  // only once
  Ok("h2", {"list-nodes"});

  r = world_->Run("h2", Cmd({"version"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  // Exit status 0 with output that does not parse is the case a client misses if it looks at the
  // status alone.
  EXPECT_FALSE(json::accept(r->out));

  r = world_->Run("h1", Cmd({"env"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->err, "warning: slow disk\n");
  EXPECT_TRUE(json::parse(r->out).contains("defaultInstallDir"));

  r = world_->Run("h1", Cmd({"api-version"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "{\"version\": \"7\"}\n");

  ASSERT_TRUE(world_->ClearFaults());
  // The fault on version had no limit, so this succeeds because the faults were cleared, not
  // because they ran out.
  Ok("h2", {"version"});
}

TEST_F(SimTest, CallLogNamesHostAndArguments) {
  Ok("h2", {"list-nodes", "--role", "Leaf"});
  (void)Err("h1", {"list-nodes", "--bogus"});
  auto calls = world_->Calls();
  ASSERT_TRUE(calls) << calls.error().What();
  // The refused call is logged as well as the successful one.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].host, "h2");
  EXPECT_EQ((*calls)[0].subcommand, "list-nodes");
  // The log keeps the whole argument list, the two global flags included, and the subcommand
  // separately.
  EXPECT_EQ((*calls)[0].args, Cmd({"list-nodes", "--role", "Leaf"}));
  EXPECT_EQ((*calls)[1].host, "h1");
  // Numbers start at 1 and run across the hosts: the first call was on h2 and the second, on h1,
  // has number 2.
  EXPECT_EQ((*calls)[1].seq, 2);
}

TEST_F(SimTest, WorldAndHostFromConfigFile) {
  std::string cfg = world_->Dir() + "/dravinctl.hcl";
  // The line that names the world and host sits between a blank line and another setting, so the
  // reader has to find it wherever it stands. The stream is closed at the end of the statement,
  // before the file is read.
  std::ofstream(cfg) << "\n" << world_->ConfigLine("h2") << "\ndefaultInstallDir = \"nodes\"\n";
  std::string id = Ok("h2", {"create-node", "--no-start"}).at("dravinId");
  // With no host in the environment the --config file names it.
  auto r = world_->Run("", {"--json", "--yes", "--config", cfg, "list-nodes"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->err;
  // The node was made on h2, so finding its ID shows that the host came from the file.
  EXPECT_EQ(json::parse(r->out)["nodes"][0]["dravinId"], id);
  r = world_->Run("", {"--json", "--yes", "env"});
  ASSERT_TRUE(r);
  // With neither the environment nor a file to name the host, the error names the variable to set.
  EXPECT_THAT(r->err, HasSubstr("DRAVINCTL_SIM_HOST"));
}

TEST_F(SimTest, ParallelCallsOnSeveralHostsKeepEveryChange) {
  std::vector<std::jthread> threads;
  for (const char* host : {"h1", "h2"}) {
    // host is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([this, host] {
      for (int i = 0; i < 6; ++i) {
        auto r = world_->Run(host, Cmd({"create-node", "--no-start"}));
        EXPECT_TRUE(r && r->exitCode == 0);
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are read after the last create-node has
  // finished.
  threads.clear();
  EXPECT_EQ(Ok("h1", {"list-nodes"}).at("nodes").size(), 6u);
  EXPECT_EQ(Ok("h2", {"list-nodes"}).at("nodes").size(), 6u);
  auto calls = world_->Calls();
  ASSERT_TRUE(calls);
  // Two threads with 6 calls each and the two listings above: 12 + 2 = 14. A lost update would
  // show here or in the node counts.
  EXPECT_EQ(calls->size(), 14u);
}

// Reads from many hosts at once leave world.json alone (it is replaced by
// a rename on every write), while every call still gets its own number; a
// listing that counts a starting node down writes as before.
TEST_F(SimTest, ReadsLeaveTheWorldFileAloneAndKeepNumberingCalls) {
  Ok("h1", {"create-node", "--secure-password", Sealed("h1", "pw")});
  const std::string path = world_->Dir() + "/world.json";
  // A write replaces the file by a rename, which gives the path another inode; comparing inodes
  // therefore shows a rewrite even when the content is the same.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  {
    // The inner block ends the threads' lifetime and so joins them before the inode and the call
    // log are read. Four threads with four commands each make 16 overlapping reads.
    std::vector<std::jthread> threads;
    for (const char* host : {"h1", "h2", "h1", "h2"}) {
      threads.emplace_back([this, host] {
        for (const char* sub : {"list-nodes", "env", "version", "api-version"}) {
          auto r = world_->Run(host, Cmd({sub}));
          EXPECT_TRUE(r && r->exitCode == 0) << sub << (r ? r->err : r.error().What());
        }
      });
    }
  }
  EXPECT_EQ(inode(), before) << "a read rewrote the world";
  auto calls = world_->Calls();
  ASSERT_TRUE(calls) << calls.error().What();
  std::set<int64_t> seqs;
  for (const auto& c : *calls) seqs.insert(c.seq);
  EXPECT_EQ(seqs.size(), calls->size()) << "two calls share a number";
  // Distinct numbers whose largest equals their count leave no gap when counting starts at 1.
  EXPECT_EQ(*seqs.rbegin(), static_cast<int64_t>(calls->size()));

  ASSERT_TRUE(world_->SetStartupPolls(1));
  Ok("h1", {"restart-node", "--all"});
  // Taken after the restart, since setting the polls and restarting the node both write the world
  // themselves.
  const auto restarted = inode();
  EXPECT_EQ(Ok("h1", {"list-nodes"})["nodes"][0]["isConnectable"], false);
  // The first listing takes the count from 1 to 0 and has to store that; otherwise the second
  // would say false again.
  EXPECT_NE(inode(), restarted) << "the count-down was not kept";
  EXPECT_EQ(Ok("h1", {"list-nodes"})["nodes"][0]["isConnectable"], true);
}

}  // namespace
}  // namespace rigkit::testing
