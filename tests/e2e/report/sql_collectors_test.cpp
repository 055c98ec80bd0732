/*
 * Runs collect-local against a simulated cluster, then inspects the archive it wrote and passes
 * that same archive to check. One credential is planted in several places of the simulated data,
 * and the archive's text files are searched for it afterwards. The simulated world has to be
 * filled and its config line written before the first run, since both later stages depend on what
 * that run collected.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/report/report_home.h"
#include "fakes/dravinctl/world.h"
#include "support/dravinctl_world.h"

namespace rigkit::e2e::report {
namespace {

const std::string kSecret = "TOPSECRETKEY0123";

// collect-local on a host of the simulator holding a master and a leaf, a
// database whose name needs quoting and a running backup with cloud keys.
TEST(SqlCollectorsProgramTest, CollectLocalAndCheck) {
  ReportHome home;
  auto w = testing::DravinctlWorld::Create();
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_TRUE(w->AddHost("local"));
  auto master = w->AddNode("local", {.role = "Master", .port = 3306});
  auto leaf = w->AddNode("local", {.role = "Leaf", .port = 3307, .availabilityGroup = 1});
  ASSERT_TRUE(master && leaf);
  // After C++ unescaping the name is q`'\%/x: a backquote, a single quote, a backslash, a percent
  // sign and a slash, which test both SQL quoting and file naming.
  const std::string name = "q`'\\%/x";
  ASSERT_TRUE(w->AddDatabase(name, 2));
  const std::string backup = "BACKUP DATABASE db TO S3 \"b/p\" CONFIG '{\"region\":\"r\"}' CREDENTIALS "
                             "'{\"aws_secret_access_key\":\"" + kSecret + "\"}'";
  // The same statement goes into the master's process list and the cluster's backup history, so
  // redaction is tested on row values from two sources.
  ASSERT_TRUE(w->Update([&](testing::sim::World& world) -> Status {
    testing::sim::FindNode(world, "local", *master)->rows["PROCESSLIST"] = {
        {{"ID", "9"}, {"COMMAND", "Query"}, {"TIME", "12"}, {"INFO", backup}}};
    world.cluster.rows["MV_BACKUP_HISTORY"] = {{{"BACKUP_ID", "1"}, {"BACKUP_PATH", backup}}};
    // Taking the text from CONFIG onwards keeps the CREDENTIALS clause, so the pipeline definition
    // carries the secret too.
    world.cluster.databases[0].pipelines["pl"] = "CREATE PIPELINE pl AS LOAD DATA S3 'b' " + backup.substr(backup.find("CONFIG"));
    return Ok();
  }));
  const std::string cfg = home.Root() + "/dravinctl.hcl";
  std::ofstream(cfg) << w->ConfigLine("local") << "\n";
  const std::string out = home.Work() + "/r.tar.gz";
  auto r = home.Run({"collect-local", "--all", "--hostname", "h1", "--dravinctl-path", testing::DravinctlSimPath(),
                     "--dravinctl-config-path", cfg, "-o", out});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* id : {"informationSchemaProcesslist", "showPartitions", "schema", "dravinBacktraces",
                         "informationSchemaColumnarSegments"}) {
    // The trailing newline makes the id match in full; a longer id with the same beginning would
    // not satisfy it.
    EXPECT_NE(r.out.find(std::string("✓ Collected ") + id + "\n"), std::string::npos) << id << "\n" << r.out;
  }

  const auto entries = ArchiveEntries(out);
  // The top directory is whatever precedes the first slash of the first entry; h1 below it comes
  // from --hostname.
  const std::string top = entries.front().substr(0, entries.front().find('/'));
  const std::string dir = top + "/h1/";
  bool encoded = false;
  for (const auto& e : entries) {
    if (e.ends_with("/")) continue;
    if (e.ends_with(".json") || e.ends_with(".txt") || e.ends_with(".tsv") || e.ends_with(".sql")) {
      EXPECT_EQ(ArchiveEntry(out, e).find(kSecret), std::string::npos) << e;
    }
    // The listing quotes the backslash; the file name's own encoding follows it.
    if (e.starts_with(dir + "showPartitions/" + master->substr(0, 10) + "-Master-show-partitions-q`'") &&
        e.ends_with("%25%2Fx.tsv")) {
      // Reached when the file name has % as %25 and / as %2F, so the name's tail %/x appears as
      // %25%2Fx and adds no directory level.
      encoded = true;
    }
  }
  EXPECT_TRUE(encoded);

  auto processlist = nlohmann::json::parse(ArchiveEntry(out, dir + "informationSchemaProcesslist.json"));
  // Only the CREDENTIALS value is masked; the path and the CONFIG region must survive.
  EXPECT_EQ(processlist[0]["rows"][0]["INFO"],
            "BACKUP DATABASE db TO S3 \"b/p\" CONFIG '{\"region\":\"r\"}' CREDENTIALS '*****'");
  auto partitions = nlohmann::json::parse(ArchiveEntry(out, dir + "showPartitions.json"));
  // The JSON is keyed by node id and then by the raw database name, without the file name's
  // percent encoding.
  ASSERT_TRUE(partitions[*master].contains(name)) << partitions.dump();
  EXPECT_FALSE(partitions[*master][name].contains("Err")) << partitions.dump();

  auto c = home.Run({"check", "--only", "collectionErrors", "-i", out});
  EXPECT_EQ(c.code, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("collectionErrors "), std::string::npos) << c.out;
}

}  // namespace
}  // namespace rigkit::e2e::report
