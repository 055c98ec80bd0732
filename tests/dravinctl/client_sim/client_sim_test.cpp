// The client against the dravinctl simulator, run as a real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "dravinctl/client/client.h"
#include "dravinctl/client_sim/remote.h"
#include "support/dravinctl_world.h"
#include "support/loopback_port.h"
#include "support/process_state.h"
#include "util/commander/exec_cmd.h"
#include "util/encrypt.h"
#include "util/file_system.h"

namespace rigkit::dravinctl::client {
namespace {

using dravin::process_state::ProcessState;
using dravin::property::Property;
using dravin::role::Role;
using testing::DravinctlWorld;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// How the client reaches host h1: a local runner, or a runner over a real
// sshd on loopback (through the host's SSH control master).
enum class Transport { Local, Ssh };

// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores and needs them to be unique.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Local ? "Local" : "Ssh";
}

// A world with host h1 and a client that plays h1 through a --config file
// (the simulator's environment does not cross SSH).
class ClientSim : public ::testing::TestWithParam<Transport> {
 protected:
  // The SSH server is shared by the tests of the suite, so it is stopped once at the end and not
  // in a per-test TearDown.
  static void TearDownTestSuite() { remote_.reset(); }

  // Builds a new world for each test: clear the umask, create the directory and host, write the
  // config file, then connect. A fatal failure here makes GoogleTest skip the test body, so the
  // tests may use the world and connection without checking them.
  void SetUp() override {
    // Files of the world are shared with the SSH login user.
    mask_.emplace(0);
    auto w = DravinctlWorld::Create();
    ASSERT_TRUE(w.has_value()) << w.error().What();
    world_.emplace(std::move(*w));
    // With SSH the simulator may run as another user, who has to be able to create files in this
    // directory.
    ASSERT_EQ(::chmod(world_->Dir().c_str(), 0777), 0);
    ASSERT_TRUE(world_->AddHost("h1").has_value());
    cfg_ = world_->Dir() + "/dravinctl-h1.hcl";
    // The stream is a temporary that closes at the end of the statement, so the line is on disk
    // before a client starts the simulator.
    std::ofstream(cfg_) << world_->ConfigLine("h1") << "\n";
    if (GetParam() == Transport::Ssh) {
      // Started by the first test that needs it and then kept, so a run of the local tests alone
      // starts no SSH server.
      if (!remote_) {
        auto r = Remote::Start();
        ASSERT_TRUE(r.has_value()) << r.error().What();
        remote_ = std::move(*r);
      }
      conn_ = remote_->Connection();
    } else {
      conn_ = system::connection::Local(util::commander::LocalCommander(), std::make_shared<util::OsFileSystem>());
    }
  }

  DravinctlWorld& World() { return *world_; }

  // Returns a new client with no cached key or API version. Its callback stores the registered
  // secrets in this fixture, so the client must not outlive the test.
  Client Make() {
    return Client::New(*conn_, {testing::DravinctlSimPath(), cfg_},
                       [this](const std::vector<std::string>& s) { hidden_.insert(hidden_.end(), s.begin(), s.end()); });
  }
  // Without a secret callback such a client refuses passwords, so it suits calls that carry none.
  Client MakeWith(const std::string& binary) { return Client::New(*conn_, {binary, cfg_}, nullptr); }

  // The subcommands (with their arguments) run so far.
  std::vector<std::string> Ran() {
    std::vector<std::string> out;
    auto calls = World().Calls();
    // An ASSERT cannot be used in a function that returns a value. A failed read is recorded here,
    // and the empty list is returned so the caller can go on.
    EXPECT_TRUE(calls.has_value());
    if (!calls) return out;
    for (const auto& c : *calls) out.push_back(testing::SubcommandLine(c));
    return out;
  }

