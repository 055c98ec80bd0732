/*
 * Runs the SQL collectors on hosts of a simulated cluster and checks the stored data, the exact
 * file list and the errors of their outcomes. Tables of expected rows drive the loops for
 * collectors that share a data shape, while separate tests cover failing nodes, name quoting,
 * strict mode and masked credentials. Some tests also store outcomes in a memory file system and
 * read them back through the typed readers. Expected lists name a host's nodes in the order the
 * fixture adds them, so changing that order shifts indexes throughout.
 */
#include "report/collectors/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "collect_helpers.h"
#include "fakes/dravinctl/world.h"
#include "util/commander/exec_cmd.h"
#include "sql_sim.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::DataOf;
using testhelp::FilePaths;
using testhelp::SqlSim;
using testhelp::StoreAndOpen;

// Which nodes of the host a collector asks: MA the master aggregator, AGG a master or child
// aggregator, ALL leaves as well. A host without a matching node gives an empty result, not an
// error.
enum Scope { MA, AGG, ALL };

// A collector whose data is an array with one record per node asked. The suffix is spelled out
// because it doesn't follow from the id: informationSchemaTableStatistics writes table-statistics,
// but informationSchemaTables writes information-schema-tables.
struct ListRow {
  const char* id;
  Scope scope;
  const char* suffix;
};

// Every list collector with its scope and file suffix.
const ListRow kListRows[] = {
    {"informationSchemaIndexStatistics", AGG, "index-statistics"},
    {"informationSchemaMvBackupHistory", MA, "mv-backup-history"},
    {"informationSchemaMvEvents", MA, "mv-events"},
    {"informationSchemaMvNodes", MA, "mv-nodes"},
    {"informationSchemaMvQueries", AGG, "mv-queries"},
    {"informationSchemaProcesslist", ALL, "information-schema-processlist"},
    {"informationSchemaStatistics", ALL, "information-schema-statistics"},
    {"informationSchemaTableStatistics", AGG, "table-statistics"},
    {"informationSchemaTables", ALL, "information-schema-tables"},
    {"informationSchemaUserPrivileges", ALL, "information-schema-user-privileges"},
    {"showClusterStatus", MA, "show-cluster-status"},
    {"showDatabasesExtended", ALL, "show-databases-extended"},
    {"showPlancache", ALL, "show_plancache"},
    {"showReplicationStatus", ALL, "show-replication-status"},
    {"showResourcePools", AGG, "show-resource-pools"},
    {"showStatusExtended", ALL, "show-status-extended"},
    {"showVariables", ALL, "show-variables"},
    {"showWorkloadManagementStatus", AGG, "show-workload-management-status"},
};

// A collector whose data is an object keyed by the master's id, holding one query result under
// each field. The order of `fields` is the expected file order: clusterTopology gives six files,
// the two of show-leaves first.
struct PerMasterRow {
  const char* id;
  std::vector<std::pair<const char*, const char*>> fields;  // field, suffix
};

const PerMasterRow kPerMasterRows[] = {
    {"clusterTopology",
     {{"ShowLeaves", "show-leaves"},
      {"ShowAggregators", "show-aggregators"},
      {"ShowLeafStatusExtended", "show-leaf-status-extended"}}},
    {"informationSchemaColumnarSegments", {{"Count", "count"}, {"Size", "size"}}},
    {"informationSchemaPipelines",
     {{"Pipelines", "pipelines"},
      {"PipelinesBatches", "pipelines-batches"},
      {"PipelinesCursors", "pipelines-cursors"},
      {"PipelinesErrors", "pipelines-errors"},
      {"PipelinesFiles", "pipelines-files"},
      {"PipelinesOffsets", "pipelines-offsets"}}},
    {"informationSchemaRoutines", {{"Routines", "routines"}}},
};

// These names are both the keys of the stored object and, lower-cased with dashes, the file
// suffixes. The keys stay, with empty arrays, on a host that has no master.
const char* const kSysinfoTables[] = {"MV_SYSINFO_CPU", "MV_SYSINFO_CPULIST", "MV_SYSINFO_DISK", "MV_SYSINFO_MEM",
                                      "MV_SYSINFO_NET"};

