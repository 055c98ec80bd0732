// enable-high-availability of the built dravin-admin over loopback SSH hosts
// running the dravinctl simulator: the reads through the master, the checks,
// the pairing and the four phases of the change.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "e2e/admin/lab_suite.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

// Both arguments are evaluated a second time when the check fails, to print them, so pass
// expressions without side effects.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// Given to each leaf that Build adds, so a test can search the command's output for it and prove
// it was not printed.
constexpr const char* kLeafPassword = "leaf-root-pw";

// One leaf for Build to add. The host is a zero-based index into the lab, so index 1 is the second
// host. Two leaves may share a host if their ports differ.
struct LeafSpec {
  size_t host;
  int64_t port;
  std::string processState = "Running";
};

// Fixture with a simulated cluster on three hosts. Build sets the starting state and Figures
// adjusts one leaf of it. After the command has run, World and Groups read the resulting cluster,
// and Changes reads what the hosts were asked to do.
class HighAvailability : public LabSuite<3> {
 public:
  // A fatal assertion returns only from the function it stands in, so the base's failure has to be
  // looked up before Build uses the lab. ChecksOverTheMasterFigures also calls this directly, to
  // start each case from the same cluster.
  void SetUp() override {
    LabSuite<3>::SetUp();
    if (HasFatalFailure()) return;
    // Two leaves on each of hosts 2 and 3.
    Build({{1, 3306}, {1, 3307}, {2, 3306}, {2, 3307}}, {"orders", "we`ird"});
  }
  // A master on host 1 and the leaves, all in group 1 at redundancy 1.
  void Build(const std::vector<LeafSpec>& leaves, const std::vector<std::string>& databases) {
    // Starts over from a lone master, so a test may call Build again to replace the leaves that
    // SetUp made.
    auto ids = Lab().Reset({{.host = 0, .role = "Master"}});
    ASSERT_TRUE(ids) << ids.error().What();
    // Databases are cleared before the requested ones are added, so the cluster holds only those
    // the caller names and the restore counts start afresh.
    ASSERT_TRUE(Lab().World().Update([&](testing::sim::World& w) {
      w.cluster.redundancy = 1;
      w.cluster.databases.clear();
      w.sql.clear();
      return Ok();
    }));
    for (const auto& db : databases) ASSERT_TRUE(Lab().World().AddDatabase(db));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Lab().World().SecureKey(Lab().SimHost(i)));
    // Each leaf starts in group 1, so a group 2 seen later comes from the command. The memberHost
    // set here is the name that Figures and Leaf go by, not the simulator's own host name.
    for (const auto& l : leaves) {
      auto id = Lab().World().AddNode(Lab().SimHost(l.host), {.role = "Leaf",
                                                              .port = l.port,
                                                              .processState = l.processState,
                                                              .availabilityGroup = 1,
                                                              .password = kLeafPassword,
                                                              .memberHost = Lab().Hostname(l.host)});
      ASSERT_TRUE(id) << id.error().What();
    }
  }
  // Changes the MV_NODES figures of the leaf at host:port.
  void Figures(size_t host, int64_t port, const std::function<void(testing::sim::Member&)>& fn) {
    // A host and port that match no leaf return an error instead of Ok, so a mistyped leaf is not
    // mistaken for an applied change.
    ASSERT_TRUE(Lab().World().Update([&](testing::sim::World& w) -> Status {
      for (auto& m : w.cluster.members) {
        if (m.role == "Leaf" && m.host == Lab().Hostname(host) && m.port == port) {
          fn(m);
          return Ok();
        }
      }
      return Fail(Error("no such leaf"));
    }));
  }
  // The host:port form in which the command names a leaf in its plan and its errors.
  std::string Leaf(size_t host, int64_t port) const { return fmt::format("{}:{}", lab_->Hostname(host), port); }
  // Returns a snapshot, so call it again after each command. ASSERT macros need a void function,
  // so a failed read is recorded as a non-fatal failure and an empty world is returned.
  testing::sim::World World() const {
    auto w = lab_->World().Read();
    EXPECT_TRUE(w) << w.error().What();
    return w ? *w : testing::sim::World{};
  }
  // Leaves counted by availability group. A group without leaves has no entry, so comparing whole
  // maps also rules out a leaf in an unexpected group.
  std::map<int64_t, int> Groups() const {
    std::map<int64_t, int> out;
    // The loop binds to a member of the temporary that World returns, which keeps the whole
    // temporary alive until the loop ends.
    for (const auto& m : World().cluster.members) {
      if (m.role == "Leaf") ++out[m.availabilityGroup];
    }
    return out;
  }
  // The subcommands the simulator saw that change the cluster.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    // Calls are kept in the order the lab lists them, which the main test relies on. The leading
    // colon and space tie a match to the subcommand right after the host name. RESTORE REDUNDANCY
    // has no such prefix because it is matched as SQL text within a call.
    for (const auto& c : lab_->Calls()) {
      for (const char* s : {": update-config", ": remove-leaf", ": add-leaf", "RESTORE REDUNDANCY"}) {
        if (c.find(s) != std::string::npos) out.push_back(c);
      }
    }
    return out;
  }
};