  // Static because GoogleTest creates a new fixture object per test, while the server has to last
  // across them.
  static inline std::unique_ptr<Remote> remote_;
  // Put back when the test ends, however it ends.
  std::optional<rigkit::testing::ScopedUmask> mask_;
  // Members are destroyed in reverse order, so the connection is released before the world, and
  // the world goes while the umask is still cleared.
  std::optional<DravinctlWorld> world_;
  std::string cfg_;
  std::shared_ptr<system::connection::Connection> conn_;
  std::vector<std::string> hidden_;
};

// Runs each TEST_P of this fixture twice, once per transport, with the same expectations unless a
// test checks GetParam().
INSTANTIATE_TEST_SUITE_P(Transports, ClientSim, ::testing::Values(Transport::Local, Transport::Ssh), TransportName);

TEST_P(ClientSim, NodeLifecycle) {
  Client c = Make();
  // An error counts as false here, so the check passes only on a definite yes.
  ASSERT_TRUE(c.BinaryExists(Bg()).value_or(false));
  auto id = c.CreateNode(Bg(), {.Password = "s3cret", .Port = 3307});
  ASSERT_TRUE(id.has_value()) << id.error().What();
  // Read from the simulator's own records and not through the client, which shows that the sealed
  // password was opened correctly at the other end.
  EXPECT_EQ(World().NodePassword("h1", *id).value(), "s3cret");
  EXPECT_NE(std::find(hidden_.begin(), hidden_.end(), "s3cret"), hidden_.end());

  auto nodes = c.ListNodes(Bg());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().What();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].DravinID, *id);
  EXPECT_EQ((*nodes)[0].Port, 3307);
  EXPECT_EQ((*nodes)[0].ProcessState, ProcessState::Running);

  ASSERT_TRUE(c.StopNode(Bg(), {.DravinIDs = {*id}}).has_value());
  // The filter has to find the node just stopped, which shows that the stop took effect and was
  // not merely accepted.
  auto stopped = c.ListNodes(Bg(), ListNodesArgs{.ProcessState = ProcessState::Stopped});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().What();
  EXPECT_EQ(stopped->size(), 1u);
  ASSERT_TRUE(c.StartNode(Bg(), {.All = true}).has_value());
  ASSERT_TRUE(c.RestartNode(Bg(), {.DravinIDs = {*id}, .DisableAutoRestart = true}).has_value());

  ASSERT_TRUE(c.UpdateConfig(Bg(), {.DravinIDs = {*id}, .Key = "max_connections", .Value = "77"}).has_value());
  auto d = c.DescribeNode(Bg(), {.DravinID = *id, .PropertyWrapper = {Property::Config, "max_connections"}});
  ASSERT_TRUE(d.has_value()) << d.error().What();
  // The value written by UpdateConfig comes back through a separate command, so both directions
  // are covered. The newline is added by FormatQuiet.
  EXPECT_EQ(d->FormatQuiet(), "77\n");
  auto whole = c.DescribeNode(Bg(), {.DravinID = *id});
  ASSERT_TRUE(whole.has_value()) << whole.error().What();
  EXPECT_EQ(whole->Port, 3307);
  EXPECT_EQ(whole->ProcessState, ProcessState::Running);
  ASSERT_TRUE(c.UpdateConfig(Bg(), {.All = true, .Key = "max_connections", .Reset = true}).has_value());

  // The stored root password comes back sealed under the host key.
  auto sealed = c.PrintSecureNodePassword(Bg(), {.DravinID = *id});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().What();
  auto key = c.PrintSecureKey(Bg());
  ASSERT_TRUE(key.has_value());
  // The sealed text from one command opens with the key from another, so the two agree on the key
  // and the cipher.
  EXPECT_EQ(util::Decrypt(util::EncryptedBlob{*sealed}, *key, util::Cipher::AES256).value(), "s3cret");
  ASSERT_TRUE(c.ChangeRootPassword(Bg(), {.DravinIDs = {*id}, .Password = "n3w"}).has_value());
  EXPECT_EQ(World().NodePassword("h1", *id).value(), "n3w");

  // The node was started and restarted above and is still running, so the delete has to stop it as
  // well.
  ASSERT_TRUE(c.DeleteNode(Bg(), {.DravinIDs = {*id}, .Stop = true}).has_value());
  EXPECT_TRUE(c.ListNodes(Bg())->empty());
  // No plain password ever stood on a command line.
  for (const auto& line : Ran()) {
    // Covers the commands of the whole test. The sealed forms may appear on them; the plain texts
    // may not.
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("n3w"), std::string::npos) << line;
  }
}

