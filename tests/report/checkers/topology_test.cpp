/*
 * Checks what the topology checkers say about leaves, aggregators, partitions, orphaned databases
 * and tables, and round-trip latency as the master aggregator sees them. Each case starts from one
 * ready-made cluster report and applies a Change, a function that overwrites or removes part of
 * the stored answers before the checker runs. Most changes touch host-a, where the master's own
 * answers are stored. Two formatting helpers and FindOutliers are also called directly, because
 * their results appear inside the findings.
 */
#include "report/checkers/topology.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>

#include "checker_run.h"
#include "report/checkers/helpers/values.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using nlohmann::ordered_json;
using testing::QueryRecord;
using testing::QueryRow;
using testing::ReportBuilder;
using Change = std::function<void(ReportBuilder&)>;

const std::string kM = "host-a:3306 (A1F0C3D2E4)";  // the master's label
// The master's bare ID. Some findings name it and others the label above, occasionally both in one
// line, so the two must not be swapped in the expected texts.
const std::string kMID = testing::kMasterID;
// In this suite the gate findings are expected only where the report has no master or two of them;
// the tables with a single master do not list them.
const Result kGateD{Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"};
const Result kGateE{Status::Failure,
                    "Failed to detect whether dravinctl is install on host host-e: No collector found with ID "
                    "dravinctlInfo on host host-e"};

// The cluster report with the case's changes.
ReportBuilder cluster(const Change& change = nullptr) {
  auto b = testing::ClusterReport();
  // A Change built from nullptr is an empty function and tests false, so cluster() without an
  // argument returns the report as it is.
  if (change) change(b);
  return b;
}

// Replaces one statement's rows in the master's topology.
Change topology(const char* statement, std::vector<QueryRow> rows) {
  // Captures by copy, because the change runs after this function has returned and its `rows` are
  // gone. `statement` is copied as a pointer only, so callers must pass text that lives on, such
  // as a literal.
  return [=](ReportBuilder& b) {
    // Works on a copy of the stored answers and puts the whole back, so the master's other
    // statements keep their rows and just the named one changes.
    auto data = *b.hosts["host-a"]["clusterTopology"].data;
    data[kMID][statement] = QueryRecord(kMID, rows);
    b.Data("host-a", "clusterTopology", data);
  };
}

// All leaves share port 3307, so in these cases the host alone tells them apart. Latency is text,
// as stored, which lets a case pass values such as "slow" or "nan".
QueryRow leaf(const std::string& host, const char* state, const std::string& latency, const char* group = "1") {
  return {{"Host", host}, {"Port", "3307"}, {"State", state}, {"Availability_Group", group},
          {"Average_Roundtrip_Latency_ms", latency}};
}

// Online leaves on hosts h1, h2, ... with these latencies.
Change latencies(const std::vector<std::string>& values) {
  // Hosts are numbered from 1, so the ninth value belongs to h9; the expected maps rely on this.
  std::vector<QueryRow> rows;
  for (std::size_t i = 0; i < values.size(); ++i) rows.push_back(leaf("h" + std::to_string(i + 1), "online", values[i]));
  return topology("ShowLeaves", rows);
}

// The master's SHOW PARTITIONS ON db1.
Change partitions(std::vector<QueryRow> rows) {
  return [=](ReportBuilder& b) {
    auto data = *b.hosts["host-a"]["showPartitions"].data;
    // Replaces the master's whole entry, which leaves db1 as its only database; the nested pairs
    // become a JSON object keyed by database name.
    data[kMID] = {{"db1", QueryRecord(kMID, rows)}};
    b.Data("host-a", "showPartitions", data);
  };
}

Change redundancyLevel(const char* level) {
  // Overwrites all of host-a's showVariables with a single record that holds this one variable, so
  // no other setting can influence the case.
  return [=](ReportBuilder& b) {
    b.Data("host-a", "showVariables",
           ordered_json::array({QueryRecord(kMID, {{{"Variable_name", "redundancy_level"}, {"Value", level}}})}));
  };
}

// Numbers are written with the fewest digits that read back to the same double, hence
// 0.30000000000000004 for 0.1 + 0.2. The exponent form starts at 1e6 and below 0.0001: 999999
// stays plain, 1e6 becomes 1e+06 and 0.00001 becomes 1e-05. Map keys are sorted by byte value,
// which places H0 before h1.
TEST(TopologyValues, FloatTextAndMaps) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},         {3, "3"},           {1.5, "1.5"},        {0.1 + 0.2, "0.30000000000000004"},
      {999999, "999999"}, {1e6, "1e+06"},   {1234567.5, "1.2345675e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}, {123456.7, "123456.7"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(helpers::FloatText(v), want) << v;
  EXPECT_EQ(helpers::FloatMapText({}), "map[]");
  EXPECT_EQ(helpers::FloatMapText({{"h2", 3}, {"h1", 1.5}, {"H0", 1e6}}), "map[H0:1e+06 h1:1.5 h2:3]");
}