// A collector whose data maps node id to database name to result. With `allSchemata` the system
// schemata are expected too, and a leaf lists its partition databases instead of db1 and db2. The
// suffix ends in a dash because the database name is appended to it.
struct PerDatabaseRow {
  const char* id;
  Scope scope;
  bool allSchemata;
  const char* suffix;
};

const PerDatabaseRow kPerDatabaseRows[] = {
    {"explainRebalancePartitions", MA, false, "explain-rebalance-partitions-"},
    {"explainRestoreRedundancy", MA, false, "explain-restore-redundancy-"},
    {"showDatabaseStatus", ALL, true, "database-status-"},
    {"showPartitions", AGG, false, "show-partitions-"},
    {"showRebalanceStatus", MA, false, "show-rebalance-status-"},
    {"showTableStatus", AGG, false, "show-table-status-"},
};

struct N {
  std::string id;
  std::string role;
};

// File names carry just the first ten characters of the id: FEEDFACE00112233 with role Unknown
// gives "FEEDFACE00-Unknown-".
std::string prefix(const N& n) { return n.id.substr(0, 10) + "-" + n.role + "-"; }

// The two files of one result, .txt before .tsv. Callers compare whole vectors, so this order is
// part of what they check.
std::vector<std::string> pair(const N& n, const std::string& suffix) {
  return {prefix(n) + suffix + ".txt", prefix(n) + suffix + ".tsv"};
}

// Every record of a stored value without "Err".
void expectNoErrors(const nlohmann::json& j, const std::string& where) {
  // The mere presence of the key fails, even with an empty value, so a successful record has to
  // leave "Err" out. The walk goes through nested objects and arrays, which lets one check serve
  // each of the data shapes above.
  if (j.is_object()) {
    EXPECT_FALSE(j.contains("Err")) << where << ": " << j.dump();
    for (const auto& [k, v] : j.items()) expectNoErrors(v, where + "." + k);
  } else if (j.is_array()) {
    for (const auto& v : j) expectNoErrors(v, where);
  }
}

// A master and a leaf on one host, one child aggregator and two leaves
// elsewhere; two databases, one with a table, a procedure and a pipeline.
struct Cluster : ::testing::Test {
  void SetUp() override {
    sim.AddHost("h1");
    sim.AddHost("h2");
    sim.AddHost("h3");
    // Later counts rest on this layout. The master's topology shows three leaves and two
    // aggregators across the cluster, while h1 alone gives two records to a collector of scope ALL
    // and one to the others.
    master = {sim.Node("h1", "Master", 3306), "Master"};
    leaf = {sim.Node("h1", "Leaf", 3307), "Leaf"};
    child = {sim.Node("h3", "Aggregator", 3306), "Aggregator"};
    leaf2 = {sim.Node("h2", "Leaf", 3306), "Leaf"};
    leaf3 = {sim.Node("h2", "Leaf", 3307), "Leaf"};
    ASSERT_TRUE(sim.world->AddDatabase("db1", 4));
    ASSERT_TRUE(sim.world->AddDatabase("db2", 2));
    ASSERT_TRUE(sim.world->Update([](testing::sim::World& w) -> Status {
      // Index 0 is db1 because it was added first. The partition tests need both databases, but
      // only db1 gets the table that the InformationSchemaTables reader looks for.
      auto& db = w.cluster.databases[0];
      db.tables.push_back({"t1", true, 100});
      db.procedures["p1"] = "BEGIN SELECT 1; END";
      db.pipelines["pl1"] = "CREATE PIPELINE pl1 AS LOAD DATA S3 'b/p' INTO TABLE t1";
      return Ok();
    }));
  }

  // Runs collector `id` on `host`, which must succeed and keep no failed
  // record; `check` then sees the outcome and its stored data.
  template <class Check>
  void ExpectClean(const char* id, const std::string& host, Check check) {
    SCOPED_TRACE(id);
    auto got = sim.Run(id, host);
    // A failed ASSERT leaves only this function, and one inside `check` leaves only the lambda.
    // The calling loop therefore goes on to the next collector, and the trace above tells which
    // one failed.
    ASSERT_FALSE(got.Err) << got.Err->What();
    const auto data = DataOf(got);
    expectNoErrors(data, id);
    check(got, data);
  }

