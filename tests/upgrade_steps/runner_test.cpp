// The plan runner over stub steps that write down what they were asked:
// which steps run, which are undone and in what order, and what the
// operator is told on each way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/env.h"
#include "stub_step.h"
#include "upgrade_steps/upgrade_steps.h"

namespace rigkit::upgrade_steps {
namespace {

using io::output::Format;
using testing::StubLog;
using testing::StubStep;
using util::outline::Outline;

// The runner prints this only after a run without a failed final step and without warnings, so
// scenarios look for its absence as often as for its presence.
constexpr const char* kSucceeded = "✓ Cluster online and all databases recovered";

// An environment whose input is empty and whose two output streams are kept in memory, with one
// log shared by every stub step made through it.
struct Harness {
  std::shared_ptr<StubLog> log = std::make_shared<StubLog>();
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> err = std::make_shared<io::BufferWriter>();
  std::shared_ptr<config::Env> env = config::NewEnv("test", "0000");

  // `yes` answers every confirmation as --yes would.
  Harness(Format format, bool yes) {
    auto io = io::NewManager(std::make_shared<io::StringReader>(""), out, err);
    io->SetFormat(format);
    io->SetInteractive(false);
    // Input is empty and not interactive, so this flag alone settles each confirmation. When it is
    // false, the question is answered with "Changes aborted".
    io->SetCommitChanges(yes);
    env->Io = io;
  }