// These checkers need exactly one master, found by its role among the nodes of all hosts. Without
// one they end in a Skip, with two in a Failure that names both IDs in host order. Either comes
// after the gate findings of host-d and host-e, because those hosts had to be searched too.
TEST(TopologyCheckers, MasterlessAndTwoMasterReports) {
  const Result skip{Status::Skip, "Skipping check because report contains no master aggregator"};
  const Result two{Status::Failure, std::string("report contains more than one master aggregator: nodes ") +
                                        testing::kMasterID + ", " + testing::kLeafC1ID};
  // The list is written by hand, so a new checker that depends on the master has to be added here
  // to be covered.
  for (const char* id : {"leafAverageRoundtripLatency", "leafPairs", "leavesNotOnline", "offlineAggregators",
                         "orphanDatabases", "orphanTables", "unmappedMasterPartitions", "userDatabaseRedundancy"}) {
    testhelp::RunTable(id, {
                               {"no master", cluster([](ReportBuilder& b) {
                                  // Keeps the former master's ID and port and changes its role to
                                  // Aggregator, so the role alone decides.
                                  b.Nodes("host-a", {{testing::kMasterID, dravin::role::Role::Aggregator, 3306, 0},
                                                     {testing::kLeafA1ID, dravin::role::Role::Leaf, 3307, 1}});
                                }),
                                {kGateD, kGateE, skip}},
                               {"two masters", cluster([](ReportBuilder& b) {
                                  // Gives host-c a list with a single node that carries a leaf's
                                  // ID and the Master role, in addition to host-a's real master.
                                  b.Nodes("host-c", {{testing::kLeafC1ID, dravin::role::Role::Master, 3306, 0}});
                                }),
                                {kGateD, kGateE, two}},
                           });
  }
}