TEST_P(ClientSim, RegisterAndHostAnswers) {
  const std::string cnf = World().Dir() + "/node1/dravin.cnf";
  ASSERT_EQ(::mkdir((World().Dir() + "/node1").c_str(), 0777), 0);
  // The node's server runs: its pid file names this test's process.
  const std::string pidFile = World().Dir() + "/node1/dravind.pid";
  // This process is certain to be alive for the whole test, so the pid names a running process
  // without a real server.
  std::ofstream(pidFile) << ::getpid() << "\n";
  // The port is stated in this file alone. Seeing 3310 in the node list below proves that
  // registration read the file.
  std::ofstream(cnf) << "port = 3310\ndatadir = " << World().Dir() << "/node1/data\npid_file = " << pidFile << "\n";
  Client c = Make();
  auto id = c.RegisterNode(Bg(), {.ConfigPath = cnf, .Password = "pw"});
  ASSERT_TRUE(id.has_value()) << id.error().What();
  EXPECT_EQ(World().NodePassword("h1", *id).value(), "pw");
  EXPECT_EQ(c.ListNodes(Bg())->at(0).Port, 3310);

  auto env = c.Env(Bg());
  ASSERT_TRUE(env.has_value()) << env.error().What();
  EXPECT_FALSE(env->DravinctlConfig.empty());
  EXPECT_TRUE(env->Userinfo.has_value());
  auto v = c.Version(Bg());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Version, "8.5.12");
  // Compares the key the client decoded with the one the simulator keeps for h1, whichever
  // transport carried it.
  EXPECT_EQ(c.UpsertSecureKey(Bg()).value(), World().SecureKey("h1").value());
  EXPECT_EQ(c.APIVersion(Bg()), 11u);
  auto vars = c.PrintSyncVars(Bg());
  ASSERT_TRUE(vars.has_value()) << vars.error().What();
  EXPECT_FALSE(vars->empty());
  // Zero is passed as a real percentage here and is not taken for an unset field.
  ASSERT_TRUE(c.Optimize(Bg(), {.NoNuma = true, .MemoryPercentage = 0}).has_value());

  // Prepares the answer for this exact statement, which the query below sends unchanged.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "SELECT 'x' AS a", .columns = {"a"}, .rows = {{{"a", "x"}}}}).has_value());
  auto running = World().AddNode("h1", {.port = 3311});
  ASSERT_TRUE(running.has_value());
  auto q = c.Query(Bg(), {.DravinID = *running, .SQL = "SELECT 'x' AS a", .RowTimeout = std::chrono::seconds(90)});
  ASSERT_TRUE(q.has_value()) << q.error().What();
  EXPECT_EQ(q->Rows.at(0).at("a"), "x");
  // The last command is the query itself, after the api-version that settles --strict-mode. The
  // words are joined with spaces and without quoting, so the statement appears bare.
  EXPECT_EQ(Ran().back(), "query --dravin-id " + *running + " --sql SELECT 'x' AS a --row-timeout 1m30s --strict-mode");
}

TEST_P(ClientSim, FailuresSurfaceWithTheProgramsText) {
  // times = 1 makes the fault hit one call, so the later steps of this test see normal behaviour
  // again.
  ASSERT_TRUE(World().AddFault({.subcommand = "list-nodes", .times = 1, .stderrText = "disk on fire", .exitCode = 2})
                  .has_value());
  Client c = Make();
  auto nodes = c.ListNodes(Bg());
  ASSERT_FALSE(nodes.has_value());
  EXPECT_TRUE(nodes.error().What().starts_with("error running dravinctl: ")) << nodes.error().What();
  EXPECT_TRUE(nodes.error().What().ends_with("\nstderr: disk on fire")) << nodes.error().What();

  // The program gives an answer that is not valid JSON, so the failure has to come from decoding.
  ASSERT_TRUE(World().AddFault({.subcommand = "version", .times = 1, .badJson = true}).has_value());
  EXPECT_FALSE(c.Version(Bg()).has_value());
  if (GetParam() == Transport::Local) {
    // Over SSH the remote terminal merges the two streams, so this holds
    // for local runs only.
    ASSERT_TRUE(World().AddFault({.subcommand = "env", .times = 1, .stderrText = "just a warning"}).has_value());
    EXPECT_TRUE(c.Env(Bg()).has_value());
  }

  // The simulator's own refusal of an unknown node.
  auto d = c.DescribeNode(Bg(), {.DravinID = "NOSUCHNODE"});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().What().starts_with("error running dravinctl: ")) << d.error().What();

  Client missing = MakeWith("/nonexistent/dravinctl");
  // Here an error would count as true and fail the check, so the client must have answered a
  // definite no. Running a subcommand with the same client, as below, is an ordinary run error
  // instead.
  EXPECT_FALSE(missing.BinaryExists(Bg()).value_or(true));
  auto v = missing.Version(Bg());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().What().starts_with("error running dravinctl: ")) << v.error().What();
}