  // One stub per word: a trailing "!" fails its Execute with "boom <name>",
  // "?" fails its Undo with "stuck <name>", "+" adds a warning.
  void Fill(Steps& list, const std::vector<std::string>& words) {
    // Each word is taken by copy because its marks are stripped from the end below.
    for (std::string w : words) {
      bool fail = false, stuck = false, warns = false;
      // Marks may be combined in any order, and stripping stops at the first other character. The
      // word `say "hi"`, newline, "?" therefore loses the question mark but keeps its newline as
      // part of the name.
      while (!w.empty() && (w.back() == '!' || w.back() == '?' || w.back() == '+')) {
        (w.back() == '!' ? fail : w.back() == '?' ? stuck : warns) = true;
        w.pop_back();
      }
      // Since all stubs write to the same log, its lines give one order across the preliminary,
      // main, final and recovery lists.
      auto s = std::make_shared<StubStep>(log, w);
      if (fail) s->executeError = "boom " + w;
      if (stuck) s->undoError = "stuck " + w;
      if (warns) s->warnings.push_back({"warned by " + w, {"check " + w}});
      // Filling a list again adds to its end, which lets a test put a step of its own between two
      // calls.
      list.Append(s);
    }
  }
};

struct Lists {
  std::vector<std::string> preliminary, main, final;
};

struct Scenario {
  std::string name;
  Lists plan;
  std::optional<Lists> recovery;  // present: an online plan
  bool yes = true;
  std::string error;  // empty: the run succeeds
  // The complete log, compared line for line: a step that must not run, or must not be undone, is
  // checked by being left out.
  std::vector<std::string> log;
  std::vector<std::string> outHas;
  std::vector<std::string> outLacks;
};

TEST(RunTest, Scenarios) {
  // The offline scenario expects this text both returned and printed. In the online scenarios it
  // is printed first, and the outcome then depends on the recovery.
  const std::string failedM2 = "Upgrade failed. The cluster might be in an unhealthy state. The last error was: boom m2";
  // Completed steps are undone last to first on every way out, success included, and a step whose
  // Execute failed is not undone itself. With p1, m1 and a failing m2, then r1 and rf1 from the
  // recovery, the undo order is rf1, r1, m1, p1. A failed final step or a failed undo is only
  // printed and the run still succeeds, while warnings from main or final steps turn a completed
  // run into an error.
  const std::vector<Scenario> scenarios = {
      {.name = "all succeed",
       .plan = {{"p1"}, {"m1", "m2"}, {"f1"}},
       .log = {"execute p1", "execute m1", "execute m2", "execute f1", "undo f1", "undo m2", "undo m1", "undo p1"},
       .outHas = {kSucceeded},
       .outLacks = {"Errors occurred"}},
      {.name = "preliminary failure undoes only the preliminary steps before it",
       .plan = {{"p1", "p2!", "p3"}, {"m1"}, {"f1"}},
       .error = "The upgrade cannot be started. No operations performed. The last error was: boom p2",
       .log = {"execute p1", "execute p2", "undo p1"},
       .outLacks = {kSucceeded, "boom"}},
      {.name = "offline main failure",
       .plan = {{"p1", "p2"}, {"m1", "m2!", "m3"}, {"f1"}},
       .error = failedM2,
       .log = {"execute p1", "execute p2", "execute m1", "execute m2", "undo m1", "undo p2", "undo p1"},
       .outHas = {failedM2 + "\n"},
       .outLacks = {kSucceeded, "Online upgrade failed"}},
      {.name = "online main failure, recovery accepted and succeeding",
       .plan = {{"p1"}, {"m1", "m2!"}, {"f1"}},
       .recovery = Lists{{}, {"r1"}, {"rf1"}},
       .log = {"execute p1", "execute m1", "execute m2", "execute r1", "execute rf1", "undo rf1", "undo r1",
               "undo m1", "undo p1"},
       .outHas = {failedM2 + "\n", "Online upgrade failed, but we will try to proceed with an offline upgrade\n",
                  "Rigkit is about to perform a rolling restart, composed of the following actions:\n  · r1\n  · rf1\n",
                  "After failed online upgrade, the offline upgrade was successful\n"}},
      {.name = "online main failure, recovery refused",
       .plan = {{"p1"}, {"m1", "m2!"}, {"f1"}},
       .recovery = Lists{{}, {"r1"}, {}},
       .yes = false,
       .error = "Upgrade aborted. Cluster is probably in an unhealthy state: Changes aborted",
       .log = {"execute p1", "execute m1", "execute m2", "undo m1", "undo p1"},
       .outLacks = {"After failed online upgrade"}},
      {.name = "online main failure, recovery failing",
       .plan = {{"p1"}, {"m1!"}, {"f1"}},
       .recovery = Lists{{}, {"r1", "r2!"}, {"rf1"}},
       .error = "Could not perform offline upgrade: Upgrade failed. The cluster might be in an unhealthy state. The "
                "last error was: boom r2",
       .log = {"execute p1", "execute m1", "execute r1", "execute r2", "undo r1", "undo p1"}},
      {.name = "final failure is reported, not returned",
       .plan = {{"p1"}, {"m1"}, {"f1", "f2!", "f3"}},
       .log = {"execute p1", "execute m1", "execute f1", "execute f2", "undo f1", "undo m1", "undo p1"},
       .outHas = {"Upgrade probably succeeded, but some final operation failed. Please check the state of your "
                  "cluster. The last error was: boom f2\n"},
       .outLacks = {kSucceeded}},
      {.name = "warnings fail a completed run",
       .plan = {{"p1+"}, {"m1+"}, {"f1+"}},
       .error = "Upgrade succeeded, but some operations did not complete successfully\n"
                "  · warned by m1\n    - check m1\n  · warned by f1\n    - check f1",
       .log = {"execute p1", "execute m1", "execute f1", "undo f1", "undo m1", "undo p1"},
       .outLacks = {kSucceeded, "warned by p1"}},
      {.name = "undo failures become warnings of the restore pass",
       .plan = {{"p1?"}, {"say \"hi\"\n?"}, {}},
       .log = {"execute p1", "execute say \"hi\"\n", "undo say \"hi\"\n", "undo p1"},
       .outHas = {"Errors occurred while reverting some upgrade steps:\n"
                  "  · While undoing operation \"say \\\"hi\\\"\\n\": stuck say \"hi\"\n\n"
                  "  · While undoing operation \"p1\": stuck p1\n"}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Harness h(Format::Human, sc.yes);
    UpgradeSteps plan;
    h.Fill(plan.preliminarySteps, sc.plan.preliminary);
    h.Fill(plan.mainSteps, sc.plan.main);
    h.Fill(plan.finalSteps, sc.plan.final);
    // The presence of a recovery is what makes the plan online. Only its main and final lists are
    // filled, so a preliminary entry in a scenario's recovery would have no effect.
    if (sc.recovery) {
      plan.online = true;
      plan.recoverySteps = std::make_shared<UpgradeSteps>();
      h.Fill(plan.recoverySteps->mainSteps, sc.recovery->main);
      h.Fill(plan.recoverySteps->finalSteps, sc.recovery->final);
    }
    // Run does not initialise the steps: the stubs log their Init, and no scenario expects such a
    // line.
    Status st = plan.Run(Context::Background(), *h.env);
    if (sc.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), sc.error);
    }
    EXPECT_EQ(h.log->lines, sc.log);
    const std::string out = h.out->Contents();
    for (const std::string& want : sc.outHas) EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
    for (const std::string& not_ : sc.outLacks) EXPECT_EQ(out.find(not_), std::string::npos) << not_ << "\nin:\n" << out;
    // In the human format, failures and warnings go to standard output with the rest.
    EXPECT_EQ(h.err->Contents(), "");
  }
}

// An interrupt cancels the run's context while a step runs; the restore
// pass still undoes what completed, each undo with a live context.
TEST(RunTest, RestorePassOutlivesAnInterruptedRun) {
  Harness h(Format::Human, true);
  UpgradeSteps plan;
  h.Fill(plan.preliminarySteps, {"p1"});
  h.Fill(plan.mainSteps, {"m1"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto blocking = std::make_shared<StubStep>(h.log, "m2");
  // The step cancels the run from within, so the interruption falls at the same point each time.
  // The init-capture gives the lambda its own copy of the structured binding.
  blocking->during = [cancel = cancel](const Context& c) -> Status {
    cancel();
    return c.Err();
  };
  plan.mainSteps.Append(blocking);
  Status st = plan.Run(ctx, *h.env);
  ASSERT_FALSE(st);
  // Is looks for the cancellation anywhere in the error's chain, so the runner may wrap it in its
  // own message.
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().What();
  // The stub marks an undo that is handed a finished context with "(context ended)". The bare
  // "undo m1" and "undo p1" thus show that the restore pass does not run on the cancelled context.
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"execute p1", "execute m1", "execute m2", "undo m1", "undo p1"}));
}