// The two checkers judge states differently. For a leaf anything but the exact text "online" is a
// Failure, so "Online" fails as well, and the text repeats the state. For an aggregator only
// "offline" fails, and "attaching" passes.
TEST(TopologyCheckers, LeavesAndAggregators) {
  // This form has the bare ID in both places. offlineAggregators ends the same sentence with the
  // label, so its case spells the text out instead of using this constant.
  const Result topologyMissing{Status::Warning, "clusterTopology unavailable on node " + kMID +
                                                    ": cluster topology not found for node " + kMID};
  testhelp::RunTable(
      "leavesNotOnline",
      {
          {"fixture", cluster(), {{Status::Failure, "leaf node on host host-c and port 3307 is offline"}}},
          {"states in row order, the case matters",
           cluster(topology("ShowLeaves", {leaf("x", "online", "1"), leaf("y", "offline", "1"),
                                           leaf("z", "detached", "1"), leaf("w", "Online", "1")})),
           {{Status::Failure, "leaf node on host y and port 3307 is offline"},
            {Status::Failure, "leaf node on host z and port 3307 is detached"},
            {Status::Failure, "leaf node on host w and port 3307 is Online"}}},
          {"topology not collected", cluster([](ReportBuilder& b) { b.Error("host-a", "clusterTopology", "boom"); }),
           {{Status::Warning, "clusterTopology unavailable on node host-a: boom"}}},
          {"no entry for the master",
           cluster([](ReportBuilder& b) { b.Data("host-a", "clusterTopology", ordered_json::object()); }),
           {topologyMissing}},
          {"SHOW LEAVES failed", cluster([](ReportBuilder& b) {
             auto data = *b.hosts["host-a"]["clusterTopology"].data;
             data[kMID]["ShowLeaves"] = testing::QueryFailure(kMID, "Leaf error");
             // The master's entry still exists and only one of its statements failed, so the
             // warning names SHOW LEAVES and not the whole topology.
             b.Data("host-a", "clusterTopology", data);
           }),
           {{Status::Warning, "SHOW LEAVES unavailable on node " + kMID + ": Leaf error"}}},
      });
  testhelp::RunTable(
      "offlineAggregators",
      {
          {"fixture", cluster(), {}},
          {"only offline fails",
           cluster(topology("ShowAggregators", {{{"Host", "a"}, {"Port", "1"}, {"State", "offline"}},
                                                {{"Host", "b"}, {"Port", "2"}, {"State", "attaching"}}})),
           {{Status::Failure, "aggregator node on host a and port 1 is offline"}}},
          {"no entry names the master's label",
           cluster([](ReportBuilder& b) { b.Data("host-a", "clusterTopology", ordered_json::object()); }),
           {{Status::Warning,
             "clusterTopology unavailable on node " + kMID + ": cluster topology not found for node " + kM}}},
      });
}

// The setting is read first. With redundancy_level 1 the checker stops at a Note, although the
// same cluster's host-b would fail with the fixture's setting. Otherwise all leaves of a host must
// share one availability group; several leaves of the same group on one host are fine, online or
// not.
TEST(TopologyCheckers, LeafPairs) {
  testhelp::RunTable(
      "leafPairs",
      {
          {"fixture", cluster(), {{Status::Failure, "Multiple availability groups found on host-b"}}},
          {"redundancy 1", cluster(redundancyLevel("1")), {{Status::Note, "redundancy_level = 1"}}},
          {"one group per host, two leaves of one",
           cluster(topology("ShowLeaves", {leaf("x", "online", "1", "1"), leaf("x", "offline", "1", "1"),
                                           leaf("y", "online", "1", "2")})),
           {}},
          {"variables not collected", cluster([](ReportBuilder& b) { b.Remove("host-a", "showVariables"); }),
           {{Status::Warning,
             "showVariables unavailable on host host-a: No collector found with ID showVariables on host host-a"}}},
          {"no entry for the master",
           cluster([](ReportBuilder& b) { b.Data("host-a", "showVariables", ordered_json::array()); }),
           {{Status::Warning, "showVariables unavailable on node " + kMID +
                                  ": Could not find `SHOW VARIABLES` result for master aggregator node " + kMID}}},
          {"the master's statement failed",
           cluster([](ReportBuilder& b) {
             // The record is present but holds an error, so its text is reported. An empty array,
             // as in the case before, instead gives the "Could not find" warning.
             b.Data("host-a", "showVariables", ordered_json::array({testing::QueryFailure(kMID, "denied")}));
           }),
           {{Status::Warning, "showVariables unavailable on node " + kMID + ": denied"}}},
          {"no redundancy_level",
           cluster([](ReportBuilder& b) {
             // A valid answer with some other variable in it, to tell a missing setting apart from
             // a missing answer.
             b.Data("host-a", "showVariables",
                    ordered_json::array({QueryRecord(kMID, {{{"Variable_name", "x"}, {"Value", "1"}}})}));
           }),
           {{Status::Warning,
             "redundancy_level unavailable on node " + kMID + ": redundancy_level not found in `SHOW VARIABLES` output"}}},
      });
}