// A runner whose every command goes through a real ssh to a loopback port
// where nothing listens: ssh itself fails (exit status 255) before the
// command reaches any host.
util::commander::Commander unreachableHost() {
  // Chosen once and captured by value, so the runner keeps using the same port on every call.
  const int port = testing::FreeLoopbackPort();
  return [port](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    // Batch mode keeps ssh from waiting for input, and the /dev/null files keep the user's own
    // configuration and known hosts out of the outcome. The "--" ends the options of ssh, so the
    // program and its arguments are taken as the remote command.
    std::vector<std::string> full{"-oBatchMode=yes", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                                  "-F",          "/dev/null",
                                  "-p",          std::to_string(port),
                                  "127.0.0.1",   "--",
                                  program};
    full.insert(full.end(), args.begin(), args.end());
    return util::commander::LocalCommander()(ctx, "ssh", full);
  };
}

// Only a look-up the host answered says the program is missing; one the
// context or the transport cut short is an error, whatever the program.
TEST_P(ClientSim, OnlyTheHostsAnswerSaysTheProgramIsMissing) {
  // The context is cancelled before the loop, so the cases that use it start with one that has
  // already ended.
  auto [ended, cancel] = WithCancel(Bg());
  cancel();
  const std::string sim = testing::DravinctlSimPath();
  struct Case {
    std::string name;
    std::string binary;
    bool contextEnded = false;
    bool unreachable = false;
    // Three outcomes are kept apart: true for found, false for looked up and absent, and no value
    // where the client must return an error. Even a program that is present gives an error once
    // the context has ended.
    std::optional<bool> want;  // none: an error
  } cases[] = {
      {"present", sim, false, false, true},
      {"missing path", "/nonexistent/dravinctl", false, false, false},
      {"missing name", "rigkit-no-such-dravinctl", false, false, false},
      {"present, context ended", sim, true, false, std::nullopt},
      {"missing path, context ended", "/nonexistent/dravinctl", true, false, std::nullopt},
      {"missing name, context ended", "rigkit-no-such-dravinctl", true, false, std::nullopt},
      {"missing path, ssh fails", "/nonexistent/dravinctl", false, true, std::nullopt},
      {"missing name, ssh fails", "rigkit-no-such-dravinctl", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unreachable cases bring their own runner and ignore the fixture's connection, so they
    // behave alike under both transports.
    Client client = c.unreachable ? Client::New(unreachableHost(), {c.binary, cfg_}, nullptr) : MakeWith(c.binary);
    auto got = client.BinaryExists(c.contextEnded ? ended : Bg());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed text is evaluated only when the expectation fails, that is when got does hold
      // a value, so reading it there is valid.
      EXPECT_FALSE(got.has_value()) << "answered " << *got;
    }
  }
}

