/*
 * Runs collect with only the SQL collectors against a simulated cluster and checks what lands in
 * the archive for each host. The test first changes the simulated world, then runs the report once
 * and makes the remaining checks on that one archive, finding entries by host directory. It checks
 * two things: which host holds which results, and that a cloud key in a running statement is
 * masked.
 */
#include <gtest/gtest.h>

#include "e2e/report/report_lab.h"
#include "fakes/dravinctl/world.h"

namespace rigkit::e2e::report {
namespace {

const std::string kCloudSecret = "CLOUDSECRET9876";

// The archive entry below host directory `dir` that ends in `name`.
std::string EntryOf(const std::vector<std::string>& entries, const std::string& dir, const std::string& name) {
  for (const auto& e : entries) {
    // The name must sit directly below the directory: "showVariables.json" finds the host's
    // summary, not a file inside its showVariables directory.
    if (e.find("/" + dir + "/") != std::string::npos && e.ends_with("/" + dir + "/" + name)) return e;
  }
  // An empty result means no such entry, which the test also uses to assert absence.
  return "";
}

// collect over three loopback hosts of one simulated cluster with the SQL
// collectors, while a backup with cloud keys runs on the master.
TEST(CollectSqlTest, EveryHostKeepsItsOwnNodes) {
  auto made = ReportLab::Create();
  ASSERT_TRUE(made) << made.error().What();
  auto& lab = **made;
  std::string master;
  ASSERT_TRUE(lab.World().Update([&](testing::sim::World& w) -> Status {
    auto& node = w.hosts["host1"].nodes[0];
    master = node.dravinId;
    // Assignment replaces the rows, so this is the row read back at index 0 at the end.
    node.rows["PROCESSLIST"] = {{{"ID", "5"}, {"COMMAND", "Query"}, {"TIME", "40"},
                                 {"INFO", "BACKUP DATABASE db1 TO S3 \"b/p\" CREDENTIALS '{\"aws_secret_access_key\":\"" +
                                              kCloudSecret + "\"}'"}}};
    w.cluster.databases.push_back(testing::sim::Database{"db1", 4});
    return Ok();
  }));
  const std::string out = lab.Home().Work() + "/sql.tar.gz";
  auto r = lab.Report({"collect", "--only",
                       "clusterTopology,informationSchemaProcesslist,showVariables,explainRebalancePartitions,"
                       "showDatabaseStatus,informationSchemaMvSysinfo,showResourcePools",
                       "-o", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  const auto entries = ArchiveEntries(out);

  // Without the nodes collector the host directories carry no roles.
  const std::string ma = lab.Hostname(0);
  const std::string ca = lab.Hostname(1);
  const std::string empty = lab.Hostname(2);

  auto topology = nlohmann::json::parse(ArchiveEntry(out, EntryOf(entries, ma, "clusterTopology.json")));
  // Must stop here on failure: operator[] on a mutable json would add the missing key as null.
  ASSERT_TRUE(topology.contains(master)) << topology.dump();
  EXPECT_EQ(topology[master]["ShowLeaves"]["rows"].size(), 3u);
  for (const auto& dir : {ca, empty}) {
    EXPECT_EQ(ArchiveEntry(out, EntryOf(entries, dir, "clusterTopology.json")), "{}\n") << dir;
    EXPECT_EQ(EntryOf(entries, dir, "clusterTopology.files.json"), "") << dir;
    auto sysinfo = nlohmann::json::parse(ArchiveEntry(out, EntryOf(entries, dir, "informationSchemaMvSysinfo.json")));
    // Five even on the host without nodes, the sum of the counts in perHost (2 + 3 + 0).
    EXPECT_EQ(sysinfo.size(), 5u);
    EXPECT_EQ(ArchiveEntry(out, EntryOf(entries, dir, "explainRebalancePartitions.json")), "{}\n") << dir;
  }
  // Every host's own nodes, each with its two files.
  const std::pair<std::string, std::size_t> perHost[] = {{ma, 2}, {ca, 3}, {empty, 0}};
  for (const auto& [dir, nodes] : perHost) {
    SCOPED_TRACE(dir);
    auto vars = nlohmann::json::parse(ArchiveEntry(out, EntryOf(entries, dir, "showVariables.json")));
    EXPECT_EQ(vars.size(), nodes);
    std::size_t files = 0;
    for (const auto& e : entries) {
      // The trailing slash leaves out showVariables.json, so three nodes give six files.
      if (e.find("/" + dir + "/showVariables/") != std::string::npos) ++files;
    }
    EXPECT_EQ(files, 2 * nodes);
  }
  auto pools = nlohmann::json::parse(ArchiveEntry(out, EntryOf(entries, ca, "showResourcePools.json")));
  // On an empty array pools[0] would append a null, which contains no "Err", and the next check
  // would pass for nothing.
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_FALSE(pools[0].contains("Err")) << pools.dump();

  for (const auto& e : entries) {
    if (e.ends_with(".json") || e.ends_with(".txt") || e.ends_with(".tsv")) {
      EXPECT_EQ(ArchiveEntry(out, e).find(kCloudSecret), std::string::npos) << e;
    }
  }
  auto processlist = nlohmann::json::parse(ArchiveEntry(out, EntryOf(entries, ma, "informationSchemaProcesslist.json")));
  // Shows the statement really was collected, so the search above had something to miss. The whole
  // credentials literal is masked, key name included, while the rest stays readable.
  EXPECT_EQ(processlist[0]["rows"][0]["INFO"], "BACKUP DATABASE db1 TO S3 \"b/p\" CREDENTIALS '*****'");
}

}  // namespace
}  // namespace rigkit::e2e::report