// Only online leaves are judged. A latency of NULL or 0 gets a Failure with an explaining Note,
// one above 10 ms a Warning, and the rest of the work is a search for outliers by quartiles, whose
// result names the hosts in a map.
TEST(TopologyCheckers, LeafAverageRoundtripLatency) {
  const std::string tail = ") in leaf Average_Roundtrip_Latency_ms. Check SHOW LEAVES.";
  auto mild = [&](const std::string& map) { return Result{Status::Failure, "Mild outliers detected (" + map + tail}; };
  auto extreme = [&](const std::string& map) {
    return Result{Status::Failure, "Extreme outliers detected (" + map + tail};
  };
  // Adding a ninth value leaves the quartiles at 1 and 2, so the IQR is 1. With the usual factors
  // of 1.5 and 3 the fences lie at 2 + 1.5 = 3.5 and 2 + 3 = 5: 3.6 is mild, 3.5 lies on the fence
  // and passes, 5.5 is extreme.
  const std::vector<std::string> eight = {"1", "1", "1", "1", "2", "2", "2", "2"};
  auto with = [&](const std::string& last) {
    auto v = eight;
    v.push_back(last);
    return latencies(v);
  };
  // With six values of 1 and one of 3 both quartiles are 1, so the fences meet at 1 and the 3 is
  // extreme at once. With three leaves the largest value pulls the upper quartile along and cannot
  // pass the fence. The 0 of h1 is left out of the statistics; the other seven again have an IQR
  // of 0, so 12.5 is reported both as above 10 ms and as an outlier. If no readable latency
  // remains, the outlier search itself reports its empty input.
  testhelp::RunTable(
      "leafAverageRoundtripLatency",
      {
          {"fixture", cluster(),
           {{Status::Warning,
             "leaf node host-b:3308 has 12 Average_Roundtrip_Latency_ms, which is greater than 10 ms"},
            {Status::Failure, "leaf node host-c:3306 has an average roundtrip latency of NULL"},
            {Status::Note, "when the average roundtrip latency is NULL, it means that the leaf is disconnected from "
                           "the Master Aggregator"}}},
          {"3.6 is a mild outlier", cluster(with("3.6")), {mild("map[h9:3.6]")}},
          {"3.5 is on the fence", cluster(with("3.5")), {}},
          {"5.5 is extreme", cluster(with("5.5")), {extreme("map[h9:5.5]")}},
          {"an IQR of 0", cluster(latencies({"1", "1", "1", "1", "1", "1", "3"})), {extreme("map[h7:3]")}},
          {"three leaves never give one", cluster(latencies({"0.1", "0.2", "9"})), {}},
          {"0 stays out of the statistics, above 10 warns",
           cluster(latencies({"0", "1", "1", "1", "1", "1", "1", "12.5"})),
           {{Status::Failure, "leaf node h1:3307 has an average roundtrip latency of 0"},
            {Status::Note, "when the average roundtrip latency is 0, it can mean heartbeats between the Master "
                           "Aggregator and Leaf are not working as expected"},
            {Status::Warning, "leaf node h8:3307 has 12.5 Average_Roundtrip_Latency_ms, which is greater than 10 ms"},
            extreme("map[h8:12.5]")}},
          {"no online leaf",
           cluster(topology("ShowLeaves", {leaf("x", "offline", "1"), leaf("y", "online", "slow")})),
           {{Status::Warning, "Average_Roundtrip_Latency_ms unavailable on host y: parsing \"slow\": invalid syntax"},
            {Status::Warning, "can not find Average_Roundtrip_Latency_ms outliers Input must not be empty."}}},
          {"nan and inf are no latency",
           cluster(topology("ShowLeaves", {leaf("x", "online", "nan"), leaf("y", "online", "inf")})),
           {{Status::Warning, "Average_Roundtrip_Latency_ms unavailable on host x: parsing \"nan\": not a finite number"},
            {Status::Warning, "Average_Roundtrip_Latency_ms unavailable on host y: parsing \"inf\": not a finite number"},
            {Status::Warning, "can not find Average_Roundtrip_Latency_ms outliers Input must not be empty."}}},
          {"the host keeps its later leaf's latency",
           cluster(topology("ShowLeaves", {leaf("h1", "online", "1"), leaf("h2", "online", "1"),
                                           leaf("h3", "online", "1"), leaf("h4", "online", "1"),
                                           leaf("h5", "online", "9"), leaf("h5", "online", "1")})),
           {extreme("map[]")}},
      });
  // The values of the 3.6 case in mixed order, so the function cannot depend on sorted input.
  auto o = FindOutliers({2, 1, 1, 1, 2, 1, 2, 2, 3.6});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Mild, std::vector<double>{3.6});
  EXPECT_TRUE(o->Extreme.empty());
  // Empty input gives no result at all, which is distinct from a result without outliers.
  EXPECT_FALSE(FindOutliers({}));
}

