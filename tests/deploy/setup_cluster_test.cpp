// The pieces of setup-cluster that touch no host: the hosts file, the host
// addresses, the pre-run rules and the undo list.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <mutex>

#include "deploy/cmd/rollback.h"
#include "deploy/cmd/setup_cluster.h"
#include "deploy/cmd/setup_hosts.h"
#include "io/manager.h"
#include "io/streams.h"

namespace rigkit::deploy::cmd {
namespace {

// The text goes through a reader for sections and then through checks on which sections exist and
// how many hosts they hold. A near miss such as [agg], [aggs] or [leaf] is refused even when the
// correct section is there too, so hosts under a misspelt heading are not dropped silently. Other
// unknown sections are ignored.
TEST(ParseHostsFile, SectionsAndTheirChecks) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;  // empty: parses
    // Expected lists in the order master, aggregators, leaves. Entries stay as written, so
    // "admin@db1:2222" is not split here, and only the part before "=" counts: "db4 = ignored"
    // gives db4. A host repeated in a section counts once, which is why a master written twice
    // still meets the rule of exactly one.
    HostsFileHosts want;
  } cases[] = {
      {"all three", "[master]\nadmin@db1:2222\n[aggregators]\ndb2\n[leaves]\ndb3\ndb4 = ignored\n", "",
       {{"admin@db1:2222"}, {"db2"}, {"db3", "db4"}}},
      {"two masters", "[master]\ndb1\ndb2\n[leaves]\ndb3\n",
       "Hosts file '[master]' section should have exactly one host", {}},
      {"one master written twice", "[master]\ndb1\ndb1\n[leaves]\ndb3\n", "", {{"db1"}, {}, {"db3"}}},
      {"no master", "[leaves]\ndb3\n", "Missing section [master] in hosts file", {}},
      {"aggs beside aggregators", "[master]\ndb1\n[aggregators]\ndb2\n[aggs]\ndb5\n[leaves]\ndb3\n",
       "Use '[aggregators]' to specify aggregator hosts", {}},
      {"agg", "[master]\ndb1\n[agg]\ndb2\n[leaves]\ndb3\n", "Use '[aggregators]' to specify aggregator hosts", {}},
      {"leaf", "[master]\ndb1\n[leaf]\ndb3\n[leaves]\ndb4\n", "Use '[leaves]' to specify leaf hosts", {}},
      {"no leaves", "[master]\ndb1\n[aggregators]\ndb2\n", "Missing section [leaves] in hosts file", {}},
      {"empty leaves", "[master]\ndb1\n[leaves]\n; none yet\n",
       "Hosts file '[leaves]' section should have at least one host", {}},
      {"section names keep their case", "[Master]\ndb1\n[leaves]\ndb3\n", "Missing section [master] in hosts file",
       {}},
      {"other sections and comments ignored", "stray\n[extra]\nx\n# a comment\n[master]\ndb1\n[leaves]\ndb3\n", "",
       {{"db1"}, {}, {"db3"}}},
      {"reader error", "[master\ndb1\n", "line 1: section header without \"]\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseHostsFile(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->Master, c.want.Master);
    EXPECT_EQ(got->Aggregators, c.want.Aggregators);
    EXPECT_EQ(got->Leaves, c.want.Leaves);
  }
}

// A part that is left out is not filled with a default at this stage: "db2" gives an empty user
// and port 0, leaving the choice to later code.
TEST(ParseHostAddressStrings, UserHostAndPortOrTheRefusal) {
  auto ok = parseHostAddressStrings({"admin@db1:2222", "db2"});
  ASSERT_TRUE(ok) << ok.error().What();
  ASSERT_EQ(ok->size(), 2U);
  EXPECT_EQ((*ok)[0], (SSHHostInfo{"admin", "db1", 2222}));
  EXPECT_EQ((*ok)[1], (SSHHostInfo{"", "db2", 0}));

  // One bad entry fails the whole list, although db2 before it is fine. 70000 is above 65535, the
  // highest TCP port, and the message quotes the entry so that it can be found in a long list.
  auto bad = parseHostAddressStrings({"db2", "db1:70000"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "invalid host db1:70000. Each host should be of the form [user@]{hostname}[:SSH port]: invalid ssh "
            "address: ssh port invalid");
}

// Each case starts from default options, changes them as the flags would, and compares the first
// refusal. Where a later rule is the subject, the earlier ones are satisfied, so the expected
// message can come only from the rule named.
TEST(SetupClusterPreRun, RulesInTheirOrder) {
  struct Case {
    std::string name;
    // An ASSERT inside one of these functions leaves only that function, not the test, so the case
    // goes on with options that are half set.
    std::function<void(SetupClusterOptions&)> set;
    // Kept apart from the option values because the cluster-file rule asks whether another flag
    // was named at all, whatever its value.
    std::vector<std::string> passed;  // flags named on the command line
    std::optional<std::string> envPassword;
    std::string err;  // empty: accepted
  } cases[] = {
      {"cluster file and high availability given as true",
       [](auto& o) { ASSERT_TRUE(o.ClusterFile.Set("/bin/sh")); }, {"high-availability"}, std::nullopt,
       "--cluster-file argument cannot be used along with any other argument"},
      {"hosts file with an aggregator",
       [](auto& o) {
         ASSERT_TRUE(o.HostsFile.Set("/h.ini"));
         o.AggHosts = {"db2"};
       },
       {}, "pw", "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or "
                 "--leaf-hosts"},
      {"no master",
       [](auto& o) {
         // Aggregators and leaves are both given, so the missing master alone causes the refusal.
         o.AggHosts = {"db2"};
         o.LeafHosts = {"db3"};
       },
       {}, "pw",
       "hosts are not sufficiently specified. Master, leaf, and aggregator hosts must be specified either (1) in a "
       "hosts file with the --hosts-file flag or (2) with --master-host, --aggregator-hosts (optional), and "
       "--leaf-hosts flags"},
      {"version and file path",
       [](auto& o) {
         // Hosts and password are complete here, which leaves the clash of version and file path
         // as the only fault.
         o.MasterHost = "db1";
         o.LeafHosts = {"db3"};
         ASSERT_TRUE(o.Version.Set("7.0.15"));
         ASSERT_TRUE(o.FilePath.Set("/p.tar.gz"));
       },
       {}, "pw", "the --version and --file-path arguments cannot be used together"},
      {"no password anywhere",
       [](auto& o) {
         o.MasterHost = "db1";
         o.LeafHosts = {"db3"};
       },
       {}, std::nullopt, "--password is required to setup default authentication for the Dravin root user"},
      {"cluster file alone, DRAVIN_PASSWORD set", [](auto& o) { ASSERT_TRUE(o.ClusterFile.Set("/bin/sh")); }, {},
       "pw", ""},
      {"an empty DRAVIN_PASSWORD counts",
       [](auto& o) {
         o.MasterHost = "db1";
         o.LeafHosts = {"db3"};
       },
       {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupClusterOptions o;
    c.set(o);
    // Both lookups hold c by reference, which is enough because they are used only within this
    // round of the loop.
    auto passed = [&c](const std::string& n) {
      return std::find(c.passed.begin(), c.passed.end(), n) != c.passed.end();
    };
    auto env = [&c](const std::string& n) -> std::optional<std::string> {
      if (n == "DRAVIN_PASSWORD") return c.envPassword;
      return std::nullopt;
    };
    // Besides checking, the call fills in defaults on o, so the branches below look at the options
    // as well as at the status.
    auto st = CheckSetupClusterOptions(o, passed, env);
    if (c.err.empty() && !o.ClusterFile.Path().empty()) {
      // The cluster-file road fills in nothing.
      EXPECT_TRUE(st) << st.error().What();
      // DRAVIN_PASSWORD is set in this case, so an unset Password shows that the environment was
      // not copied into the options.
      EXPECT_FALSE(o.Password.IsSet());
      EXPECT_EQ(o.Port, 0);
    } else if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      // No case sets a port, so 3306 is the default filled in by the check.
      EXPECT_EQ(o.Port, 3306);
      EXPECT_TRUE(o.Password.IsSet());
      // The dereference relies on each accepted case without a cluster file giving an envPassword;
      // a new case of that kind must do so too.
      EXPECT_EQ(o.RootPassword, *c.envPassword);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
    }
  }
}

// Undo operations run in reverse order of Append, so each finds the state its own step left
// behind. The result keeps the setup error and a possible rollback error side by side, so that a
// failed undo does not hide why the setup stopped.
TEST(RollbackStack, NewestFirstStoppingAtTheFirstFailure) {
  auto out = std::make_shared<io::BufferWriter>();
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), out, std::make_shared<io::BufferWriter>());
  RollbackStack stack(*io);
  std::vector<std::string> ran;
  // A null operation is dropped on Append, so a step with nothing to undo may pass one.
  stack.Append(nullptr);
  EXPECT_EQ(stack.Size(), 0U);
  auto empty = stack.RollbackWithError(Context::Background(), Error("setup failed"));
  EXPECT_EQ(empty.setup.What(), "setup failed");
  EXPECT_FALSE(empty.rollback);
  // The line is printed even when the stack is empty.
  EXPECT_EQ(out->Contents(), "Starting rollback\n");

  stack.Append([&ran](const Context&) -> Status {
    ran.push_back("A");
    return Ok();
  });
  stack.Append([&ran](const Context&) -> Status {
    ran.push_back("B");
    return Fail(Error("B failed"));
  });
  stack.Append([&ran](const Context&) -> Status {
    ran.push_back("C");
    return Ok();
  });
  auto r = stack.RollbackWithError(Context::Background(), Error("setup failed"));
  // C runs, then B fails, and A is left undone: the stack stops rather than undo an older step on
  // top of one that is still in place.
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(r.setup.What(), "setup failed");
  ASSERT_TRUE(r.rollback);
  EXPECT_EQ(r.rollback->What(), "B failed");
}

// Ctrl-C is the failure an operator causes on purpose: the interrupt has
// ended the run's context, yet the undo operations run under a live one,
// which a second interrupt ends.
TEST(RollbackStack, UndoesAfterAnInterruptUntilTheNextOne) {
  auto out = std::make_shared<io::BufferWriter>();
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), out, std::make_shared<io::BufferWriter>());
  auto [run, interrupt] = WithCancel(Context::Background());
  // Cancelled before the rollback starts, as after a first Ctrl-C. Were this context handed on to
  // the operations, "uninstall" would already fail and nothing after it would run.
  interrupt();
  std::vector<std::string> ran;
  RollbackStack stack(*io);
  stack.Append([&ran](const Context& c) -> Status {
    ran.push_back("unregister");
    return c.Err();
  });
  stack.Append([&ran](const Context& c) -> Status {
    ran.push_back("delete nodes");
    // Err() is a Status, so the negation means that the context has ended. Leaving here keeps the
    // signal below from being raised when the context is already dead.
    if (!c.Err()) return c.Err();
    // The operator presses Ctrl-C again while this undo waits on a host.
    ::raise(SIGINT);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the stop token can end this wait. There is no timeout:
    // if the second interrupt did not cancel the context, the test would hang here.
    cv.wait(lock, c.Token(), [] { return false; });
    return c.Err();
  });
  stack.Append([&ran](const Context& c) -> Status {
    ran.push_back("uninstall");
    return c.Err();
  });
  auto r = stack.RollbackWithError(run, ErrCanceled);
  // "unregister" was appended first and is missing, because the cancelled "delete nodes" ended the
  // rollback before its turn.
  EXPECT_EQ(ran, (std::vector<std::string>{"uninstall", "delete nodes"}));
  EXPECT_TRUE(Is(r.setup, ErrCanceled));
  ASSERT_TRUE(r.rollback);
  EXPECT_TRUE(Is(*r.rollback, ErrCanceled)) << r.rollback->What();
}