// The restore pass has its own interrupt: a second one ends what is left of
// it instead of the process.
TEST(RunTest, ASecondInterruptEndsTheRestorePass) {
  Harness h(Format::Human, true);
  UpgradeSteps plan;
  // Undone between m2 and m1, it gets the second interrupt and waits for
  // its context to end.
  struct Interrupting final : Step {
    std::optional<util::outline::Tree> Description() const override { return std::nullopt; }
    Status Execute(const Context&, config::Env&, WarningTracker&) override { return Ok(); }
    Status Init(const Context&, config::Env&) override { return Ok(); }
    std::string Name() const override { return "interrupting"; }
    Status Undo(const Context& ctx, config::Env&) override {
      ::kill(::getpid(), SIGINT);
      // The signal goes to the test process itself, which survives only because the restore pass
      // handles SIGINT while it runs. SleepFor returns false when the context ends first; the 20
      // seconds are just the limit after which the test fails instead of hanging.
      ended = !ctx.SleepFor(std::chrono::seconds(20));
      return ctx.Err();
    }
    bool ended = false;
  };
  // This step is placed between m1 and m2. When m3 fails, the undo order is m2, this step, then
  // m1, so one undo comes before the interrupt and one after it.
  auto second = std::make_shared<Interrupting>();
  h.Fill(plan.mainSteps, {"m1"});
  plan.mainSteps.Append(second);
  h.Fill(plan.mainSteps, {"m2", "m3!"});
  ASSERT_FALSE(plan.Run(Context::Background(), *h.env));
  EXPECT_TRUE(second->ended) << "the restore pass ran on after the interrupt";
  // The undo of m1 is still called after the interrupt, but with an ended context, and it is up to
  // the step to give up quickly. The interrupting step writes nothing to the log, hence its
  // absence here.
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"execute m1", "execute m2", "execute m3", "undo m2",
                                                    "undo m1 (context ended)"}));
}

// In JSON and quiet formats the run writes nothing on standard output; what
// is left wrong on the cluster goes to standard error instead.
TEST(RunTest, ProblemsLeftBehindReachStandardErrorOutsideHumanText) {
  for (Format f : {Format::JSON, Format::Quiet}) {
    Harness h(f, true);
    UpgradeSteps plan;
    // One plan brings up both kinds of leftover problem, a failed final step and a failed undo,
    // and neither makes Run return an error.
    h.Fill(plan.mainSteps, {"m1?"});
    h.Fill(plan.finalSteps, {"f1!"});
    ASSERT_TRUE(plan.Run(Context::Background(), *h.env));
    EXPECT_EQ(h.out->Contents(), "");
    // The whole stream is compared, so progress lines in these formats would fail the test too.
    // The failed final step is reported before the restore pass and its errors.
    EXPECT_EQ(h.err->Contents(),
              "Upgrade probably succeeded, but some final operation failed. Please check the state of your cluster. "
              "The last error was: boom f1\n"
              "Errors occurred while reverting some upgrade steps:\n"
              "  · While undoing operation \"m1\": stuck m1\n");
  }
}