// The rebalance checker tries every host and therefore reports host-d and host-e as unreadable,
// while orphanDatabases reads the master only and does not mention them.
TEST(TopologyCheckers, RebalanceAndOrphanDatabases) {
  // Replaces all of host-a's plans; the argument maps a node ID to its databases, each with a
  // query record.
  auto plans = [](ordered_json data) { return [=](ReportBuilder& b) { b.Data("host-a", "explainRebalancePartitions", data); }; };
  const Result unreadD{Status::Warning, "EXPLAIN REBALANCE PARTITIONS unavailable on host host-d: No collector found "
                                        "with ID explainRebalancePartitions on host host-d"};
  const Result unreadE{Status::Warning, "EXPLAIN REBALANCE PARTITIONS unavailable on host host-e: No collector found "
                                        "with ID explainRebalancePartitions on host host-e"};
  // What a row says is of no matter here: one row or more means the database has something to
  // move.
  const QueryRow move = {{"Action", "COPY PARTITION"}};
  // The count is of databases and not of rows: a has none, b two and c one, which makes 2. Plans
  // that cannot be used give a Warning before the count. In the malformed case 42 is no object, so
  // the JSON library's own error text appears in a finding that names the host, and b and c still
  // count. The "%s" in a database name must come through unchanged.
  testhelp::RunTable(
      "explainRebalancePartitionsChecker",
      {
          {"fixture", cluster(),
           {{Status::Failure, "found 1 databases which need to be rebalanced on node " + kM}, unreadD, unreadE}},
          {"0, 2 and 1 rows count 2; a failed plan is reported, not counted",
           cluster(plans({{kMID,
                           {{"a", QueryRecord(kMID, {})},
                            {"b", QueryRecord(kMID, {move, move})},
                            {"c", QueryRecord(kMID, {move})},
                            {"d%s", testing::QueryFailure(kMID, "no such database")}}}})),
           {{Status::Warning, "`EXPLAIN REBALANCE PARTITIONS ON d%s` unavailable on node " + kM + ": no such database"},
            {Status::Failure, "found 2 databases which need to be rebalanced on node " + kM},
            unreadD,
            unreadE}},
          {"a malformed record is reported and every other plan still counts",
           cluster(plans({{kMID, {{"a", 42}, {"b", QueryRecord(kMID, {move})}, {"c", QueryRecord(kMID, {move})}}}})),
           {{Status::Warning, "EXPLAIN REBALANCE PARTITIONS unavailable on host host-a: "
                              "[json.exception.type_error.302] query result must be an object"},
            {Status::Failure, "found 2 databases which need to be rebalanced on node " + kM},
            unreadD,
            unreadE}},
      });
  // Stores the record under the master's ID as the only entry, so a record made by QueryFailure
  // lets the statement fail while the collector itself succeeded.
  auto orphans = [](ordered_json record) {
    return [=](ReportBuilder& b) { b.Data("host-a", "explainOrphanDatabases", {{kMID, record}}); };
  };
  const QueryRow orphan = {{"Database", "x"}, {"Target_Host", "10.0.0.1"}, {"Target_Port", "3307"}};
  // Each row gives one Warning and equal rows are not merged, as the two identical ones show. The
  // node named comes from the row's target host and port, so it need not be a node of the report.
  testhelp::RunTable(
      "orphanDatabases",
      {
          {"fixture", cluster(), {{Status::Warning, "found orphan database old_db on dravin node host-c:3307"}}},
          {"two rows", cluster(orphans(QueryRecord(kMID, {orphan, orphan}))),
           {{Status::Warning, "found orphan database x on dravin node 10.0.0.1:3307"},
            {Status::Warning, "found orphan database x on dravin node 10.0.0.1:3307"}}},
          {"none", cluster(orphans(QueryRecord(kMID, {}))), {}},
          {"the statement failed, named by the bare ID", cluster(orphans(testing::QueryFailure(kMID, "denied"))),
           {{Status::Warning, "explainOrphanDatabases unavailable on node " + kMID + ": denied"}}},
          {"not collected", cluster([](ReportBuilder& b) { b.Remove("host-a", "explainOrphanDatabases"); }),
           {{Status::Warning, "explainOrphanDatabases unavailable on host host-a: No collector found with ID "
                              "explainOrphanDatabases on host host-a"}}},
      });
}