  SqlSim sim;
  N master, leaf, child, leaf2, leaf3;
};

TEST_F(Cluster, MasterAndLeafHost) {
  const std::vector<N> all = {master, leaf};
  for (const auto& row : kListRows) {
    ExpectClean(row.id, "h1", [&](const Collected& got, const nlohmann::json& data) {
      // MA and AGG come to the same here, as the master is the only aggregator on h1.
      // ChildAggregatorWithoutMaster tells the two apart.
      std::vector<N> nodes = row.scope == ALL ? all : std::vector<N>{master};
      std::vector<std::string> want;
      // The count is asserted before the loop because `data` is const, and operator[] of a const
      // json doesn't check the index.
      ASSERT_EQ(data.size(), nodes.size()) << data.dump();
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(data[i]["DravinID"], nodes[i].id);
        EXPECT_TRUE(data[i].contains("columns")) << data[i].dump();
        for (auto& p : pair(nodes[i], row.suffix)) want.push_back(p);
      }
      EXPECT_EQ(FilePaths(got), want);
      for (const auto& f : got.Output->Files) EXPECT_EQ(f.Err, "") << f.Path;
    });
  }

  for (const auto& row : kPerMasterRows) {
    ExpectClean(row.id, "h1", [&](const Collected& got, const nlohmann::json& data) {
      ASSERT_EQ(data.size(), 1u);
      std::vector<std::string> want;
      std::vector<std::string> keys;
      for (const auto& [field, suffix] : row.fields) {
        keys.push_back(field);
        EXPECT_EQ(data[master.id][field]["DravinID"], master.id);
        for (auto& p : pair(master, suffix)) want.push_back(p);
      }
      std::vector<std::string> stored;
      for (const auto& [k, _] : data[master.id].items()) stored.push_back(k);
      // The stored keys come out sorted, since nlohmann::json keeps objects in a sorted map, so
      // the expected keys are sorted to match. `want` stays unsorted because the files follow the
      // field order.
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(stored, keys);
      EXPECT_EQ(FilePaths(got), want);
    });
  }

  ExpectClean("informationSchemaMvSysinfo", "h1", [&](const Collected& got, const nlohmann::json& data) {
    std::vector<std::string> want;
    for (const char* t : kSysinfoTables) {
      ASSERT_EQ(data[t].size(), 1u) << t;
      EXPECT_EQ(data[t][0]["DravinID"], master.id);
      std::string suffix = t;
      std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                     [](char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
      for (auto& p : pair(master, suffix)) want.push_back(p);
    }
    EXPECT_EQ(FilePaths(got), want);
    // Pins one derived name to a literal, so a mistake in the conversion above can't go unnoticed
    // by matching itself: MV_SYSINFO_CPU becomes mv-sysinfo-cpu.
    EXPECT_EQ(want[0], prefix(master) + "mv-sysinfo-cpu.txt");
  });

  {
    // Here the master's id maps straight to one query result, without the field level of
    // kPerMasterRows, so the collector fits none of the tables.
    auto got = sim.Run("explainOrphanDatabases", "h1");
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(DataOf(got)[master.id]["columns"],
              nlohmann::json::parse(R"(["Database","Target_Host","Target_Port"])"));
    EXPECT_EQ(FilePaths(got), pair(master, "orphan-databases"));
  }

  for (const auto& row : kPerDatabaseRows) {
    ExpectClean(row.id, "h1", [&](const Collected& got, const nlohmann::json& data) {
      std::vector<N> nodes = row.scope == ALL ? all : std::vector<N>{master};
      std::vector<std::string> want;
      for (const auto& n : nodes) {
        std::vector<std::string> dbs = {"db1", "db2"};
        if (row.allSchemata) {
          dbs = {"cluster", "dravin", "information_schema", "sharding"};
          if (n.role == "Leaf") {
            // Which partitions a leaf holds isn't fixed by this test, so their names are taken
            // from the data. The filter accepts db1_0 but neither information_schema, which lacks
            // the prefix, nor a bare db1, which would then fail the key comparison. The check for
            // db1_0 after the loop makes sure that partitions were listed at all.
            for (const auto& [name, _] : data[n.id].items()) {
              if (name.find('_') != std::string::npos && name.rfind("db", 0) == 0) dbs.push_back(name);
            }
          } else {
            dbs.insert(dbs.end(), {"db1", "db2"});
          }
          // Files are expected in name order, which mixes both groups: cluster, db1, db2, dravin,
          // information_schema, sharding on the master.
          std::sort(dbs.begin(), dbs.end());
        }
        std::vector<std::string> keys;
        for (const auto& [k, _] : data[n.id].items()) keys.push_back(k);
        auto sorted = dbs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(keys, sorted) << n.role;
        for (const auto& db : dbs) {
          for (auto& p : pair(n, row.suffix + db)) want.push_back(p);
        }
      }
      EXPECT_EQ(FilePaths(got), want);
    });
  }
  // The leaf of h1 holds partitions of its own.
  auto status = DataOf(sim.Run("showDatabaseStatus", "h1"));
  EXPECT_TRUE(status[leaf.id].contains("db1_0")) << status.dump();

  // The same outcomes read back through the readers.
  util::MemFileSystem store;
  std::map<std::string, Collected> outcomes;
  for (const char* id : {"clusterTopology", "showVariables", "showStatusExtended", "explainOrphanDatabases",
                         "explainRebalancePartitions", "showPartitions", "showDatabasesExtended",
                         "informationSchemaTables"}) {
    outcomes[id] = sim.Run(id, "h1");
  }
  // The readers look the outcomes up under "h", not under the simulated host h1 on which they were
  // collected.
  auto r = StoreAndOpen(store, outcomes);
  auto topology = ClusterTopologyReader(*r, "h");
  ASSERT_TRUE(topology) << topology.error().What();
  const auto& leaves = topology->at(master.id).ShowLeaves;
  // The rows describe the whole cluster as the master sees it, so the leaves of h2 count too.
  ASSERT_EQ(leaves.Rows().size(), 3u);
  for (const char* col : {"Host", "Port", "State", "Availability_Group", "Average_Roundtrip_Latency_ms"}) {
    EXPECT_TRUE(leaves.Rows()[0].count(col)) << col;
  }
  EXPECT_EQ(topology->at(master.id).ShowAggregators.Rows().size(), 2u);
  auto vars = ReadShowVariables(*r, "h");
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_FALSE(vars->at(leaf.id).Err);
  EXPECT_TRUE(vars->at(leaf.id).Variables);
  auto status2 = ShowStatusExtendedReader(*r, "h");
  ASSERT_TRUE(status2);
  EXPECT_EQ(status2->at(master.id).Variables->at("Malloc_active_memory"), "1073741824");
  auto orphans = ExplainOrphanDatabasesReader(*r, "h");
  ASSERT_TRUE(orphans);
  EXPECT_EQ(orphans->count(master.id), 1u);
  auto rebalance = ExplainRebalancePartitionsReader(*r, "h");
  ASSERT_TRUE(rebalance);
  EXPECT_EQ(rebalance->at(master.id).count("db2"), 1u);
  auto partitions = ShowPartitionsReader(*r, "h");
  ASSERT_TRUE(partitions);
  const auto& db1 = partitions->at(master.id).at("db1");
  ASSERT_FALSE(db1.Rows().empty());
  for (const char* col : {"Ordinal", "Host", "Port", "Role"}) EXPECT_TRUE(db1.Rows()[0].count(col)) << col;
  auto extended = ShowDatabasesExtendedReader(*r, "h");
  ASSERT_TRUE(extended);
  ASSERT_EQ(extended->size(), 2u);
  // Entry 0 is the master and entry 1 the leaf. The master's rows have exactly these two columns,
  // while the leaf's row for db1_0 must also carry a role and a position.
  EXPECT_EQ((*extended)[0].Columns(), (std::vector<std::string>{"Database", "State"}));
  bool copy = false;
  for (const auto& row : (*extended)[1].Rows()) {
    if (row.at("Database") == "db1_0") copy = row.at("Role") == "master" && row.at("Position") != "";
  }
  EXPECT_TRUE(copy);
  auto tables = InformationSchemaTablesReader(*r, "h");
  ASSERT_TRUE(tables);
  EXPECT_EQ((*tables)[0].Rows().at(0).at("TABLE_NAME"), "t1");
}