// Each API-version gate against a simulator of that version: below the
// threshold the client either refuses or uses the older form, and the
// simulator (which knows only its own version's options) accepts the call.
TEST_P(ClientSim, APIVersionGates) {
  int64_t port = 3306;
  // Adds a node straight to the world and returns its ID, moving the port up by one so that nodes
  // do not clash. The delete case calls this inside its operation because each of its two runs
  // removes the node it used.
  auto idOf = [&](const std::string& pw) {
    auto id = World().AddNode("h1", {.port = port++, .password = pw});
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  };
  const std::string node = idOf("pw");
  struct Case {
    // The two versions on either side of a gate, for example 4 and 5 for the Variables property.
    // Each case is run at both unless checkAt is false.
    int64_t below, at;
    std::function<Status(const Client&)> op;
    std::string belowErr;  // empty: succeeds below too
    // The two enable-high-availability cases switch this off, so they check the refusal alone;
    // this world has no cluster set up for the command to act on.
    bool checkAt = true;  // enable-high-availability at its threshold: see Membership
  } cases[] = {
      {1, 2, [&](const Client& c) { return c.ChangeRootPassword(Bg(), {.All = true, .Password = "pw", .FixSecureKey = true}); },
       ""},
      {2, 3, [](const Client& c) { return c.EnableHighAvailability(Bg(), {.SkipDiskCheck = true}); },
       "The --skip-disk-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
       "order to use this flag",
       false},
      {4, 5,
       [&](const Client& c) -> Status {
         auto d = c.DescribeNode(Bg(), {.DravinID = node, .PropertyWrapper = {Property::Variables, ""}});
         if (!d) return Fail(d.error());
         return Ok();
       },
       "The 'Variables' property only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
       "order to use this flag."},
      {5, 6,
       [&](const Client& c) { return c.DeleteNode(Bg(), {.DravinIDs = {idOf("")}, .Stop = true}); }, ""},
      {6, 7, [](const Client& c) { return c.EnableHighAvailability(Bg(), {.SkipColocateCheck = true}); },
       "The --skip-colocate-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server "
       "package in order to use this flag",
       false},
      {6, 7,
       [](const Client& c) -> Status {
         auto v = c.PrintSyncVars(Bg());
         if (!v) return Fail(v.error());
         return Ok();
       },
       "The target version of dravinctl does not support this feature.  Please upgrade to a newer version of "
       "dravin-server."},
      {10, 11,
       [&](const Client& c) -> Status {
         // Succeeds on both sides of the gate: at 10 the client leaves out --strict-mode, and at
         // 11 it adds it.
         auto q = c.Query(Bg(), {.DravinID = node, .SQL = "select 1"});
         if (!q) return Fail(q.error());
         return Ok();
       },
       ""},
  };
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "select 1", .columns = {"1"}, .rows = {{{"1", "1"}}}}).has_value());
  for (const auto& c : cases) {
    for (int64_t v : {c.below, c.at}) {
      if (v == c.at && !c.checkAt) continue;
      SCOPED_TRACE(fmt::format("api {} ({})", v, c.belowErr));
      // Set before Make() because a client keeps the version it has read. Reusing one client would
      // carry the first version over to the second run.
      ASSERT_TRUE(World().SetHostApiVersion("h1", v).has_value());
      Status st = c.op(Make());
      if (v == c.below && !c.belowErr.empty()) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().What(), c.belowErr);
      } else {
        EXPECT_TRUE(st.has_value()) << st.error().What();
      }
    }
  }
  // Creating a started node without a password: allowed below 4 only.
  ASSERT_TRUE(World().SetHostApiVersion("h1", 3).has_value());
  // The pair brackets the password rule: version 3 accepts the call without a password, and
  // version 4 refuses it with the message below.
  EXPECT_TRUE(Make().CreateNode(Bg(), {.Port = 3400}).has_value());
  ASSERT_TRUE(World().SetHostApiVersion("h1", 4).has_value());
  auto refused = Make().CreateNode(Bg(), {.Port = 3401});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "a Dravin root password must be specified if the node will be started");

  // The older text form of api-version.
  ASSERT_TRUE(World().SetHostApiVersion("h1", 7).has_value());
  // The version is now given as text, and the client still has to arrive at the number 7.
  ASSERT_TRUE(World().SetApiVersionText(true).has_value());
  EXPECT_EQ(Make().APIVersion(Bg()), 7u);
}

TEST_P(ClientSim, DeleteBelowSixStopsFirst) {
  auto id = World().AddNode("h1", {.port = 3306});
  ASSERT_TRUE(id.has_value());
  // 5 is the last version without a --stop option on delete-node, so the client has to issue two
  // commands.
  ASSERT_TRUE(World().SetHostApiVersion("h1", 5).has_value());
  ASSERT_TRUE(Make().DeleteNode(Bg(), {.DravinIDs = {*id}, .Stop = true}).has_value());
  auto ran = Ran();
  // Guards the subtractions below, which would wrap around on a shorter list. Counting from the
  // end keeps earlier commands out of the comparison.
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(ran[ran.size() - 3], "api-version");
  EXPECT_EQ(ran[ran.size() - 2], "stop-node --dravin-id " + *id);
  EXPECT_EQ(ran[ran.size() - 1], "delete-node --dravin-id " + *id);
}

}  // namespace
}  // namespace rigkit::dravinctl::client