// Host-c's first leaf lists `n` tables of partition db1_1 that the master
// does not have, named t000, t001, ...
Change orphanTableCount(int n) {
  // `n` is captured by value because the change runs only when the report is built.
  return [=](ReportBuilder& b) {
    std::vector<QueryRow> rows;
    for (int i = 0; i < n; ++i) {
      // For n = 99 the stored names run from t098 down to t000.
      const std::string name = fmt::format("t{:03d}", n - 1 - i);  // stored in reverse: the output is sorted
      rows.push_back({{"TABLE_SCHEMA", "db1_1"}, {"TABLE_NAME", name}});
    }
    // Differs from t001 only by its padding, so names must be compared whole.
    rows.push_back({{"TABLE_SCHEMA", "db1_1"}, {"TABLE_NAME", "t1"}});  // the master has this one
    rows.push_back({{"TABLE_SCHEMA", "other_9"}, {"TABLE_NAME", "z"}});  // not a partition database of db1
    // The second leaf answers with no tables, so everything expected from host-c comes from the
    // first. The whole answer of the host is replaced.
    b.Data("host-c", "informationSchemaTables",
           ordered_json::array({QueryRecord(testing::kLeafC1ID, rows), QueryRecord(testing::kLeafC2ID, {})}));
  };
}

