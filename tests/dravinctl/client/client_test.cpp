/*
 * Drives the dravinctl client against a scripted command runner and compares the exact command
 * lines it builds, the errors it returns and the values it decodes. A test fills in a Scripted
 * with an API version and canned replies, makes a Client from it, calls an operation and then
 * reads back what ran. Commands and registered secrets go into one event list, which lets a test
 * prove that a password was hidden before the command carrying it started. A Client keeps the API
 * version and the password key it has read, so tests that count commands depend on whether they
 * reuse a client or make a new one.
 */
#include <gtest/gtest.h>

#include <map>

#include "dravinctl/client/client.h"
#include "support/fake_commander.h"
#include "util/base64.h"
#include "util/encrypt.h"

namespace rigkit::dravinctl::client {
namespace {

using dravin::property::Property;
using dravin::role::Role;
using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

// 32 bytes is the key length AES-256 needs. The scripted key commands hand out this key, so a test
// can open what the client sealed.
const std::string kKey(32, 'k');

// A scripted dravinctl behind the fake runner: answers by subcommand, keeps
// an API version (or fails api-version), and records every secret the
// client registers, in order with the commands it runs.
class Scripted {
 public:
  // The handler holds a pointer to this object, as does the callback given out by Make. A Scripted
  // must therefore stay in place, and outlive its clients, for as long as they are used.
  Scripted() : fake_([this](const FakeCall& c) { return handle(c); }) {}

  Client Make(Config cfg = {}) {
    // The callback adds its "hide" entries to the list that handle fills with "run" entries, so
    // positions in that list show which came first.
    return Client::New(fake_.Runner(), std::move(cfg), [this](const std::vector<std::string>& s) {
      for (const auto& x : s) events_.push_back("hide " + x);
    });
  }

  // Every command as the words after the leading arguments.
  std::vector<std::string> Subcommands() const {
    std::vector<std::string> out;
    // Cuts everything up to and including "--yes ", so "dravinctl --json --yes list-nodes" becomes
    // "list-nodes". The 6 is the length of the searched text, which has to be in the line. With a
    // config path set, "--config" and its value would remain at the front, so tests that compare
    // these words use a client without one.
    for (const auto& line : fake_.CallLines()) out.push_back(line.substr(line.find("--yes ") + 6));
    return out;
  }
  std::vector<std::string> Lines() const { return fake_.CallLines(); }
  const std::vector<std::string>& Events() const { return events_; }

  // This is the raw body of the reply and not just the number, so a test can also script a text
  // version or one that cannot be parsed.
  std::optional<std::string> api = R"({"version": 11})";  // nullopt: api-version fails
  std::map<std::string, FakeReply> replies;                 // by subcommand

 private:
  // Plays the program for one call: finds the subcommand, records it, then picks the reply.
  // Scripted replies are keyed by the subcommand alone, so its arguments do not affect the answer.
  FakeReply handle(const FakeCall& c) {
    // Steps over the leading options to reach the subcommand. --config takes a value and so counts
    // for two words: with --json --yes --config /c list-nodes the index goes 0, 1, 2, 4. If
    // nothing but options was passed, the subcommand is empty.
    std::size_t i = 0;
    while (i < c.args.size() && c.args[i].starts_with("--")) i += c.args[i] == "--config" ? 2 : 1;
    const std::string sub = i < c.args.size() ? c.args[i] : "";
    std::string line = sub;
    for (std::size_t k = i + 1; k < c.args.size(); ++k) line += " " + c.args[k];
    // Recorded before the reply is chosen, so a command that fails is in the list too. The text
    // leaves out the leading options and so equals the matching entry of Subcommands() when no
    // config path is set.
    events_.push_back("run " + line);
    // Answered from api before replies is looked at, so an "api-version" entry in replies has no
    // effect.
    if (sub == "api-version") {
      if (!api) return FakeReply{.err = "no such command", .code = 2};
      return FakeReply{.out = *api};
    }
    // Both key commands yield kKey in base64 unless a test scripts its own reply. Without this
    // default they would answer {} and the sealing tests would get no key.
    if (sub == "print-secure-key" || sub == "upsert-secure-key") {
      if (replies.count(sub)) return replies[sub];
      return FakeReply{.out = R"({"secure": ")" + util::Base64Encode(kKey) + R"("})"};
    }
    if (auto it = replies.find(sub); it != replies.end()) return it->second;
    // An empty object with exit status 0 lets an operation succeed when the test cares about its
    // arguments and not its result.
    return FakeReply{.out = "{}"};
  }