// With no aggregator on the host, aggregator collectors still succeed and return output. Arrays
// come back as [] and keyed objects as {}, with no files, so "nothing to ask" stays distinct from
// a failure.
TEST_F(Cluster, LeavesOnlyHost) {
  for (const auto& row : kListRows) {
    SCOPED_TRACE(row.id);
    auto got = sim.Run(row.id, "h2");
    ASSERT_FALSE(got.Err) << got.Err->What();
    if (row.scope != ALL) {
      EXPECT_EQ(got.Output->Data->dump(), "[]");
      EXPECT_TRUE(got.Output->Files.empty());
      continue;
    }
    const auto data = DataOf(got);
    ASSERT_EQ(data.size(), 2u);
    std::vector<std::string> want = pair(leaf2, row.suffix);
    for (auto& p : pair(leaf3, row.suffix)) want.push_back(p);
    EXPECT_EQ(FilePaths(got), want);
  }
  for (const auto& row : kPerMasterRows) {
    auto got = sim.Run(row.id, "h2");
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Output->Data->dump(), "{}") << row.id;
    EXPECT_TRUE(got.Output->Files.empty());
  }
  auto sysinfo = sim.Run("informationSchemaMvSysinfo", "h2");
  ASSERT_FALSE(sysinfo.Err);
  EXPECT_EQ(sysinfo.Output->Data->dump(),
            R"({"MV_SYSINFO_CPU":[],"MV_SYSINFO_CPULIST":[],"MV_SYSINFO_DISK":[],"MV_SYSINFO_MEM":[],)"
            R"("MV_SYSINFO_NET":[]})");
  EXPECT_TRUE(sysinfo.Output->Files.empty());
  for (const char* id : {"explainOrphanDatabases", "explainRebalancePartitions", "explainRestoreRedundancy",
                         "showRebalanceStatus", "showPartitions", "showTableStatus"}) {
    auto got = sim.Run(id, "h2");
    ASSERT_FALSE(got.Err) << id;
    EXPECT_EQ(got.Output->Data->dump(), "{}") << id;
    EXPECT_TRUE(got.Output->Files.empty()) << id;
  }
  auto status = sim.Run("showDatabaseStatus", "h2");
  ASSERT_FALSE(status.Err);
  for (const auto& n : {leaf2, leaf3}) {
    // Copied, not bound by reference, because DataOf returns a temporary that is gone after this
    // statement.
    const auto dbs = DataOf(status)[n.id];
    EXPECT_TRUE(dbs.contains("information_schema")) << dbs.dump();
    for (const auto& p : FilePaths(status)) EXPECT_NE(p.find("-Leaf-database-status-"), std::string::npos) << p;
  }
}