// A table on a leaf is an orphan if it lies in a partition database the master knows and the
// master has no table of that name. Unreadable hosts are reported first, then the orphans sorted,
// host-b before host-c.
TEST(TopologyCheckers, OrphanTables) {
  const std::string c1 = "host-c:3306 (F6A5B8D7E9)";
  auto found = [&](int i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%03d", i);
    return Result{Status::Failure, "Found orphan table db1_1." + std::string(name) + " on " + c1};
  };
  // Part of the ready-made cluster, so it adds one to whatever orphanTableCount stores.
  const Result fixtureOrphan{Status::Failure, "Found orphan table db1_3.t9 on host-b:3307 (D4C3F6A5B7)"};
  const Result unreadD{Status::Warning, "informationSchemaTables unavailable on host host-d: No collector found with "
                                        "ID informationSchemaTables on host host-d"};
  const Result unreadE{Status::Warning, "informationSchemaTables unavailable on host host-e: No collector found with "
                                        "ID informationSchemaTables on host host-e"};
  // The fixture's orphan and 99 more make exactly 100, which is still listed in full.
  std::vector<Result> hundred = {unreadD, unreadE, fixtureOrphan};
  for (int i = 0; i < 99; ++i) hundred.push_back(found(i));
  // With 101 orphans a heading comes first, then the first 50 in sorted order: the fixture's one
  // and t000 to t048. Two closing Warnings give the number shown and the total.
  std::vector<Result> truncated = {unreadD, unreadE, {Status::Failure, "More than 100 orphan tables found."},
                                   fixtureOrphan};
  for (int i = 0; i < 49; ++i) truncated.push_back(found(i));
  truncated.push_back({Status::Warning, "Output truncated..."});
  truncated.push_back({Status::Warning, "Only showing 50/101 orphan tables"});
  testhelp::RunTable(
      "orphanTables",
      {
          {"fixture", cluster(), {unreadD, unreadE, fixtureOrphan}},
          {"100 orphans in all: no truncation", cluster(orphanTableCount(99)), hundred},
          {"101 orphans: truncated at 50", cluster(orphanTableCount(100)), truncated},
          {"a failed node is reported and passed over", cluster([](ReportBuilder& b) {
             auto data = *b.hosts["host-b"]["informationSchemaTables"].data;
             // Index 1 is the record of host-b's first leaf, the very node that holds the
             // fixture's orphan; that is why the finding is gone from the expectation.
             data[1] = testing::QueryFailure(testing::kLeafB1ID, "lost");
             b.Data("host-b", "informationSchemaTables", data);
           }),
           {{Status::Warning, "informationSchemaTables unavailable on node host-b:3307 (D4C3F6A5B7): lost"},
            unreadD,
            unreadE}},
          {"the master's listing failed: nothing is judged", cluster([](ReportBuilder& b) {
             auto data = *b.hosts["host-a"]["informationSchemaTables"].data;
             // Index 0 is the master's record. Without its tables every table on a leaf would look
             // orphaned, so the checker must stop here, before even the unreadable hosts are
             // reported.
             data[0] = testing::QueryFailure(kMID, "lost");
             b.Data("host-a", "informationSchemaTables", data);
           }),
           {{Status::Warning, "informationSchemaTables unavailable on node " + kM + ": lost"}}},
          {"the master's listing missing: nothing is judged", cluster([](ReportBuilder& b) {
             auto data = *b.hosts["host-a"]["informationSchemaTables"].data;
             // Takes the record out by its index, so host-a's answer exists but does not mention
             // the master; the text differs from that of a failed statement.
             data.erase(0);
             b.Data("host-a", "informationSchemaTables", data);
           }),
           {{Status::Warning, "informationSchemaTables unavailable on node " + kM +
                                  ": no tables listed for the master aggregator"}}},
          {"the master's host not collected",
           cluster([](ReportBuilder& b) { b.Error("host-a", "informationSchemaTables", "timeout"); }),
           {{Status::Warning, "informationSchemaTables unavailable on host host-a: timeout"}}},
          {"a failed database of SHOW PARTITIONS, named by the master's ID", cluster([](ReportBuilder& b) {
             auto data = *b.hosts["host-a"]["showPartitions"].data;
             // Adds a failed database next to the existing ones. It costs one Warning at the
             // front, and db1 is still judged, as the fixture's orphan shows.
             data[kMID]["db0"] = testing::QueryFailure(kMID, "gone");
             b.Data("host-a", "showPartitions", data);
           }),
           {{Status::Warning, "`SHOW PARTITIONS ON db0` unavailable on node " + kMID + ": gone"}, unreadD, unreadE,
            fixtureOrphan}},
          {"no SHOW PARTITIONS entry for the master", cluster([](ReportBuilder& b) {
             // An empty object means the collector ran but has nothing for the master. The
             // partition databases are then unknown, and the checker ends with this one Warning.
             b.Data("host-a", "showPartitions", ordered_json::object());
           }),
           {{Status::Warning, "showPartitions unavailable on node " + kMID +
                                  ": Could not find `SHOW PARTITIONS ON...` result for master aggregator node " + kMID}}},
      });
}

