#include "report/collectors/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "collect_helpers.h"
#include "report/driver/collector_env.h"
#include "support/report_fixtures.h"

namespace rigkit::report::collectors {
namespace {

std::vector<std::string> sorted(const util::StringSet& s) {
  auto v = s.Elements().value_or(std::vector<std::string>{});
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> kShell = {"df",      "dmesg",      "free",    "ifconfig", "ipAddr",     "ipLink",
                                         "ipRoute", "lsblk",      "lsblkRota", "mount",  "netstat",    "numactl",
                                         "ps",      "rebootTime", "shutdownTime", "sysctl", "top", "ulimit", "uptime"};

TEST(CollectorCatalogueTest, RegistryOfTheRows) {
  auto r = Registry(CollectorIndex());
  auto all = kShell;
  all.push_back("dravinctlInfo");
  all.push_back("nodes");
  for (const char* id :
       {"clusterTopology", "dravinBacktraces", "explainOrphanDatabases", "explainRebalancePartitions",
        "explainRestoreRedundancy", "informationSchemaColumnarSegments", "informationSchemaIndexStatistics",
        "informationSchemaMvBackupHistory", "informationSchemaMvEvents", "informationSchemaMvNodes",
        "informationSchemaMvQueries", "informationSchemaMvSysinfo", "informationSchemaPipelines",
        "informationSchemaProcesslist", "informationSchemaRoutines", "informationSchemaStatistics",
        "informationSchemaTableStatistics", "informationSchemaTables", "informationSchemaUserPrivileges", "schema",
        "showClusterStatus", "showDatabaseStatus", "showDatabasesExtended", "showPartitions", "showPlancache",
        "showRebalanceStatus", "showReplicationStatus", "showResourcePools", "showStatusExtended", "showTableStatus",
        "showVariables", "showWorkloadManagementStatus", "ethtool", "hosts", "proc", "procFs", "psutil",
        "rigkitConfig", "securityLimits", "transparentHugepage", "dravinCommandLogs", "dravinConfig",
        "dravinNumaConfig", "dravinPlancache", "dravinStacks", "dravinTracelogs"}) {
    all.push_back(id);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sorted(r->IDs()), all);

  r->Only.Add("ps");
  EXPECT_EQ(sorted(r->Selected()), (std::vector<std::string>{"dravinctlInfo", "ps"}));
  r->Only = util::NewStringSet();
  r->ValidateEnv = true;
  auto preinstall = kShell;
  for (const char* id : {"informationSchemaUserPrivileges", "ethtool", "proc", "procFs", "psutil", "securityLimits",
                         "transparentHugepage"}) {
    preinstall.push_back(id);
  }
  std::sort(preinstall.begin(), preinstall.end());
  EXPECT_EQ(sorted(r->Selected()), preinstall);
  r->ValidateEnv = false;
  auto selected = sorted(r->Selected());
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "informationSchemaColumnarSegments"), 0);
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "showPlancache"), 1);
  EXPECT_EQ(r->Opts.String(), "dravinCommandLogs.commandLogSize=10mb,dravinTracelogs.tracelogSize=10mb");

  const std::string help = r->Help();
  for (const char* text : {
           "| Records the output of `df -h`",
           "| Collects information about dravinctl for every node",
           "| Collects the output of `dravinctl describe-node` for every node",
           "| Records the output of `sh -c ulimit -a`",
           "| Records the output of `sysctl -a`",
           "| collects cluster status by running `SHOW CLUSTER STATUS` on MA",
           "| Runs SHOW VARIABLES LIKE '%' on each node",
           "| Collect information about cluster's hosts",
       }) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  // Every row keeps the registry's conditions.
  for (const auto& [id, c] : CollectorIndex()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id, c.ID);
    EXPECT_FALSE(c.Description.empty());
    EXPECT_FALSE(c.ExcludedByDefault && c.RequiredByDefault);
    EXPECT_TRUE(c.Collect);
  }
}

TEST(CollectorCatalogueTest, DatabasesToSkip) {
  EXPECT_EQ(sorted(DatabasesToSkip()), (std::vector<std::string>{"cluster", "dravin", "information_schema", "sharding"}));
  const std::string& sql = DatabasesToSkipSQL();
  EXPECT_EQ(sql.size(), std::string("('information_schema','dravin','sharding','cluster')").size());
  for (const char* n : {"'information_schema'", "'dravin'", "'sharding'", "'cluster'"}) {
    EXPECT_NE(sql.find(n), std::string::npos);
  }
  EXPECT_TRUE(sql.starts_with("('") && sql.ends_with("')"));
}

TEST(CollectionErrorsTest, CollectAndRead) {
  util::OsFileSystem os;
  auto env = testhelp::LocalEnv(os);
  auto none = CollectionErrors(std::nullopt);
  EXPECT_EQ(none.ID, "collectionErrors");
  EXPECT_EQ(none.Description, "Records errors during report collection");
  auto nothing = none.Collect(Context::Background(), env, {});
  EXPECT_FALSE(nothing.Output);
  EXPECT_FALSE(nothing.Err);

  Error chain = Wrap(Wrap(Error("connect: connection refused"), "dial tcp 127.0.0.250:22"), "failed to reach host-e");
  auto got = CollectionErrors(chain).Collect(Context::Background(), env, {});
  ASSERT_TRUE(got.Output);
  ASSERT_EQ(got.Output->Files.size(), 1u);
  EXPECT_EQ(got.Output->Files[0].Path, "error");
  EXPECT_EQ(testhelp::BodyText(got.Output->Files[0]),
            "connect: connection refused\ndial tcp 127.0.0.250:22\nfailed to reach host-e");

  util::MemFileSystem store;
  auto r = testhelp::StoreAndOpen(store, {{"collectionErrors", got}});
  EXPECT_EQ(*CollectionErrorsReader(*r, "h"), "connect: connection refused\ndial tcp 127.0.0.250:22\nfailed to reach host-e");
}

TEST(CollectionErrorsTest, ReaderEdgeCases) {
  util::MemFileSystem fs;
  auto b = testing::FiveHostReport();
  b.File("host-a", "collectionErrors", "other", std::string("x"));
  b.File("host-b", "collectionErrors", "error", std::string("body"), "read error: boom");
  b.Error("host-c", "collectionErrors", "the one-off collection failed");
  b.Data("host-d", "collectionErrors", nlohmann::ordered_json::object());
  ASSERT_TRUE(b.Unpack(fs, "/rep"));
  auto r = schema::NewReportReader(fs, "/rep");
  ASSERT_TRUE(r);
  auto errorOf = [](const Result<std::string>& x) { return x ? "ok: " + *x : x.error().What(); };
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "host-e")),
            "ok: dial tcp 127.0.0.250:22: connect: connection refused\nfailed to connect to host host-e");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "host-a")), "missing file 'error' from collector 'collectionErrors'");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "host-b")),
            "failed to read file 'error' from collector 'collectionErrors': read error: boom");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "host-c")), "the one-off collection failed");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "host-d")), "ok: ");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**r, "nope")), "no host found named nope");
  // Without the collector: empty text.
  testing::ReportBuilder plain;
  plain.Data("h", "nodes", nlohmann::ordered_json::array());
  ASSERT_TRUE(plain.Unpack(fs, "/plain"));
  auto p = schema::NewReportReader(fs, "/plain");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**p, "h")), "ok: ");

  EXPECT_EQ(readFile({"f", "", "", nullptr}).error().What(), "missing file contents");
  EXPECT_EQ(*readFile({"f", "", "", schema::NewBytesBody("f", "abc")}), "abc");
}

}  // namespace
}  // namespace rigkit::report::collectors