TEST_F(Cluster, ChildAggregatorWithoutMaster) {
  for (const auto& row : kListRows) {
    // MA rows would give an empty array on h3, as showClusterStatus shows below, and ALL rows are
    // covered by the other host tests.
    if (row.scope != AGG) continue;
    ExpectClean(row.id, "h3", [&](const Collected& got, const nlohmann::json& data) {
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(data[0]["DravinID"], child.id);
      EXPECT_EQ(FilePaths(got), pair(child, row.suffix));
    });
  }
  auto partitions = sim.Run("showPartitions", "h3");
  ASSERT_FALSE(partitions.Err);
  // One entry each for db1 and db2: a child aggregator answers for the databases just as the
  // master does.
  EXPECT_EQ(DataOf(partitions)[child.id].size(), 2u);
  EXPECT_EQ(sim.Run("showClusterStatus", "h3").Output->Data->dump(), "[]");
}

TEST(SqlCollectorTest, UserPrivilegesWithoutNodesOrDravinctl) {
  SqlSim sim;
  sim.AddHost("empty");
  auto got = sim.Run("informationSchemaUserPrivileges", "empty");
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Output->Data->dump(), "[]");
  EXPECT_TRUE(got.Output->Files.empty());

  auto env = sim.Env("empty");
  env.Ctl = dravinctl::client::Client::New(util::commander::LocalCommander(), {"/nonexistent/dravinctl", ""}, nullptr);
  // Called through the catalogue directly, since SqlSim::Run would build its own environment with
  // a working client.
  auto none = CollectorIndex().at("informationSchemaUserPrivileges").Collect(Context::Background(), env, {});
  ASSERT_TRUE(none.Err);
  // Listing the nodes with the same client gives the reference error. The collector must pass that
  // text on unchanged and return no output, unlike the empty host above, which succeeds with [].
  auto direct = env.Ctl->ListNodes(Context::Background());
  ASSERT_FALSE(direct);
  EXPECT_EQ(none.Err->What(), direct.error().What());
  EXPECT_FALSE(none.Output);
}