TEST_F(HighAvailability, MovesOneLeafOfEachCrossHostPairAndRestoresRedundancy) {
  auto r = Lab().Admin({"enable-high-availability", "--yes", "-vvv"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string moved1 = Leaf(2, 3306), moved2 = Leaf(2, 3307);
  // Matched as one piece of text, which pins the order of the phases, the blank lines and the
  // question at the end.
  EXPECT_HAS(r.out,
             "rigkit will perform the following actions to upgrade the cluster to redundancy 2\n"
             "  · Configure the cluster to enable redundancy\n\n"
             "  · Remove leaves that will be re-assigned to availability group 2\n"
             "    - remove leaf " + moved1 + "\n"
             "    - remove leaf " + moved2 + "\n\n"
             "  · Re-add leaves to be assigned to availability group 2\n"
             "    - add leaf " + moved1 + " into availability group 2\n"
             "    - add leaf " + moved2 + " into availability group 2\n\n"
             "  · Restore redundancy on each database\n"
             "    - Restore redundancy on database \"orders\"\n"
             "    - Restore redundancy on database \"we`ird\"\n\n"
             "Would you like to continue?");
  for (const std::string& line : std::vector<std::string>{"✓ Set cluster redundancy level to 2", "✓ Removed leaf " + moved1 + " from cluster",
        "✓ Re-added leaf " + moved2 + " to cluster", "✓ Executed `RESTORE REDUNDANCY ON \"we`ird\"`",
        "Operation completed successfully"}) {
    EXPECT_HAS(r.out, line);
  }
  // The leaves are added back with their password, yet neither stream may show it, even at -vvv.
  EXPECT_FALSE(Has(r.out + r.err, kLeafPassword));

  testing::sim::World w = World();
  EXPECT_EQ(w.cluster.redundancy, 2);
  EXPECT_EQ(Groups(), (std::map<int64_t, int>{{1, 2}, {2, 2}}));
  for (const auto& db : w.cluster.databases) EXPECT_EQ(db.redundancyRestores, 1) << db.name;

  const std::string master = Lab().SimHost(0);
  auto changes = Changes();
  // One update-config, two remove-leaf, two add-leaf and two restores make seven. This is fatal
  // because the lines below index up to changes[6].
  ASSERT_EQ(changes.size(), 7u) << ::testing::PrintToString(changes);
  EXPECT_EQ(changes[0], master + ": update-config --key redundancy_level --value 2 --set-global");
  EXPECT_EQ(changes[1], master + ": remove-leaf --host " + Lab().Hostname(2) + " --port 3306 --force");
  EXPECT_EQ(changes[2], master + ": remove-leaf --host " + Lab().Hostname(2) + " --port 3307 --force");
  // Matched only up to the flag, so the value that follows --secure-password is left open.
  EXPECT_HAS(changes[3], master + ": add-leaf --host " + Lab().Hostname(2) + " --port 3306 --secure-password ");
  // No group is passed to add-leaf; that the leaves still land in group 2 is shown by the Groups
  // check above.
  EXPECT_FALSE(Has(changes[3], "--availability-group"));
  // A backtick inside a quoted SQL name is written twice, so we`ird becomes `we``ird`. The plan
  // and progress lines show the name undoubled.
  EXPECT_HAS(changes[6], "RESTORE REDUNDANCY on `we``ird`");

  // The master now answers redundancy 2.
  auto q = Lab().Admin({"query", "--dravin-id", World().hosts.at(master).nodes.at(0).dravinId, "--sql",
                        "SHOW VARIABLES LIKE 'redundancy_level'", "--yes", "--json"});
  EXPECT_EQ(q.code, 0) << q.err;
  EXPECT_HAS(q.out, "\"2\"");
}

TEST_F(HighAvailability, ChecksOverTheMasterFigures) {
  struct Case {
    const char* name;
    std::function<void(HighAvailability&)> setup;
    std::vector<std::string> flags;
    int code;  // 2: every check passed and the plan was declined
    std::string err;
  };
  const std::string leaf = Leaf(1, 3306);
  // The limits are tested on both sides: 500 of 1000 MB of table memory used passes and 501 fails,
  // while 500 of 1000 MB of disk free passes and 499 fails. A figure of -1 stands for unknown. The
  // 501 case also passes both skip flags, to show that neither turns off the memory check.
  const std::vector<Case> cases = {
      {"half the table memory used", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.maxTableMemoryMB = 1000; m.tableMemoryUsedMB = 500; }); },
       {}, 2, ""},
      {"one megabyte more", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.maxTableMemoryMB = 1000; m.tableMemoryUsedMB = 501; }); },
       {"--skip-disk-check", "--skip-colocate-check"}, 1,
       "Leaf " + leaf + " is using more than 50% of its configured maximum table memory. Each leaf must have at "
       "least 50% of its memory free in order to enable high availability\n"},
      {"table memory unknown", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.tableMemoryUsedMB = -1; }); }, {}, 1,
       "failed to get TABLE_MEMORY_USED_MB for " + leaf + "\n"},
      {"maximum unknown", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.maxTableMemoryMB = -1; }); }, {}, 1,
       "failed to get MAX_TABLE_MEMORY_MB for " + leaf + "\n"},
      {"half the disk free", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.totalDiskMB = 1000; m.availableDiskMB = 500; }); },
       {}, 2, ""},
      {"less than half the disk free",
       [](auto& t) {
         // Two leaves run short, on different hosts, so the message has to list both rather than
         // stop at the first.
         t.Figures(1, 3306, [](auto& m) { m.totalDiskMB = 1000; m.availableDiskMB = 499; });
         t.Figures(2, 3307, [](auto& m) { m.totalDiskMB = 1000; m.availableDiskMB = 10; });
       },
       {}, 1,
       "The following leaves have less than 50% of their disk space free: " + leaf + ", " + Leaf(2, 3307) +
           ".\n\nEach leaf will use twice as much disk space after upgrading to high availability. Re-run the command "
           "with the --skip-disk-check flag to skip this check if you are sure that each leaf node has enough "
           "space.\n"},
      {"short of disk, skipped", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.availableDiskMB = 1; }); },
       {"--skip-disk-check"}, 2, ""},
      {"disk unknown", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.totalDiskMB = -1; }); }, {}, 1,
       "failed to get TOTAL_DATA_DISK_MB for " + leaf + "\n"},
      {"disk unknown, skipped", [](auto& t) { t.Figures(1, 3306, [](auto& m) { m.availableDiskMB = -1; }); },
       {"--skip-disk-check"}, 2, ""},
      {"three of four leaves on one host",
       [](auto& t) { t.Build({{1, 3306}, {1, 3307}, {1, 3308}, {2, 3306}}, {}); }, {}, 1,
       "Host " + Lab().Hostname(1) + " has more than half of the total number of leaves, so co-located leaves will "
       "have to be paired.\n\nThis means that this host would become a single point of failure. If you are running "
       "a test cluster and want to proceed with pairing co-located leaves, re-run the command with the "
       "--skip-colocate-check flag to skip this check.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the cluster so that figures changed by the previous case do not carry over into
    // this one.
    SetUp();
    c.setup(*this);
    // Without --yes, a case whose checks all pass ends as declined with code 2, so no case goes on
    // to change the cluster.
    std::vector<std::string> args{"enable-high-availability", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Lab().Admin(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code == 1) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
    // Holds for both outcomes: a failed check and a declined plan each leave the cluster as it
    // was.
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(World().cluster.redundancy, 1);
  }
}