// Node creation: a unit's failure is the outcome; a context cancelled
// before any unit starts creates no node, which must not pass for done.
TEST(RunCreateUnits, AFailureOrAnInterruptIsNeverSuccess) {
  struct Case {
    std::string name;
    bool cancelled;
    bool fails;
    std::string err;  // empty: Ok
    int ran;  // -1: as the race falls
  } cases[] = {
      {"all created", false, false, "", 2},
      {"both failed", false, true, "create failed", -1},
      {"interrupted before any unit", true, false, "aborting (context canceled)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Env env;
    // One worker, so the units do not run side by side.
    env.Parallelism = 1;
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    env.BackgroundCtx = ctx;
    // The units and runCreateUnits each hold a copy of this channel; an error sent through one
    // copy is received through another.
    util::Channel<Error> errors;
    std::atomic<int> ran = 0;
    std::vector<util::ParallelWorkUnit> units;
    for (int i = 0; i < 2; ++i) {
      // The counter is captured by reference and must outlive the units, while the channel and the
      // flag are copied into each one.
      units.push_back([&ran, errors, fails = c.fails](const Context&) {
        ++ran;
        if (fails) errors.Send(Error("create failed"));
      });
    }
    auto st = runCreateUnits(env, std::move(units), errors);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
    }
    // After a first failure the second unit may or may not still start, so that case leaves the
    // count unchecked. The interrupted case must show 0, which proves that no unit began.
    if (c.ran >= 0) {
      EXPECT_EQ(ran.load(), c.ran);
    }
  }
}

}  // namespace
}  // namespace rigkit::deploy::cmd