TEST_F(Cluster, AStatementFailingOnOneNode) {
  // The answers are planted for the leaf alone, so the master's record shows that one failing node
  // leaves the others intact. The texts have to match the statements the two collectors send.
  for (const char* sql : {"SHOW VARIABLES LIKE '%'", "SHOW STATUS EXTENDED"}) {
    ASSERT_TRUE(sim.world->AddSqlAnswer(
        {.statement = sql, .error = "ERROR 2013 (HY000): Lost connection", .dravinId = leaf.id}));
  }
  auto vars = sim.Run("showVariables", "h1");
  ASSERT_FALSE(vars.Err);
  auto data = DataOf(vars);
  EXPECT_FALSE(data[0].contains("Err"));
  ASSERT_TRUE(data[1].contains("Err"));
  EXPECT_FALSE(data[1].contains("columns"));
  EXPECT_FALSE(data[1].contains("rows"));
  const std::string err = data[1]["Err"];
  EXPECT_NE(err.find("Lost connection"), std::string::npos);
  // Two nodes with two files each: 0 and 1 belong to the master, 2 and 3 to the leaf. A failed
  // node keeps its files, with the error text as their body, so the file list has the same length
  // either way.
  ASSERT_EQ(vars.Output->Files.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(vars.Output->Files[i].Err, err);
    EXPECT_EQ(BodyText(vars.Output->Files[i]), err);
  }
  EXPECT_EQ(vars.Output->Files[0].Err, "");

  util::MemFileSystem store;
  // clusterTopology is stored as an outcome that failed as a whole, with no output. Its reader
  // must return that error itself, whereas the other two readers succeed and report the failure
  // per node.
  auto r = StoreAndOpen(store, {{"showVariables", vars},
                                {"showStatusExtended", sim.Run("showStatusExtended", "h1")},
                                {"clusterTopology", Collected{std::nullopt, Error("listing failed")}}});
  auto files = r->Collector("h", "showVariables");
  ASSERT_TRUE(files);
  auto list = (*files)->Files();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[2].Err, err);
  auto read = ReadShowVariables(*r, "h");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->at(leaf.id).Err);
  EXPECT_EQ(read->at(leaf.id).Err->What(), err);
  EXPECT_FALSE(read->at(leaf.id).Variables);
  EXPECT_TRUE(read->at(master.id).Variables);
  EXPECT_FALSE(read->at(master.id).Err);
  auto status = ShowStatusExtendedReader(*r, "h");
  ASSERT_TRUE(status);
  // This reader gives Err as a string that is empty on success, while ReadShowVariables gives an
  // optional error.
  EXPECT_NE(status->at(leaf.id).Err.find("Lost connection"), std::string::npos);
  EXPECT_FALSE(status->at(leaf.id).Variables);
  auto topology = ClusterTopologyReader(*r, "h");
  ASSERT_FALSE(topology);
  EXPECT_EQ(topology.error().What(), "listing failed");
}

TEST(SqlCollectorTest, VariableReadersOfStoredRecords) {
  util::MemFileSystem store;
  schema::CollectorOutput out;
  dravinctl::outputv1::Query q;
  q.Columns = {"Variable_name", "Value"};
  // The name "a" appears twice on purpose: the later row wins, so the reader returns "2".
  q.Rows = {{{"Variable_name", "a"}, {"Value", "1"}}, {{"Variable_name", "a"}, {"Value", "2"}}};
  // N2 has neither an error nor a result and must read as an empty set of variables without an
  // error. N3 has an error and must keep it. Both readers get the same records, as they share this
  // stored shape.
  out.Data = nlohmann::ordered_json::array(
      {QueryResult{"N1", "", q}, QueryResult{"N2", "", std::nullopt}, QueryResult{"N3", "down", std::nullopt}});
  auto r = StoreAndOpen(store, {{"showVariables", Collected{out, std::nullopt}},
                                {"showStatusExtended", Collected{out, std::nullopt}}});
  auto vars = ReadShowVariables(*r, "h");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("N1").Variables->at("a"), "2");
  ASSERT_TRUE(vars->at("N2").Variables);
  EXPECT_TRUE(vars->at("N2").Variables->empty());
  EXPECT_FALSE(vars->at("N2").Err);
  EXPECT_EQ(vars->at("N3").Err->What(), "down");
  auto status = ShowStatusExtendedReader(*r, "h");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->at("N2").Variables->empty());
  EXPECT_EQ(status->at("N2").Err, "");
  EXPECT_EQ(status->at("N3").Err, "down");
}