  std::vector<std::string> events_;
  FakeCommander fake_;
};

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

TEST(Client, LeadingArguments) {
  Scripted s;
  s.replies["list-nodes"] = FakeReply{.out = R"({"nodes": [{"dravinId": "A", "role": "Leaf"}]})"};
  auto nodes = s.Make().ListNodes(Bg());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().What();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Role, Role::Leaf);
  // The two values of Config are the program and the path for --config. The path goes after --json
  // --yes and before the subcommand, and the first client, with an empty path, leaves the option
  // out.
  ASSERT_TRUE(s.Make({"/opt/bin/dravinctl", "/etc/dravinctl.hcl"}).ListNodes(Bg()).has_value());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{
                           "dravinctl --json --yes list-nodes",
                           "/opt/bin/dravinctl --json --yes --config /etc/dravinctl.hcl list-nodes",
                       }));
  // An empty program name is replaced by "dravinctl", both for a default Config and for one that
  // sets just the path.
  EXPECT_EQ(s.Make().GetConfig(), (Config{"dravinctl", ""}));
  EXPECT_EQ(s.Make({"", "/c"}).GetConfig(), (Config{"dravinctl", "/c"}));
}

TEST(Client, FailuresCarryTheOutput) {
  Scripted s;
  // Stderr holds nothing but white space here, so the error quotes stdout instead, trimmed, still
  // under the "stderr:" label. In the next reply stderr has text, so stdout is dropped.
  s.replies["version"] = FakeReply{.out = "  out text \n", .err = " \n\t", .code = 3};
  s.replies["env"] = FakeReply{.out = "ignored", .err = "\n  bad flag  \n", .code = 1};
  // Exit status 0 decides success: text on stderr does not turn a good answer into a failure. The
  // reply after it also exits with 0 but fails while its JSON is decoded.
  s.replies["show-leaves"] = FakeReply{.out = R"({"leaves": []})", .err = "warning: something"};
  s.replies["show-aggregators"] = FakeReply{.out = "{not json"};
  Client c = s.Make();

  auto v = c.Version(Bg());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().What().starts_with("error running dravinctl: ")) << v.error().What();
  EXPECT_TRUE(v.error().What().ends_with("exit status 3\nstderr: out text")) << v.error().What();
  auto e = c.Env(Bg());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().What().ends_with("exit status 1\nstderr: bad flag")) << e.error().What();
  auto l = c.ShowLeaves(Bg());
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
  auto a = c.ShowAggregators(Bg());
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().What().find("parse error"), std::string::npos) << a.error().What();
}

TEST(Client, APIVersionIsCachedButZeroIsAskedAgain) {
  Scripted failing;
  failing.api.reset();
  Client c = failing.Make();
  // A version that cannot be read counts as 1, the oldest behaviour. This direct call accounts for
  // the first api-version in the list below; the gates do not reuse its answer and ask once more
  // between them.
  EXPECT_EQ(c.APIVersion(Bg()), 1u);
  // Every gate sees version 1; api-version runs once for all of them.
  ASSERT_TRUE(c.ChangeRootPassword(Bg(), {.FixSecureKey = true}).has_value());
  // Refused because 1 is below the 7 that print-sync-vars needs, which is why no such command
  // shows up in the list.
  EXPECT_FALSE(c.PrintSyncVars(Bg()).has_value());
  // Succeeds at version 1 but without --strict-mode, which starts at 11. The create-node call
  // after it may omit the password for a similar reason: the rule that demands one starts at 4.
  ASSERT_TRUE(c.Query(Bg(), {.DravinID = "A", .SQL = "select 1"}).has_value());
  ASSERT_TRUE(c.CreateNode(Bg(), {}).has_value());
  EXPECT_EQ(failing.Subcommands(), (std::vector<std::string>{
                                       "api-version",
                                       "api-version",
                                       "change-root-password --reset-encryption-key",
                                       "query --dravin-id A --sql select 1",
                                       "create-node",
                                   }));

  Scripted zero;
  // Zero is a readable answer, yet it is not kept: the same client runs api-version again for the
  // second call. Both calls are refused, since 0 is below 7.
  zero.api = R"({"version": 0})";
  Client z = zero.Make();
  EXPECT_FALSE(z.PrintSyncVars(Bg()).has_value());
  EXPECT_FALSE(z.PrintSyncVars(Bg()).has_value());
  EXPECT_EQ(zero.Subcommands(), (std::vector<std::string>{"api-version", "api-version"}));

  Scripted old;
  // A text version with a leading V is read as its number, so "V7" gives 7. Text with no number in
  // it, like "seven" below, falls back to 1 just as a failed command does.
  old.api = R"({"version": "V7"})";
  EXPECT_EQ(old.Make().APIVersion(Bg()), 7u);
  Scripted garbage;
  garbage.api = R"({"version": "seven"})";
  EXPECT_EQ(garbage.Make().APIVersion(Bg()), 1u);
}