// Both checkers read the master's SHOW PARTITIONS rows. A partition database is named by its
// database and ordinal, so ordinal 1 of db1 is db1_1.
TEST(TopologyCheckers, PartitionsWithoutMasterOrReplica) {
  auto row = [](const char* ordinal, const char* host, const char* port, const char* role) {
    return QueryRow{{"Ordinal", ordinal}, {"Host", host}, {"Port", port}, {"Role", role}};
  };
  // A row with NULL in only some of host, port and role cannot be judged and is reported as
  // uninterpretable, one Failure per row, instead of being taken for an unmapped partition.
  testhelp::RunTable(
      "unmappedMasterPartitions",
      {
          {"fixture", cluster(), {{Status::Failure, "unmapped master partition present in cluster: 'db1_8'"}}},
          {"partly NULL", cluster(partitions({row("0", "NULL", "3307", "Master"), row("1", "h", "NULL", "NULL")})),
           {{Status::Failure, "uninterpretable row in `SHOW PARTITIONS` output for 'db1_0'"},
            {Status::Failure, "uninterpretable row in `SHOW PARTITIONS` output for 'db1_1'"}}},
          {"a failed database names the master's label", cluster([](ReportBuilder& b) {
             // Replaces all databases with a failed db1, so no partition is left to judge and the
             // Warning stands alone. It names the master by label, whereas orphanTables uses the
             // bare ID for the same failure.
             b.Data("host-a", "showPartitions", {{kMID, {{"db1", testing::QueryFailure(kMID, "gone")}}}});
           }),
           {{Status::Warning, "`SHOW PARTITIONS ON db1` unavailable on node " + kM + ": gone"}}},
          {"not collected", cluster([](ReportBuilder& b) { b.Error("host-a", "showPartitions", "timeout"); }),
           {{Status::Warning, "showPartitions unavailable on host host-a: timeout"}}},
      });
  // Rows are matched by ordinal and need not be adjacent. Ordinals 0 and 2 have a slave each;
  // ordinal 1 has two master rows and no slave, which gives one Failure that names the later row's
  // place, h4:3310. At redundancy_level 1 the checker ends with a Warning and does not look at
  // partitions.
  testhelp::RunTable(
      "userDatabaseRedundancy",
      {
          {"fixture", cluster(), {}},
          {"redundancy 1", cluster(redundancyLevel("1")),
           {{Status::Warning, "this cluster is not configured for high availabililty"}}},
          {"a master without its slave; role case ignored",
           cluster(partitions({row("0", "h1", "3307", "MASTER"), row("0", "h2", "3307", "slave"),
                               row("1", "h1", "3308", "Master"), row("2", "h1", "3309", "master"),
                               row("2", "h3", "3309", "Slave"), row("1", "h4", "3310", "master")})),
           {{Status::Failure, "master partition db1_1 (on h4:3310) missing slave partition"}}},
          {"variables not collected names the host as a node",
           cluster([](ReportBuilder& b) { b.Error("host-a", "showVariables", "timeout"); }),
           {{Status::Warning, "showVariables unavailable on node host-a: timeout"}}},
          {"no entry names the master's label",
           cluster([](ReportBuilder& b) { b.Data("host-a", "showVariables", ordered_json::array()); }),
           {{Status::Warning, "showVariables unavailable on node " + kMID +
                                  ": Could not find `SHOW VARIABLES` result for master aggregator node " + kM}}},
      });
}

}  // namespace
}  // namespace rigkit::report::checkers