TEST_F(Cluster, ANodeLostBetweenTheTwoListings) {
  // The real listing has to be fetched before the fault is added, because the fault answers one
  // list-nodes call only and this call would use it up.
  auto listed = sim.Env("h1").Ctl->ListNodes(Context::Background());
  ASSERT_TRUE(listed);
  listed->push_back(listed->front());
  listed->back().DravinID = "FEEDFACE00112233";
  nlohmann::ordered_json nodes = {{"nodes", nlohmann::ordered_json::array()}};
  for (const auto& n : *listed) {
    nlohmann::ordered_json j;
    dravinctl::outputv1::ToJSON(j, n);
    nodes["nodes"].push_back(j);
  }
  // The first listing of the collector now names a node that doesn't exist, and later listings are
  // real again. The extra node must still get a record, with an error, and files.
  ASSERT_TRUE(sim.world->AddFault({.host = "h1", .subcommand = "list-nodes", .times = 1, .stdoutText = nodes.dump()}));
  auto got = sim.Run("informationSchemaProcesslist", "h1");
  ASSERT_FALSE(got.Err);
  auto data = DataOf(got);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_TRUE(data[2].contains("Err"));
  auto paths = FilePaths(got);
  // Index 4 is the first file of the third node, after two files for each of the two real ones.
  // With no role known for the node, the name says Unknown.
  EXPECT_EQ(paths[4], "FEEDFACE00-Unknown-information-schema-processlist.txt");
  EXPECT_EQ(paths[0], prefix(master) + "information-schema-processlist.txt");
}

TEST_F(Cluster, AStoppedNodeFailsTheDatabaseStatus) {
  ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
    testing::sim::StopProcess(*testing::sim::FindNode(w, "h1", leaf.id));
    return Ok();
  }));
  // Unlike the list collectors, this one gives up entirely when a node is stopped: it returns an
  // error and no output, not even the master's databases.
  auto status = sim.Run("showDatabaseStatus", "h1");
  ASSERT_TRUE(status.Err);
  EXPECT_NE(status.Err->What().find("not online"), std::string::npos) << status.Err->What();
  EXPECT_FALSE(status.Output);
  // A list collector keeps the failure in the stopped node's record.
  auto vars = sim.Run("showVariables", "h1");
  ASSERT_FALSE(vars.Err);
  EXPECT_TRUE(DataOf(vars)[1].contains("Err"));
}

TEST_F(Cluster, ANameThatNeedsQuoting) {
  // Mixes characters that matter in different places: the backtick in a quoted SQL name, the slash
  // and percent sign in a file name. The doubled backslash is a single one in the name itself.
  const std::string name = "we`ird'na\\me%/..";
  ASSERT_TRUE(sim.world->AddDatabase(name, 1));
  for (const auto& row : kPerDatabaseRows) {
    ExpectClean(row.id, "h1", [&](const Collected& got, const nlohmann::json& data) {
      ASSERT_TRUE(data[master.id].contains(name)) << data.dump();
      // Only two characters change: % becomes %25 and / becomes %2F. Encoding the percent sign as
      // well keeps a database whose name really contains %2F from sharing a file name with one
      // that contains a slash.
      const std::string encoded = "we`ird'na\\me%25%2F..";
      auto paths = FilePaths(got);
      EXPECT_NE(std::find(paths.begin(), paths.end(), prefix(master) + row.suffix + encoded + ".tsv"), paths.end());
      for (const auto& p : paths) EXPECT_EQ(p.find('/'), std::string::npos) << p;
    });
  }
  // A set, because the same statement may be sent more than once and the checks below only ask
  // whether it was sent.
  std::set<std::string> statements;
  for (const auto& args : sim.QueryArgs()) {
    auto it = std::find(args.begin(), args.end(), "--sql");
    if (it != args.end() && it + 1 != args.end()) statements.insert(*(it + 1));
  }
  // Within backticks only the backtick itself is doubled. The quote, backslash, percent sign and
  // slash go through as they are.
  EXPECT_EQ(statements.count("SHOW PARTITIONS ON `we``ird'na\\me%/..`"), 1u);
  EXPECT_EQ(statements.count("SHOW DATABASE STATUS FROM `we``ird'na\\me%/..`"), 1u);
}