// Arguments each operation builds, per API version.
TEST(Client, ArgumentLists) {
  using Op = std::function<Status(const Client&)>;
  // Operations return results of different types. This drops the value and keeps the error, so
  // that one table can hold them all as Status.
  auto st = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // api is pasted unquoted into the JSON reply, so it has to be a bare number. want lists the
  // commands in order, with api-version present just where the operation had to ask; its absence
  // in a row is checked as well.
  struct Case {
    std::string name;
    std::string api;
    Op op;
    std::vector<std::string> want;
  } cases[] = {
      {"list-nodes filters", "11",
       [&](const Client& c) { return st(c.ListNodes(Bg(), ListNodesArgs{.Role = Role::Leaf, .AvailabilityGroup = 2})); },
       {"list-nodes --role Leaf --availability-group 2"}},
      {"list-nodes process state", "11",
       [&](const Client& c) {
         return st(c.ListNodes(Bg(), ListNodesArgs{.ProcessState = dravin::process_state::ProcessState::Stopped}));
       },
       {"list-nodes --process-state Stopped"}},
      {"start two ids", "11",
       [](const Client& c) { return c.StartNode(Bg(), {.DravinIDs = {"A", "B"}, .DisableAutoRestart = true}); },
       {"start-node --dravin-id A,B --disable-auto-restart"}},
      {"start bare", "11", [](const Client& c) { return c.StartNode(Bg(), {}); }, {"start-node"}},
      {"start role", "11", [](const Client& c) { return c.StartNode(Bg(), {.Role = Role::Aggregator}); },
       {"start-node --role Aggregator"}},
      {"stop all", "11", [](const Client& c) { return c.StopNode(Bg(), {.All = true}); }, {"stop-node --all"}},
      {"restart", "11", [](const Client& c) { return c.RestartNode(Bg(), {.DravinIDs = {"A"}}); },
       {"restart-node --dravin-id A"}},
      {"delete stop v6", "6", [](const Client& c) { return c.DeleteNode(Bg(), {.DravinIDs = {"A"}, .Stop = true}); },
       {"api-version", "delete-node --dravin-id A --stop"}},
      {"delete stop v5", "5", [](const Client& c) { return c.DeleteNode(Bg(), {.All = true, .Stop = true}); },
       {"api-version", "stop-node --all", "delete-node --all"}},
      {"delete plain", "5", [](const Client& c) { return c.DeleteNode(Bg(), {.DravinIDs = {"A", "B"}}); },
       {"delete-node --dravin-id A,B"}},
      {"describe config nested v5", "5",
       [&](const Client& c) {
         // A nested property joins its name with a dot, giving Config.max_memory, and has to ask
         // for the version because it needs 5. For Port in the next case the name "x" is dropped
         // and no version is asked.
         return st(c.DescribeNode(Bg(), {.DravinID = "A", .PropertyWrapper = {Property::Config, "max_memory"}}));
       },
       {"api-version", "describe-node --dravin-id A --property Config.max_memory"}},
      {"describe port", "1",
       [&](const Client& c) { return st(c.DescribeNode(Bg(), {.DravinID = "A", .PropertyWrapper = {Property::Port, "x"}})); },
       {"describe-node --dravin-id A --property Port"}},
      {"describe whole", "1", [&](const Client& c) { return st(c.DescribeNode(Bg(), {.DravinID = "A"})); },
       {"describe-node --dravin-id A"}},
      {"query row timeout strict", "11",
       [&](const Client& c) {
         // The version is read because --strict-mode is added from 11 on. The two cases that
         // follow show the other outcomes: at 10 the flag is left out, and with DisableStrictMode
         // set the client does not even ask.
         return st(c.Query(Bg(), {.DravinID = "A", .SQL = "SELECT 1", .RowTimeout = std::chrono::seconds(90)}));
       },
       {"api-version", "query --dravin-id A --sql SELECT 1 --row-timeout 1m30s --strict-mode"}},
      {"query v10 no strict", "10", [&](const Client& c) { return st(c.Query(Bg(), {.DravinID = "A", .SQL = "x"})); },
       {"api-version", "query --dravin-id A --sql x"}},
      {"query strict disabled", "11",
       [&](const Client& c) { return st(c.Query(Bg(), {.DravinID = "A", .SQL = "x", .DisableStrictMode = true})); },
       {"query --dravin-id A --sql x"}},
      {"optimize zero", "11", [](const Client& c) { return c.Optimize(Bg(), {.MemoryPercentage = 0}); },
       {"optimize --memory-percentage 0"}},
      {"optimize none", "11", [](const Client& c) { return c.Optimize(Bg(), {.NoNuma = true}); },
       {"optimize --no-numa"}},
      {"update reset", "11", [](const Client& c) { return c.UpdateConfig(Bg(), {.Key = "k", .Reset = true}); },
       {"update-config --key k --reset"}},
      {"update value global", "11",
       [](const Client& c) {
         // The IDs come before the key and value whatever the caller had in mind, and Global is
         // spelled --set-global on the command line.
         return c.UpdateConfig(Bg(), {.DravinIDs = {"A"}, .Key = "k", .Value = "v", .Global = true});
       },
       {"update-config --dravin-id A --key k --value v --set-global"}},
      {"fix secure key v2", "2", [](const Client& c) { return c.ChangeRootPassword(Bg(), {.FixSecureKey = true}); },
       {"api-version", "change-root-password --fix-secure-key"}},
      {"fix secure key v1", "1",
       [](const Client& c) { return c.ChangeRootPassword(Bg(), {.All = true, .FixSecureKey = true}); },
       {"api-version", "change-root-password --all --reset-encryption-key"}},
      {"create no start never asks", "11",
       [&](const Client& c) { return st(c.CreateNode(Bg(), {.NoStart = true, .Port = 3307, .Timeout = 30})); },
       {"create-node --no-start --port 3307 --timeout 30s"}},
      {"create no password v3", "3", [&](const Client& c) { return st(c.CreateNode(Bg(), {.DataDir = "/d"})); },
       {"api-version", "create-node --datadir /d"}},
      {"bootstrap", "11",
       [](const Client& c) { return c.BootstrapAggregator(Bg(), {.Host = "h", .DravinID = "A"}); },
       {"bootstrap-aggregator --host h --dravin-id A"}},
      {"remove leaf", "11", [](const Client& c) { return c.RemoveLeaf(Bg(), {.Host = "h", .Port = 3307, .Force = true}); },
       {"remove-leaf --host h --port 3307 --force"}},
      {"remove aggregator", "11", [](const Client& c) { return c.RemoveAggregator(Bg(), {.Host = "h"}); },
       {"remove-aggregator --host h"}},
      {"add leaf no password", "11",
       [](const Client& c) { return c.AddLeaf(Bg(), {.Host = "h", .Port = 1, .User = "root", .AvailabilityGroup = 2}); },
       {"add-leaf --host h --port 1 --user root --availability-group 2"}},
      {"ha skips v7", "7",
       [](const Client& c) {
         // Version 7 passes both gates, 3 for the disk check and 7 for the colocate check, and one
         // api-version serves the two.
         return c.EnableHighAvailability(Bg(), {.SkipDiskCheck = true, .SkipColocateCheck = true});
       },
       {"api-version", "enable-high-availability --skip-disk-check --skip-colocate-check"}},
      {"sync vars v7", "7", [&](const Client& c) { return st(c.PrintSyncVars(Bg())); },
       {"api-version", "print-sync-vars"}},
      {"node password", "11",
       [&](const Client& c) { return st(c.PrintSecureNodePassword(Bg(), {.DravinID = "A"})); },
       {"print-secure-node-password --dravin-id A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Scripted and a new client per case keep a cached version or earlier commands from
    // leaking into the next comparison.
    Scripted s;
    s.api = R"({"version": )" + c.api + "}";
    Status got = c.op(s.Make());
    EXPECT_TRUE(got.has_value()) << got.error().What();
    // Compares the full list, so an extra command, a missing one or a different order fails the
    // case.
    EXPECT_EQ(s.Subcommands(), c.want);
  }
}

TEST(Client, RulesRefuseBeforeAnythingRuns) {
  using Op = std::function<Status(const Client&)>;
  auto st = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // err is the complete message, compared exactly. ran holds what was run before the refusal:
  // nothing when the arguments alone break a rule, or one api-version when the rule depends on the
  // version. The refused subcommand itself must not appear in either case.
  struct Case {
    std::string api;
    Op op;
    std::string err;
    std::vector<std::string> ran;
  } cases[] = {
      {"11", [](const Client& c) { return c.AddAggregator(Bg(), {.Password = "p"}); },
       "add-aggregator must be run with --host", {}},
      {"11", [](const Client& c) { return c.AddLeaf(Bg(), {}); }, "add-leaf must be run with --host", {}},
      {"11", [](const Client& c) { return c.BootstrapAggregator(Bg(), {}); },
       "bootstrap-aggregator must be run with --host", {}},
      {"11", [](const Client& c) { return c.RemoveAggregator(Bg(), {}); }, "remove-aggregator must be run with --host", {}},
      {"11", [](const Client& c) { return c.RemoveLeaf(Bg(), {}); }, "remove-leaf must be run with --host", {}},
      {"11", [](const Client& c) { return c.ChangeRootPassword(Bg(), {.DravinIDs = {"A"}, .All = true, .FixSecureKey = true}); },
       "change-root-password argument --dravin-id may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.ChangeRootPassword(Bg(), {.DravinIDs = {"A"}, .FixSecureKey = true}); },
       "change-root-password argument --fix-secure-key may not be used with argument --dravin-id", {}},
      {"4", [&](const Client& c) { return st(c.CreateNode(Bg(), {})); },
       "a Dravin root password must be specified if the node will be started", {"api-version"}},
      {"11", [](const Client& c) { return c.DeleteNode(Bg(), {.DravinIDs = {"A"}, .All = true}); },
       "delete-node argument --dravin-id may not be used with argument --all", {}},
      {"11", [&](const Client& c) { return st(c.DescribeNode(Bg(), {})); }, "describe-node requires a Dravin ID", {}},
      {"4", [&](const Client& c) { return st(c.DescribeNode(Bg(), {.DravinID = "A", .PropertyWrapper = {Property::Config, "k"}})); },
       "The 'Config' property only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
       "order to use this flag.",
       {"api-version"}},
      {"4", [&](const Client& c) { return st(c.DescribeNode(Bg(), {.DravinID = "A", .PropertyWrapper = {Property::Variables, ""}})); },
       "The 'Variables' property only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
       "order to use this flag.",
       {"api-version"}},
      {"2", [](const Client& c) { return c.EnableHighAvailability(Bg(), {.SkipDiskCheck = true}); },
       "The --skip-disk-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
       "order to use this flag",
       {"api-version"}},
      {"6", [](const Client& c) { return c.EnableHighAvailability(Bg(), {.SkipColocateCheck = true}); },
       "The --skip-colocate-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server "
       "package in order to use this flag",
       {"api-version"}},
      {"6", [&](const Client& c) { return st(c.PrintSyncVars(Bg())); },
       "The target version of dravinctl does not support this feature.  Please upgrade to a newer version of "
       "dravin-server.",
       {"api-version"}},
      {"11", [&](const Client& c) { return st(c.PrintSecureNodePassword(Bg(), {})); },
       "print-secure-node-password requires a Dravin ID", {}},
      {"11", [&](const Client& c) { return st(c.Query(Bg(), {.SQL = "x"})); }, "query requires a Dravin ID", {}},
      {"11", [&](const Client& c) { return st(c.Query(Bg(), {})); }, "query requires a Dravin ID", {}},
      {"11", [&](const Client& c) { return st(c.Query(Bg(), {.DravinID = "A"})); }, "query must be run with --sql", {}},
      {"11", [&](const Client& c) { return st(c.RegisterNode(Bg(), {.Password = "p"})); },
       "register-node must be run with --dravin-config", {}},
      {"11", [](const Client& c) { return c.RestartNode(Bg(), {.DravinIDs = {"A"}, .All = true}); },
       "restart-node argument --dravin-id may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.StartNode(Bg(), {.DravinIDs = {"A"}, .Role = Role::Leaf, .All = true}); },
       "start-node argument --dravin-id may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.StartNode(Bg(), {.DravinIDs = {"A"}, .Role = Role::Leaf}); },
       "start-node argument --dravin-id may not be used with argument --role", {}},
      {"11", [](const Client& c) { return c.StartNode(Bg(), {.Role = Role::Leaf, .All = true}); },
       "start-node argument --role may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.StopNode(Bg(), {.DravinIDs = {"A"}, .All = true}); },
       "stop-node argument --dravin-id may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.StopNode(Bg(), {.DravinIDs = {"A"}, .Role = Role::Master}); },
       "stop-node argument --dravin-id may not be used with argument --role", {}},
      {"11", [](const Client& c) { return c.StopNode(Bg(), {.Role = Role::Master, .All = true}); },
       "stop-node argument --role may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.UpdateConfig(Bg(), {.DravinIDs = {"A"}, .All = true, .Reset = true}); },
       "update-config argument --dravin-id may not be used with argument --all", {}},
      {"11", [](const Client& c) { return c.UpdateConfig(Bg(), {.Key = "k", .Value = "v", .Reset = true}); },
       "update-config argument --reset may not be used with argument --value", {}},
      {"11", [](const Client& c) { return c.UpdateConfig(Bg(), {.Value = "v", .Reset = true}); },
       "update-config argument --reset may not be used with argument --value", {}},
      {"11", [](const Client& c) { return c.UpdateConfig(Bg(), {.Key = "k"}); }, "specify --value or --reset", {}},
      {"11", [](const Client& c) { return c.UpdateConfig(Bg(), {.Value = "v"}); }, "must be run with --key", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Scripted s;
    s.api = R"({"version": )" + c.api + "}";
    Status got = c.op(s.Make());
    // Stops the test here if the call succeeded, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.err);
    EXPECT_EQ(s.Subcommands(), c.ran);
  }
  Scripted s;
  s.api = R"({"version": 3})";
  // Callers can recognise this refusal by its error value and need not match the message text.
  EXPECT_TRUE(Is(s.Make().PrintSyncVars(Bg()).error(), ErrDravinctlAPIVersionNotSupported));
}

// The sealed argument that follows --secure-password in `line`.
std::string sealedArg(const std::string& line) {
  // An absent option gives an empty string, which callers check before they try to decrypt.
  auto at = line.find("--secure-password ");
  if (at == std::string::npos) return "";
  auto start = at + std::string("--secure-password ").size();
  // When the sealed text is the last word, find returns npos. The length then becomes a very large
  // number, which substr cuts off at the end of the line.
  return line.substr(start, line.find(' ', start) - start);
}

TEST(Client, PasswordsAreSealedAndHiddenFirst) {
  struct Case {
    std::string name;
    std::function<Status(const Client&)> op;
    // Creating or registering a node gets the key with upsert-secure-key; the other operations in
    // the table use print-secure-key. Mixing the two up fails the comparison of the first command.
    std::string keyCommand, subcommand;
    // An empty string is a password like the others: it is sealed and passed on, which differs
    // from leaving the field unset.
    std::string password;
  } cases[] = {
      {"create", [](const Client& c) { return c.CreateNode(Bg(), {.Password = "pw1"}).has_value() ? Ok() : Status(Fail(Error("failed"))); },
       "upsert-secure-key", "create-node", "pw1"},
      {"create empty", [](const Client& c) { return c.CreateNode(Bg(), {.Password = ""}).has_value() ? Ok() : Status(Fail(Error("failed"))); },
       "upsert-secure-key", "create-node", ""},
      {"register",
       [](const Client& c) {
         return c.RegisterNode(Bg(), {.ConfigPath = "/c", .Password = "pw2", .Force = true}).has_value() ? Ok() : Status(Fail(Error("failed")));
       },
       "upsert-secure-key", "register-node", "pw2"},
      {"add aggregator", [](const Client& c) { return c.AddAggregator(Bg(), {.Host = "h", .Password = "pw3"}); },
       "print-secure-key", "add-aggregator", "pw3"},
      {"add leaf", [](const Client& c) { return c.AddLeaf(Bg(), {.Host = "h", .Password = "pw4"}); },
       "print-secure-key", "add-leaf", "pw4"},
      {"change root", [](const Client& c) { return c.ChangeRootPassword(Bg(), {.All = true, .Password = "pw5"}); },
       "print-secure-key", "change-root-password", "pw5"},
      {"enable ha", [](const Client& c) { return c.EnableHighAvailability(Bg(), {.User = "u", .Password = "pw6"}); },
       "print-secure-key", "enable-high-availability", "pw6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    ASSERT_TRUE(c.op(s.Make()).has_value());
    auto subs = s.Subcommands();
    // Exactly two commands, the key and then the operation. With a password given, create-node has
    // no need to ask for the API version.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0], c.keyCommand);
    ASSERT_TRUE(subs[1].starts_with(c.subcommand + " "));
    const std::string sealed = sealedArg(subs[1]);
    ASSERT_FALSE(sealed.empty()) << subs[1];
    // Opening the sealed text with the same key and cipher proves that the program would receive
    // the right password.
    auto opened = util::Decrypt(util::EncryptedBlob{sealed}, kKey, util::Cipher::AES256);
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    EXPECT_EQ(*opened, c.password);
    // An empty string is found at position 0 of any line, so this check would fail for the empty
    // password.
    if (!c.password.empty()) {
      EXPECT_EQ(subs[1].find(c.password), std::string::npos);
    }
    // Both texts are registered as secrets before the subcommand runs.
    const auto& ev = s.Events();
    // Gives the position of the first match, or the size of the list when there is none. A secret
    // that was not registered therefore lands behind the command, and the comparisons below fail
    // as they should.
    auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    auto run = pos("run " + subs[1]);
    EXPECT_LT(pos("hide " + c.password), run);
    EXPECT_LT(pos("hide " + sealed), run);
  }
}

// One client seals many passwords on its host (every leaf added to the
// master) with one read of the key; a fresh client reads it again.
TEST(Client, TheKeyIsReadOncePerClient) {
  Scripted s;
  Client c = s.Make();
  ASSERT_TRUE(c.AddLeaf(Bg(), {.Host = "h1", .Password = "pw1"}).has_value());
  // Copied after the first key read, so the copy already has what it needs and adds no key command
  // of its own.
  Client copy = c;
  ASSERT_TRUE(copy.AddLeaf(Bg(), {.Host = "h2", .Password = "pw2"}).has_value());
  // A create on a fresh client would run upsert-secure-key. The key this client already got from
  // print-secure-key is used instead.
  ASSERT_TRUE(c.CreateNode(Bg(), {.Password = "pw3"}).has_value());
  auto subs = s.Subcommands();
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0], "print-secure-key");
  // Entry 0 is the key command, so entry i belongs to the i-th password: entry 2 has to open to
  // "pw2".
  for (size_t i = 1; i < subs.size(); ++i) {
    const std::string sealed = sealedArg(subs[i]);
    auto opened = util::Decrypt(util::EncryptedBlob{sealed}, kKey, util::Cipher::AES256);
    ASSERT_TRUE(opened.has_value()) << subs[i];
    EXPECT_EQ(*opened, "pw" + std::to_string(i));
  }
  ASSERT_TRUE(s.Make().AddLeaf(Bg(), {.Host = "h3", .Password = "pw4"}).has_value());
  // The four earlier commands occupy 0 to 3, so index 4 is the first thing the new client ran.
  EXPECT_EQ(s.Subcommands().at(4), "print-secure-key");
}

TEST(Client, SealingFailures) {
  Scripted s;
  // The key command fails, so its error is returned behind "failed to encrypt password: " and
  // add-leaf does not run.
  s.replies["print-secure-key"] = FakeReply{.err = "no key", .code = 1};
  Status st = s.Make().AddLeaf(Bg(), {.Host = "h", .Password = "pw"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("failed to encrypt password: error running dravinctl: ")) << st.error().What();
  EXPECT_TRUE(st.error().What().ends_with("\nstderr: no key"));
  EXPECT_EQ(s.Subcommands(), (std::vector<std::string>{"print-secure-key"}));

  Scripted badkey;
  // Here the key command succeeds, but the key it returns cannot be used for sealing. The failure
  // has the same prefix and again comes before the subcommand.
  badkey.replies["upsert-secure-key"] = FakeReply{.out = R"({"secure": "c2hvcnQ="})"};
  auto id = badkey.Make().CreateNode(Bg(), {.Password = "pw"});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().What().starts_with("failed to encrypt password: ")) << id.error().What();
  EXPECT_EQ(badkey.Subcommands(), (std::vector<std::string>{"upsert-secure-key"}));

  // Enable-HA fetches the key before its gates refuse.
  Scripted ha;
  ha.api = R"({"version": 2})";
  EXPECT_FALSE(ha.Make().EnableHighAvailability(Bg(), {.Password = "p", .SkipDiskCheck = true}).has_value());
  EXPECT_EQ(ha.Subcommands(), (std::vector<std::string>{"print-secure-key", "api-version"}));

  // Without a secret filter no password reaches a command line.
  FakeCommander fake([](const FakeCall&) { return FakeReply{.out = "{}"}; });
  // A null callback means the client has nowhere to register secrets. It refuses before it even
  // fetches the key, hence no calls at all; the same operation without a password still works.
  Client blind = Client::New(fake.Runner(), {}, nullptr);
  Status refused = blind.AddAggregator(Bg(), {.Host = "h", .Password = "pw"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().What().starts_with("failed to encrypt password: ")) << refused.error().What();
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(blind.AddAggregator(Bg(), {.Host = "h"}).has_value());
}

TEST(Client, StopStepOfDeleteFailsFirst) {
  Scripted s;
  // At 5 delete-node has no --stop, so the client runs stop-node first and then delete-node. When
  // the stop fails, its error is returned and the node is not deleted.
  s.api = R"({"version": 5})";
  s.replies["stop-node"] = FakeReply{.err = "cannot stop", .code = 1};
  Status st = s.Make().DeleteNode(Bg(), {.DravinIDs = {"A"}, .Stop = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().ends_with("stderr: cannot stop"));
  EXPECT_EQ(s.Subcommands(), (std::vector<std::string>{"api-version", "stop-node --dravin-id A"}));
}

TEST(Client, ResultsAreDecoded) {
  Scripted s;
  s.replies["create-node"] = FakeReply{.out = R"({"dravinId": "NEW"})"};
  s.replies["register-node"] = FakeReply{.out = R"({"dravinId": "REG"})"};
  s.replies["describe-node"] = FakeReply{.out = R"({"dravinId": "A", "port": 3306})"};
  // The cell is null in the reply and is read back below as an empty string, so a caller of Query
  // cannot tell the two apart.
  s.replies["query"] = FakeReply{.out = R"({"columns": ["a"], "rows": [{"a": null}]})"};
  s.replies["print-sync-vars"] = FakeReply{.out = R"({"syncVars": ["x"]})"};
  s.replies["print-secure-node-password"] = FakeReply{.out = R"({"cipherText": "abc="})"};
  s.replies["show-aggregators"] = FakeReply{.out = R"({"aggregators": [{"host": "h", "averageRoundtripLatency": null}]})"};
  s.replies["env"] = FakeReply{.out = R"({"user": "dravin", "userInfo": {"uid": 5, "gid": 6}})"};
  s.replies["version"] = FakeReply{.out = R"({"version": "8.1.2", "commitHash": "c"})"};
  Client c = s.Make();
  // At version 11 a node that will be started needs a password. NoStart lifts that rule, which
  // lets this call go without one.
  EXPECT_EQ(c.CreateNode(Bg(), {.NoStart = true}).value(), "NEW");
  EXPECT_EQ(c.RegisterNode(Bg(), {.ConfigPath = "/c"}).value(), "REG");
  // Asking for one property sets Only to it, and FormatQuiet then prints that value alone with a
  // newline.
  auto d = c.DescribeNode(Bg(), {.DravinID = "A", .PropertyWrapper = {Property::Port, ""}});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Only.Name, Property::Port);
  EXPECT_EQ(d->FormatQuiet(), "3306\n");
  EXPECT_EQ(c.Query(Bg(), {.DravinID = "A", .SQL = "s"})->Rows.at(0).at("a"), "");
  EXPECT_EQ(c.PrintSyncVars(Bg()).value(), std::vector<std::string>{"x"});
  EXPECT_EQ(c.PrintSecureNodePassword(Bg(), {.DravinID = "A"}).value(), "abc=");
  EXPECT_EQ(c.ShowAggregators(Bg())->at(0).Host, "h");
  // The user details form a nested object that may be absent, so the field is optional and is
  // dereferenced here.
  EXPECT_EQ(c.Env(Bg())->Userinfo->GID, 6u);
  EXPECT_EQ(c.Version(Bg())->CommitHash, "c");
  // The key comes back decoded: the reply carried base64 and the caller gets the 32 raw bytes.
  EXPECT_EQ(c.PrintSecureKey(Bg()).value(), kKey);
  EXPECT_EQ(c.UpsertSecureKey(Bg()).value(), kKey);
}

// Once hours appear, minutes and seconds are written even when zero, so two hours is 2h0m0s. Below
// one second a single smaller unit is used, as in 500ms, while 1500 ms becomes 1.5s. A negative
// value gets one sign in front, and zero is 0s.
TEST(FormatDuration, UnitLetters) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {seconds(90), "1m30s"},   {hours(2), "2h0m0s"},         {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"}, {nanoseconds(0), "0s"},   {nanoseconds(7), "7ns"},
      {microseconds(3), "3\u00b5s"}, {seconds(3661), "1h1m1s"}, {-seconds(5), "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace rigkit::dravinctl::client
