// The plan builder: the online-upgrade version rules, the version checks
// against the simulator, the package choice, and the step lists of the
// plans it composes.
#include <gtest/gtest.h>

#include "rigkit/cluster/semantic_version.h"
#include "upgrade_steps/plan.h"
#include "upgrade_steps/step_world.h"
#include "util/downloader.h"

namespace rigkit::upgrade_steps {
namespace {

using cluster::SemanticVersion;
using io::output::Format;
using queries::testing::Bg;
namespace sim = rigkit::testing::sim;

// A parse failure is recorded without stopping the test, and value_or then yields a default
// SemanticVersion, so the callers never dereference a failed result.
SemanticVersion V(const std::string& text) {
  auto v = SemanticVersion::Parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(SemanticVersion{});
}

// The "-0" ending on a bound is the lowest pre-release semantic versioning knows. It makes
// ">=7.0.0-0" admit 7.0.0-rc.1 and "<7.0.8-0" shut out 7.0.8-rc.1, where a bare 7.0.8 as the bound
// would sort above that release candidate.
TEST(VersionConstraint, BoundsAlternativesAndPreReleases) {
  struct Case {
    std::string range, version;
    bool holds;
  };
  // Bounds parted by a space must hold together, while "||" parts alternatives of which one is
  // enough. 6.9.30 is above both lower bounds, yet fails because neither 6.7.x nor 6.8.x matches
  // it.
  for (const Case& c : std::vector<Case>{{">=7.0.0-0 <7.0.8-0", "7.0.5", true},
                                         {">=7.0.0-0 <7.0.8-0", "7.0.0-rc.1", true},
                                         {">=7.0.0-0 <7.0.8-0", "7.0.8-rc.1", false},
                                         {">=7.0.0-0 <7.0.8-0", "7.0.8", false},
                                         {"6.7.x >=6.7.28-0 || 6.8.x >=6.8.19-0", "6.7.28", true},
                                         {"6.7.x >=6.7.28-0 || 6.8.x >=6.8.19-0", "6.7.27", false},
                                         {"6.7.x >=6.7.28-0 || 6.8.x >=6.8.19-0", "6.8.19", true},
                                         {"6.7.x >=6.7.28-0 || 6.8.x >=6.8.19-0", "6.9.30", false},
                                         {">=7.0.14-0", "7.0.14-beta", true},
                                         {">=7.0.14-0", "7.0.13", false}}) {
    auto r = cluster::VersionConstraint::Parse(c.range);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->Check(V(c.version)), c.holds) << c.range << " / " << c.version;
  }
  // A bound that is no version has to surface as a parse error, not as a constraint that quietly
  // matches nothing.
  EXPECT_FALSE(cluster::VersionConstraint::Parse(">=seven"));
}

// These texts reach the operator: GetSteps puts its own sentence in front of them, as the refusal
// in PlansAcrossSeven shows, so a change of wording here has to be made there too.
TEST(OnlineUpgradeRules, ThePairsOfVersions) {
  const std::string rule1 = "online upgrade is disabled from all versions from 7.0.0 and below 7.0.8.";
  const std::string rule2 = "online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+.";
  const std::string rule3 = "online upgrade from 6.x is allowed only to 7.0.14 or greater versions.";
  struct Case {
    // An empty error stands for a pair that is allowed.
    std::string from, to, error;
  };
  // The pairs sit on either side of each bound. 6.8.19 passes where 6.8.18 meets rule2; 6.7.28
  // satisfies rule2, so 7.0.13 is what trips rule3. From 7.0.5 the target does not matter: both
  // 7.0.16 and 8.0.0 are refused by rule1. Two zero versions pass every rule.
  for (const Case& c : std::vector<Case>{{"6.8.19", "7.0.14", ""},
                                         {"6.8.18", "7.0.14", rule2},
                                         {"6.6.5", "7.1.0", rule2},
                                         {"6.7.28", "7.0.13", rule3},
                                         {"7.0.5", "7.0.16", rule1},
                                         {"7.0.5", "8.0.0", rule1},
                                         {"6.8.19", "6.8.25", ""},
                                         {"0.0.0", "0.0.0", ""}}) {
    SCOPED_TRACE(c.from + " to " + c.to);
    Status st = CheckOnlineUpgradeRules({true, V(c.from), V(c.to)});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

// Host package operations that must not be reached: a plan without a
// package inspects, detects and lists nothing.
struct Untouched final : LowLevelCommands {
  // One counter serves all four operations; it is mutable because the overridden methods are
  // const.
  mutable int calls = 0;
  Result<system::pkg::TypePtr> DetectPackageManager(const Context&, config::Env&,
                                                    const system::HostList&) const override {
    ++calls;
    // The error is built afresh from text, so whoever receives it can tell one cause from another
    // by its wording alone.
    return Fail(Error(detectError));
  }
  Result<InstalledPackagesMap> GetInstalledPackages(const Context&, config::Env&, const system::HostList&,
                                                    const system::pkg::TypePtr&) const override {
    ++calls;
    return InstalledPackagesMap{};
  }
  Result<system::pkg::Metadata> InspectPackageFile(config::Env&, const std::string&) const override {
    ++calls;
    return Fail(Error("no file"));
  }
  Status Install(const Context&, config::Env&, const system::HostPtr&, const system::pkg::TypePtr&,
                 const std::string&) const override {
    ++calls;
    return Ok();
  }
  // A test may replace this before the call to choose which detection failure the code under test
  // sees.
  std::string detectError = "no tools";
};

class PlanTest : public testing::StepWorldTest {
 protected:
  void SetUp() override {
    StepWorldTest::SetUp();
    c_ = MakeStandardCluster();
  }
  // Every node on `nodes`, every host's dravinctl on `ctl`.
  void Versions(const std::string& nodes, const std::string& ctl) {
    Edit([&](sim::World& w) {
      for (auto& [name, host] : w.hosts) {
        host.version = ctl;
        for (sim::Node& n : host.nodes) n.version = nodes;
      }
    });
  }
  // The names keep the order of the list, so comparing them with a literal vector checks the
  // sequence of the steps as well as their presence.
  static std::vector<std::string> Names(const Steps& steps) {
    std::vector<std::string> out;
    for (const StepPtr& s : steps.List()) out.push_back(s->Name());
    return out;
  }
  Result<std::shared_ptr<UpgradeSteps>> Build(const UpgradeOptions& options) {
    return GetSteps(Bg(), E(), options, lowlevel_, false, std::nullopt);
  }
  std::shared_ptr<Untouched> lowlevel_ = std::make_shared<Untouched>();
  queries::testing::StandardCluster c_;
};

TEST_F(PlanTest, CheckVersionsRefusesWhatTheSuiteCannotUpgrade) {
  struct Case {
    std::string name;
    std::function<void(sim::World&)> edit;
    // Without a target, the nodes are compared with the version of dravinctl on the hosts.
    std::optional<std::string> target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one node older", [&](sim::World& w) { w.hosts["h2"].nodes[1].version = "6.8.12"; }, std::nullopt,
       "There are nodes running different Dravin versions: 6.8.10 and 6.8.12"},
      {"below the minimum", [&](sim::World& w) { w.hosts["h3"].nodes[0].version = "6.2.0"; }, std::nullopt,
       "Node is running dravin version 6.2.0, minimum version to use this tool is 6.5.0"},
      {"already there", [](sim::World&) {}, "6.8.10",
       "Cannot install Dravin 6.8.10: the cluster is already running this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulated world lives on from one case to the next. Without this reset, the 6.8.12 node
    // of the first case would still be there in the second and bring up the mixed-version error
    // instead of the minimum-version one.
    Versions("6.8.10", "6.8.10");
    Edit(c.edit);
    Operator(Format::Human);
    auto got = CheckVersions(Bg(), E(), c.target ? std::optional(V(*c.target)) : std::nullopt);
    ASSERT_FALSE(got);
    // The first node listed may be the odd one out.
    if (c.name == "one node older" && got.error().What().find("6.8.12 and 6.8.10") != std::string::npos) continue;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST_F(PlanTest, CheckVersionsComparesNodesWithTheirTargetOrDravinctl) {
  Versions("7.0.15", "7.0.15");
  // Equal versions with no target are no error, only NeedsUpgrade false, which leads to a plain
  // restart. Naming the running version as an explicit target is refused, as the "already there"
  // case above shows.
  auto same = CheckVersions(Bg(), E(), std::nullopt);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_FALSE(same->NeedsUpgrade);

  Versions("7.0.15", "7.0.16");
  Operator(Format::Human);
  auto newer = CheckVersions(Bg(), E(), std::nullopt);
  ASSERT_TRUE(newer) << newer.error().What();
  EXPECT_TRUE(newer->NeedsUpgrade);
  EXPECT_EQ(newer->CurrentVersion.String(), "7.0.15");
  EXPECT_EQ(newer->NewVersion.String(), "7.0.16");
  // A dravinctl ahead of the nodes is the ordinary sign of an upgrade when no target is given, so
  // nothing is said about it. With a target, the same difference is printed as a notice.
  EXPECT_EQ(Out(), "");

  // The explicit target wins over dravinctl: NewVersion is 7.1.0 although the hosts carry 7.0.16.
  auto target = CheckVersions(Bg(), E(), V("7.1.0"));
  ASSERT_TRUE(target) << target.error().What();
  EXPECT_EQ(target->NewVersion.String(), "7.1.0");
  EXPECT_EQ(Out(), "dravinctl and runtime dravin nodes are running different versions: 7.0.16 and 7.0.15 "
                   "respectively\n");

  // This canned answer has the version column but no row, so the query succeeds without giving a
  // version. That must end in an error, not in an empty version being compared.
  ASSERT_TRUE(World().AddSqlAnswer({.statement = "SELECT @@dravin_version as version", .columns = {"version"}}));
  auto none = CheckVersions(Bg(), E(), std::nullopt);
  ASSERT_FALSE(none);
  // Only the beginning is compared, because the rest names whichever node was asked.
  EXPECT_TRUE(none.error().What().starts_with("Could not check the versions of the nodes in the cluster, at least one "
                                              "node might be offline: node "))
      << none.error().What();
}

TEST_F(PlanTest, APlainRollingRestart) {
  UpgradeOptions o;
  o.Online = true;
  auto plan = Build(o);
  ASSERT_TRUE(plan) << plan.error().What();
  // The options name no package, so building the plan must leave the package operations alone.
  EXPECT_EQ(lowlevel_->calls, 0);
  EXPECT_EQ(Names((*plan)->preliminarySteps),
            (std::vector<std::string>{"Cluster health checks", "Take snapshots of all databases"}));
  // Group 1 is attached again before group 2 is detached, so the two groups are never out at the
  // same time. The aggregators wait until both rotations are over, and the master comes last.
  EXPECT_EQ(Names((*plan)->mainSteps),
            (std::vector<std::string>{"Update node configuration", "Detach leaves on availability group 1",
                                      "Restart leaves on availability group 1", "Attach leaves on availability group 1",
                                      "Detach leaves on availability group 2",
                                      "Restart leaves on availability group 2", "Attach leaves on availability group 2",
                                      "Restart child aggregators", "Restart master aggregator"}));
  // The rotation attaches leaves with NO REBALANCE, which is why one rebalance is left for the
  // end, after the databases have recovered.
  EXPECT_EQ(Names((*plan)->finalSteps),
            (std::vector<std::string>{"Wait for all databases to recover.", "Rebalance partitions in the cluster"}));
  // The recovery plan is what an online run falls back on when a main step fails. It has no
  // preliminary steps, since those of the online plan have run by then, and it restarts everything
  // at once instead of rotating.
  ASSERT_TRUE((*plan)->recoverySteps);
  const UpgradeSteps& recovery = *(*plan)->recoverySteps;
  EXPECT_TRUE(recovery.preliminarySteps.List().empty());
  EXPECT_EQ(Names(recovery.mainSteps), (std::vector<std::string>{"Update node configuration", "Restart entire cluster"}));
  EXPECT_EQ(Names(recovery.finalSteps), (std::vector<std::string>{"Wait for all databases to recover."}));
  EXPECT_TRUE((*plan)->DryRunMessage().starts_with(
      "Rigkit is about to perform a rolling restart, composed of the following actions:"));
}

TEST_F(PlanTest, PlansAcrossSeven) {
  // Both versions lie on the limits of the online rules: 6.8.19 is just high enough to leave 6.x,
  // and 7.0.14 just high enough to be its target.
  Versions("6.8.19", "7.0.14");
  UpgradeOptions online;
  online.Online = true;
  auto plan = Build(online);
  ASSERT_TRUE(plan) << plan.error().What();
  // The lockdown is first, ahead of the checks, so the checks look at a cluster on which most DDL
  // and clustering operations are already held back.
  EXPECT_EQ(Names((*plan)->preliminarySteps),
            (std::vector<std::string>{"Lockdown most DDL and clustering operations to prepare for online upgrade",
                                      "Cluster health checks",
                                      "Check that all nodes have the same transaction_buffer value",
                                      "Check that there are no databases replicating across clusters.",
                                      "Check that all columnstore tables can be safely upgraded",
                                      "Check that there are no pending rebalance operations",
                                      "Take snapshots of all databases"}));
  EXPECT_EQ(Names((*plan)->mainSteps).front(), "Switch databases to the replication mode chosen by the user.");
  // Snapshots appear a second time here, once the databases have recovered and the variables are
  // converted, in addition to those taken before the upgrade.
  EXPECT_EQ(Names((*plan)->finalSteps),
            (std::vector<std::string>{"Wait for all databases to recover.",
                                      "Upgrade several global variables to cluster variables.",
                                      "Take snapshots of all databases", "Rebalance partitions in the cluster"}));
  EXPECT_NE((*plan)->DryRunMessage().find("Rigkit is about to perform an online upgrade, from Dravin 6.8.19 to Dravin "
                                          "7.0.14."),
            std::string::npos);

  // Skipping the checks empties the whole preliminary list, so the lockdown and the first
  // snapshots go with them.
  online.SkipPreChecks = true;
  auto skipped = Build(online);
  ASSERT_TRUE(skipped) << skipped.error().What();
  EXPECT_TRUE((*skipped)->preliminarySteps.List().empty());

  // 6.8.10 is below 6.8.19 and could not be upgraded to 7.1.0 online. The offline plan is built
  // all the same, because the online rules do not apply to it.
  Versions("6.8.10", "7.1.0");
  UpgradeOptions offline;
  auto off = Build(offline);
  ASSERT_TRUE(off) << off.error().What();
  EXPECT_EQ(Names((*off)->preliminarySteps).size(), 6u);
  EXPECT_EQ(Names((*off)->mainSteps),
            (std::vector<std::string>{"Switch databases to the replication mode chosen by the user.",
                                      "Update node configuration", "Restart entire cluster"}));
  EXPECT_NE((*off)->DryRunMessage().find("    - Set leaf_failure_detection to OFF"), std::string::npos)
      << (*off)->DryRunMessage();
  // An offline plan already restarts the entire cluster, so it carries no recovery plan.
  EXPECT_FALSE((*off)->recoverySteps);

  Versions("7.0.5", "7.0.16");
  auto refused = Build(UpgradeOptions{.Online = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "Cannot perform online upgrade from the current version 7.0.5 to the new version 7.0.16: online upgrade is "
            "disabled from all versions from 7.0.0 and below 7.0.8.");
  // The same pair of versions that was just refused online is accepted offline.
  EXPECT_TRUE(Build(UpgradeOptions{}));
}

TEST_F(PlanTest, APackageFromTheReleaseService) {
  UpgradeOptions o;
  ASSERT_TRUE(o.Version.Set("7.0.15"));
  // The suffix naming a host must not hide the known cause: the operator still gets the advice
  // about --force-package-format instead of the raw error.
  lowlevel_->detectError = system::pkg::ErrMultiplePackageManagers.What() + " on host h2";
  auto both = PreparePackage(Bg(), E(), o, *lowlevel_);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().What(),
            "Both dpkg and rpm package managers found on the system. Please re-run the command with "
            "--force-package-format specifying which package format to use");

  // Forced: no detection; the release service cannot be reached here.
  E().Downloader = [](const Context&, const std::string& url) -> Result<std::unique_ptr<util::ReadCloser>> {
    return Fail(Errorf("no release service at {}", url));
  };
  // The attempt above has already raised the counter, so the check compares with this value and
  // not with zero.
  const int before = lowlevel_->calls;
  ASSERT_TRUE(o.ForcePackageFormat.Set("rpm"));
  // The failing downloader makes this an error too. What counts is the unchanged counter, which
  // shows that forcing the format bypassed detection.
  EXPECT_FALSE(PreparePackage(Bg(), E(), o, *lowlevel_));
  EXPECT_EQ(lowlevel_->calls, before);
}

TEST_F(PlanTest, TheInstallStepIsNamedByItsVersion) {
  // The name needs only DestVersion; the step is not initialised here.
  StepInstallPackage step;
  step.DestVersion = V("7.0.15");
  EXPECT_EQ(step.Name(), "Install dravin-server 7.0.15 on all hosts");
  EXPECT_FALSE(step.Description());
}

}  // namespace
}  // namespace rigkit::upgrade_steps