TEST_F(Cluster, StrictModeFollowsTheAPIVersion) {
  for (int64_t version : {10, 11}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(sim.world->SetApiVersion(version));
    // The world keeps its calls across both rounds, so only those after this count belong to the
    // current version. Without it, the round for version 11 would also see the calls of version
    // 10, which lack the flag.
    const auto before = sim.QueryArgs().size();
    ASSERT_FALSE(sim.Run("showVariables", "h1").Err);
    ASSERT_FALSE(sim.Run("explainRebalancePartitions", "h1").Err);
    auto calls = sim.QueryArgs();
    // Guards the loop below, which would pass without checking anything if no query had been
    // recorded.
    ASSERT_GT(calls.size(), before);
    for (std::size_t i = before; i < calls.size(); ++i) {
      bool strict = std::find(calls[i].begin(), calls[i].end(), "--strict-mode") != calls[i].end();
      EXPECT_EQ(strict, version == 11);
    }
  }
}

TEST_F(Cluster, SecretsNeverReachTheReport) {
  const std::string backup =
      R"(BACKUP DATABASE db1 TO S3 "bkt/p" CONFIG '{"region":"r1"}' CREDENTIALS '{"aws_access_key_id":"AKIDEXAMPLE","aws_secret_access_key":"TOPSECRETKEY"}')";
  ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
    // The credentials are planted in three places that reach reports by different routes: a
    // process list row of the master, a cluster-wide backup history row and the text of pipeline
    // pl1, which replaces the one from SetUp.
    testing::sim::FindNode(w, "h1", master.id)->rows["PROCESSLIST"] = {
        {{"ID", "7"}, {"COMMAND", "Query"}, {"TIME", "3"}, {"STATE", "executing"}, {"INFO", backup}}};
    w.cluster.rows["MV_BACKUP_HISTORY"] = {{{"BACKUP_ID", "1"}, {"BACKUP_PATH", backup}}};
    w.cluster.databases[0].pipelines["pl1"] =
        R"(CREATE PIPELINE pl1 AS LOAD DATA S3 'b/p' CREDENTIALS '{"aws_secret_access_key":"TOPSECRETKEY"}' INTO TABLE t1)";
    return Ok();
  }));
  for (const char* id : {"informationSchemaProcesslist", "informationSchemaMvBackupHistory",
                         "informationSchemaPipelines"}) {
    SCOPED_TRACE(id);
    auto got = sim.Run(id, "h1");
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Output->Data->dump().find("TOPSECRETKEY"), std::string::npos);
    // Absence alone would also hold if the statement were dropped, so the mask must be there too.
    // The file bodies are searched separately, as they are stored apart from the data.
    EXPECT_NE(got.Output->Data->dump().find("CREDENTIALS '*****'"), std::string::npos);
    for (const auto& f : got.Output->Files) {
      EXPECT_EQ(BodyText(f).find("TOPSECRETKEY"), std::string::npos) << f.Path;
    }
  }
  auto list = DataOf(sim.Run("informationSchemaProcesslist", "h1"));
  // The full text shows that only the CREDENTIALS literal is replaced; the CONFIG part and the
  // rest of the statement stay readable.
  EXPECT_EQ(list[0]["rows"][0]["INFO"],
            R"(BACKUP DATABASE db1 TO S3 "bkt/p" CONFIG '{"region":"r1"}' CREDENTIALS '*****')");
}

}  // namespace
}  // namespace rigkit::report::collectors