TEST(PlanTextTest, HeadingsAndDescriptions) {
  Harness h(Format::Human, true);
  UpgradeSteps plan;
  auto described = std::make_shared<StubStep>(h.log, "Described");
  // Each level of nesting gets its own marker in the text: "·" for the step, "-" for its
  // description and "+" for what lies below.
  described->description = Outline("first", Outline("nested"), "second");
  auto empty = std::make_shared<StubStep>(h.log, "Empty");
  // An empty tree is not the same as no description: this step is printed as "Empty:" with a colon
  // and nothing under it, while "Plain" has no colon.
  empty->description = util::outline::Tree();
  plan.preliminarySteps.Append(described);
  h.Fill(plan.mainSteps, {"Plain"});
  plan.finalSteps.Append(empty);
  h.Fill(plan.finalSteps, {"Last"});
  // The steps of the three lists run on without any division between them, and the question to the
  // operator is part of the message.
  const std::string items =
      "  · Described:\n    - first\n      + nested\n    - second\n  · Plain\n  · Empty:\n  · Last\n\n"
      "Would you like to continue?";

  struct Case {
    bool online;
    // No versions at all and a default CompareVersions, whose NeedsUpgrade is false, both give the
    // restart heading, whether or not the plan is online.
    std::optional<CompareVersions> versions;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "Rigkit is about to perform a rolling restart, composed of the following actions:"},
      {true, CompareVersions{}, "Rigkit is about to perform a rolling restart, composed of the following actions:"},
      {false, CompareVersions{true, {6, 8, 11, {}}, {7, 0, 0, "rc.1"}},
       "Rigkit is about to perform an offline upgrade, from Dravin 6.8.11 to Dravin 7.0.0-rc.1, composed of the "
       "following actions:"},
      {true, CompareVersions{true, {7, 1, 2, {}}, {7, 3, 0, {}}},
       "Rigkit is about to perform an online upgrade, from Dravin 7.1.2 to Dravin 7.3.0. Online upgrade will ask for "
       "user confirmation before restarting nodes to allow proper reconfiguration of the running applications, but "
       "cannot be safely aborted. The following actions will be executed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    plan.online = c.online;
    // The same plan serves all cases, so both fields are set anew each time and a case without
    // versions has to clear the pointer.
    plan.compareVersions = c.versions ? std::make_shared<CompareVersions>(*c.versions) : nullptr;
    EXPECT_EQ(plan.DryRunMessage(), c.heading + "\n" + items);
  }
}

TEST(StepsTest, InitAndRunFollowTheListAsEdited) {
  Harness h(Format::Human, true);
  Steps list;
  h.Fill(list, {"b", "c"});
  auto a = std::make_shared<StubStep>(h.log, "a");
  auto z = std::make_shared<StubStep>(h.log, "z");
  // Prepend keeps its arguments in the order given, putting a before a2 and both before b.
  list.Prepend(a, std::make_shared<StubStep>(h.log, "a2"));
  list.Append(z);
  ASSERT_TRUE(list.Init(Context::Background(), *h.env));
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"init a", "init a2", "init b", "init c", "init z"}));
  // The value -1 means that no step has been executed, and Init leaves it so. After the run it is
  // the zero-based index of the last step, 4 for these five.
  EXPECT_EQ(list.LastExecutedStep(), -1);
  WarningTracker w;
  ASSERT_TRUE(list.Run(Context::Background(), *h.env, w));
  EXPECT_EQ(list.LastExecutedStep(), 4);
  list.Clear();
  EXPECT_TRUE(list.List().empty());
}

TEST(VersionsTest, CrossingTheReplicationLog) {
  struct Case {
    std::string from, to;
    bool crosses;
  };
  // A pre-release sorts below its release. Going to 7.0.0-rc.1 therefore does not yet cross the
  // boundary, whereas going from 7.0.0-rc.1 to 7.0.0 does.
  for (const Case& c : std::vector<Case>{{"6.8.11", "7.0.0", true},
                                         {"6.8.11", "7.0.0-rc.1", false},
                                         {"7.0.0-rc.1", "7.0.0", true},
                                         {"7.0.0", "7.1.0", false}}) {
    auto from = cluster::SemanticVersion::Parse(c.from);
    auto to = cluster::SemanticVersion::Parse(c.to);
    ASSERT_TRUE(from && to);
    // Crossing takes both halves: the old version below the boundary and the new one at or above
    // it. From 7.0.0 to 7.1.0 the first half fails.
    EXPECT_EQ(*from < FirstRepllogVersion && *to >= FirstRepllogVersion, c.crosses) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(VersionText(MinVersion), "6.5.0");
}

}  // namespace
}  // namespace rigkit::upgrade_steps