TEST_F(HighAvailability, CoLocatedLeavesPairWhenTheCheckIsSkipped) {
  // Three of four leaves share a host, which the co-location check refuses unless it is skipped.
  Build({{1, 3306}, {1, 3307}, {1, 3308}, {2, 3306}}, {"orders"});
  auto r = Lab().Admin({"enable-high-availability", "--skip-colocate-check", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // One leaf of the crowded host pairs with the other host's; the two left
  // on the crowded host pair with each other.
  EXPECT_HAS(r.out, "    - remove leaf " + Leaf(2, 3306) + "\n    - remove leaf " + Leaf(1, 3308) + "\n\n");
  EXPECT_EQ(Groups(), (std::map<int64_t, int>{{1, 2}, {2, 2}}));
}

TEST_F(HighAvailability, NotOnlineLeavesAreAskedAbout) {
  // One stopped leaf leaves three online, an odd number that cannot be split into pairs.
  Build({{1, 3306}, {1, 3307}, {2, 3306}, {2, 3307, "Stopped"}}, {"orders"});
  auto r = Lab().Admin({"enable-high-availability", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out,
             "The following leaves are not online:\n  · " + Leaf(2, 3307) +
                 "\nWould you like to enable high availability using the remaining leaf nodes?");
  // --yes accepts going on with the remaining leaves, but the even-number check then fails before
  // the plan is put to the user.
  EXPECT_FALSE(Has(r.out, "Would you like to continue?"));
  EXPECT_EQ(r.err,
            "An even number of online leaves is required to enable high availability. This cluster has 3 online leaf "
            "nodes\n");
  // Declined in JSON mode: the refusal record, exit 2, nothing changed.
  r = Lab().Admin({"enable-high-availability", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  EXPECT_TRUE(Changes().empty());
}

TEST_F(HighAvailability, WithoutOnlineLeavesOnlyRedundancyIsSetAndRestored) {
  Build({}, {"orders", "stock"});
  auto r = Lab().Admin({"enable-high-availability", "--yes", "--user", "admin", "-p", "secret-pw"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "The user flag is deprecated. It will be ignored.\n");
  EXPECT_HAS(r.out, "The password flag is deprecated. It will be ignored.\n");
  EXPECT_HAS(r.out,
             "rigkit will perform the following actions to upgrade the cluster to redundancy 2\n"
             "  · Configure the cluster to enable redundancy\n\n"
             "  · Restore redundancy on each database\n");
  // With no leaves to move, the plan drops the remove and re-add phases instead of printing them
  // empty.
  EXPECT_FALSE(Has(r.out, "Remove leaves"));
  EXPECT_FALSE(Has(r.out + r.err, "secret-pw"));
  testing::sim::World w = World();
  EXPECT_EQ(w.cluster.redundancy, 2);
  for (const auto& db : w.cluster.databases) EXPECT_EQ(db.redundancyRestores, 1) << db.name;

  // JSON mode: no notes, one document.
  Build({}, {});
  r = Lab().Admin({"enable-high-availability", "--yes", "--json", "--user", "admin", "-p", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  // Comparing the whole output shows that the deprecation notes are left out in JSON mode.
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(HighAvailability, ALeafOfNoRegisteredHostStopsBeforeAnyChange) {
  // Three leaves here and one on host9 below make four, with no host holding more than half, so
  // neither the even-number check nor the co-location check can be what stops the command.
  Build({{1, 3306}, {1, 3307}, {2, 3306}}, {});
  // A host the world knows but no one registered.
  ASSERT_TRUE(Lab().World().AddHost("host9", {"127.0.0.99"}));
  ASSERT_TRUE(Lab().World().AddNode("host9", {.role = "Leaf", .port = 3306, .availabilityGroup = 1,
                                              .memberHost = "127.0.0.99"}));
  auto r = Lab().Admin({"enable-high-availability", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Leaf 127.0.0.99:3306 does not match any running node on a registered host. Register its host with "
            "dravin-rigkit-config, or start the node, and run the command again\n");
  // The unmatched leaf has to be found before the first phase, as the redundancy level and the
  // other leaves must stay untouched.
  EXPECT_TRUE(Changes().empty());
}

}  // namespace
}  // namespace rigkit::e2e::admin