namespace rigkit::dravinctl::client {
namespace {

// Builds a small cluster on h1, takes it apart again and then enables high availability. The steps
// depend on each other: leaves and aggregators can be added here because the first node was made
// the master beforehand.
TEST_P(ClientSim, Membership) {
  auto master = World().AddNode("h1", {.port = 3306, .password = "pw"});
  auto leaf = World().AddNode("h1", {.port = 3307, .password = "lp"});
  auto agg = World().AddNode("h1", {.port = 3308, .password = "ap"});
  ASSERT_TRUE(master && leaf && agg);
  Client c = Make();
  ASSERT_TRUE(c.BootstrapAggregator(Bg(), {.Host = "h1", .DravinID = *master}).has_value());

  // The wrong password has to travel sealed to the simulator and be rejected there, since the
  // client cannot judge it. The single leaf found later also shows that this attempt added
  // nothing.
  Status wrong = c.AddLeaf(Bg(), {.Host = "h1", .Port = 3307, .User = "root", .Password = "nope"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().What().starts_with("error running dravinctl: ")) << wrong.error().What();
  EXPECT_NE(wrong.error().What().find("Access denied"), std::string::npos) << wrong.error().What();

  Status added = c.AddLeaf(Bg(), {.Host = "h1", .Port = 3307, .User = "root", .Password = "lp", .AvailabilityGroup = 1});
  ASSERT_TRUE(added.has_value()) << added.error().What();
  Status agg_added = c.AddAggregator(Bg(), {.Host = "h1", .Port = 3308, .User = "root", .Password = "ap"});
  ASSERT_TRUE(agg_added.has_value()) << agg_added.error().What();

  auto leaves = c.ShowLeaves(Bg());
  ASSERT_TRUE(leaves.has_value()) << leaves.error().What();
  ASSERT_EQ(leaves->size(), 1u);
  // ShowLeaves gives the port and the group as text, whereas ListNodes gives the port as a number.
  EXPECT_EQ((*leaves)[0].Port, "3307");
  EXPECT_EQ((*leaves)[0].AvailabilityGroup, "1");
  auto aggs = c.ShowAggregators(Bg());
  ASSERT_TRUE(aggs.has_value()) << aggs.error().What();
  // The bootstrapped master counts as an aggregator too, so one added node makes two. After the
  // removal below, the master is the one left.
  EXPECT_EQ(aggs->size(), 2u);
  // The node was created without a role. Filtering by Leaf finds it because adding it to the
  // cluster gave it that role.
  auto nodes = c.ListNodes(Bg(), ListNodesArgs{.Role = Role::Leaf});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().What();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].DravinID, *leaf);

  ASSERT_TRUE(c.RemoveLeaf(Bg(), {.Host = "h1", .Port = 3307}).has_value());
  ASSERT_TRUE(c.RemoveAggregator(Bg(), {.Host = "h1", .Port = 3308}).has_value());
  EXPECT_TRUE(c.ShowLeaves(Bg())->empty());
  EXPECT_EQ(c.ShowAggregators(Bg())->size(), 1u);

  // The simulator is at its default version 11 here, above the gates at 3 and 7, so both skip
  // options are accepted.
  Status ha = c.EnableHighAvailability(Bg(), {.User = "root", .Password = "pw", .SkipDiskCheck = true, .SkipColocateCheck = true});
  EXPECT_TRUE(ha.has_value()) << ha.error().What();
  for (const auto& line : Ran()) {
    // The leading space looks for a password that begins a word. Two letters such as "lp" could
    // turn up by chance inside sealed text, which would fail the check for no reason.
    for (const char* pw : {"lp", "ap", "nope"}) EXPECT_EQ(line.find(std::string(" ") + pw), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace rigkit::dravinctl::client
