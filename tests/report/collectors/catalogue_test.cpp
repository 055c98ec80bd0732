/*
 * Pins down the catalogue of report collectors and the way collection errors are stored and read
 * back. A hand-written table of rows is compared with the index, with the registry's selection and
 * with the parsed help text, so a change to a catalogue row must be repeated in the table. The
 * error tests run a collector, pass its output through an in-memory report and read it again, then
 * give the reader hand-built reports with absent, failed or empty entries. Identifier lists are
 * compared in byte order, where capital letters come before small ones.
 */
#include "report/collectors/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "collect_helpers.h"
#include "report/driver/collector_env.h"
#include "report/schema/identifier.h"
#include "report/schema/registry.h"
#include "support/report_fixtures.h"

namespace rigkit::report::collectors {
namespace {

// Gives set elements a fixed order, so that tests can compare them with plain lists. When
// Elements() holds no value the result is an empty list, which shows up as a mismatch against a
// list of names.
std::vector<std::string> sorted(const util::StringSet& s) {
  auto v = s.Elements().value_or(std::vector<std::string>{});
  std::sort(v.begin(), v.end());
  return v;
}

// These 19 identifiers are the base of two expected lists below: the full catalogue and the
// preinstall selection. A name added here therefore has to be valid for preinstall as well.
const std::vector<std::string> kShell = {"df",      "dmesg",      "free",    "ifconfig", "ipAddr",     "ipLink",
                                         "ipRoute", "lsblk",      "lsblkRota", "mount",  "netstat",    "numactl",
                                         "ps",      "rebootTime", "shutdownTime", "sysctl", "top", "ulimit", "uptime"};

// Walks one registry through several selections by changing its public fields, so the steps depend
// on their order: Only has to be reset before the preinstall check, and ValidateEnv switched off
// before the default selection is read.
TEST(CollectorCatalogueTest, RegistryOfTheRows) {
  auto r = Registry(CollectorIndex());
  // The full list is built from 19 shell rows, two pushed names and the 46 in the loop, which
  // makes 67, the count that the whole-catalogue test expects too.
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
  // The names were appended in groups, so the list needs sorting before it can equal the output of
  // sorted().
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sorted(r->IDs()), all);

  r->Only.Add("ps");
  // A required row joins the selection even when Only does not name it: asking for ps gives
  // dravinctlInfo and ps. The parentheses around the vector keep the comma inside its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(sorted(r->Selected()), (std::vector<std::string>{"dravinctlInfo", "ps"}));
  // An empty Only set puts no limit on the selection. Without this reset the next check would
  // still be narrowed by ps.
  r->Only = util::NewStringSet();
  r->ValidateEnv = true;
  // The expected preinstall selection is the 19 shell rows plus the seven below, 26 in total. The
  // required dravinctlInfo is absent from it, so being required does not override the preinstall
  // filter.
  auto preinstall = kShell;
  for (const char* id : {"informationSchemaUserPrivileges", "ethtool", "proc", "procFs", "psutil", "securityLimits",
                         "transparentHugepage"}) {
    preinstall.push_back(id);
  }
  std::sort(preinstall.begin(), preinstall.end());
  EXPECT_EQ(sorted(r->Selected()), preinstall);
  r->ValidateEnv = false;
  // With no filter set, rows that are excluded by default drop out while ordinary rows stay. One
  // identifier of each kind is enough here, since the whole-catalogue test checks the flags row by
  // row.
  auto selected = sorted(r->Selected());
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "informationSchemaColumnarSegments"), 0);
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "showPlancache"), 1);
  // Pins three things at once: the collector identifier as prefix of the option name, the order of
  // the options and their default values.
  EXPECT_EQ(r->Opts.String(), "dravinCommandLogs.commandLogSize=10mb,dravinTracelogs.tracelogSize=10mb");

  const std::string help = r->Help();
  // Each text starts with the bar that opens the description cell, so it matches at the start of
  // that cell. It must also fit on one line of the table, because a wrapped description would be
  // broken up and not be found.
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
    // The two flags contradict each other: one drops a row from the default selection, the other
    // forces it in.
    EXPECT_FALSE(c.ExcludedByDefault && c.RequiredByDefault);
    EXPECT_TRUE(c.Collect);
  }
}

// Every row of the catalogue: identifier, default flags (excluded,
// required, valid for preinstall; "-" for none) and description.
struct Row {
  std::string id, flags, description;
  // The defaulted comparison covers the three fields, which lets whole vectors of rows be compared
  // in one expectation.
  bool operator==(const Row&) const = default;
};
// Rows must stay in byte order of their identifiers, because they are compared in sequence with
// the index and the help table. For example, dravinTracelogs comes before dravinctlInfo, since a
// capital T sorts before a small c.
const std::vector<Row> kRows = {
    {"clusterTopology", "---", "Runs SHOW LEAVES, SHOW AGGREGATORS, and SHOW LEAF STATUS EXTENDED on the master aggregator"},
    {"df", "--P", "Records the output of `df -h`"},
    {"dmesg", "--P", "Records the output of `dmesg`"},
    {"dravinBacktraces", "---", "Collects backtrace information from each node"},
    {"dravinCommandLogs", "---", "Collects the command logs from each Dravin node"},
    {"dravinConfig", "---", "Collects the `dravin.cnf` from each Dravin node"},
    {"dravinNumaConfig", "---", "Collects the numa configuration files from each Dravin node"},
    {"dravinPlancache", "X--", "Copies the plancache directory from each Dravin node"},
    {"dravinStacks", "---", "Collects stack files from each Dravin node"},
    {"dravinTracelogs", "---", "Collects the tracelogs from each Dravin node"},
    {"dravinctlInfo", "-R-", "Collects information about dravinctl for every node"},
    {"ethtool", "--P", "Collects information about each network interface on the host"},
    {"explainOrphanDatabases", "---", "Runs EXPLAIN CLEAR ORPHAN DATABASES on the master aggregator"},
    {"explainRebalancePartitions", "---", "Runs EXPLAIN REBALANCE PARTITIONS for each user database"},
    {"explainRestoreRedundancy", "---", "Runs EXPLAIN RESTORE REDUNDANCY for each user database"},
    {"free", "--P", "Records the output of `free -m`"},
    {"hosts", "---", "Collect information about cluster's hosts"},
    {"ifconfig", "--P", "Records the output of `ifconfig`"},
    {"informationSchemaColumnarSegments", "X--", "Collects columnstore debugging information from information_schema on the master aggregator"},
    {"informationSchemaIndexStatistics", "---", "Runs SELECT * FROM information_schema.INDEX_STATISTICS on each aggregator"},
    {"informationSchemaMvBackupHistory", "---", "Runs SELECT * FROM information_schema.MV_BACKUP_HISTORY on the master aggregator"},
    {"informationSchemaMvEvents", "---", "Runs SELECT * FROM information_schema.MV_EVENTS on the master aggregator"},
    {"informationSchemaMvNodes", "---", "Runs SELECT * FROM information_schema.MV_NODES on the master aggregator"},
    {"informationSchemaMvQueries", "---", "Runs SELECT * FROM information_schema.MV_QUERIES on all aggregator nodes"},
    {"informationSchemaMvSysinfo", "---", "Collects all the MV_SYSINFO tables from information_schema master on the master aggregator"},
    {"informationSchemaPipelines", "---", "Collects pipelines debugging information from information_schema on master aggregators"},
    {"informationSchemaProcesslist", "---", "Records the PROCESSLIST for each Dravin node"},
    {"informationSchemaRoutines", "---", "Collects list of user-defined functions and stored procedures from information_schema on the master aggregator"},
    {"informationSchemaStatistics", "---", "Collects information_schema.statistics on each node"},
    {"informationSchemaTableStatistics", "---", "Runs SELECT * FROM information_schema.TABLE_STATISTICS on each aggregator"},
    {"informationSchemaTables", "---", "Collects table metadata from each node"},
    {"informationSchemaUserPrivileges", "--P", "Collects information_schema.USER_PRIVILEGES from each node"},
    {"ipAddr", "--P", "Records the output of `ip addr`"},
    {"ipLink", "--P", "Records the output of `ip link`"},
    {"ipRoute", "--P", "Records the output of `ip route`"},
    {"lsblk", "--P", "Records the output of `lsblk`"},
    {"lsblkRota", "--P", "Records the output of `lsblk -d -o rota`"},
    {"mount", "--P", "Records the output of `mount`"},
    {"netstat", "--P", "Records the output of `netstat -s`"},
    {"nodes", "---", "Collects the output of `dravinctl describe-node` for every node"},
    {"numactl", "--P", "Records the output of `numactl --hardware`"},
    {"proc", "--P", "Collects diagnostic files from /proc"},
    {"procFs", "--P", "Collects diagnostic files from /proc/fs"},
    {"ps", "--P", "Records the output of `ps aux`"},
    {"psutil", "--P", "Collects system and process information about the host"},
    {"rebootTime", "--P", "Records the output of `last -x reboot`"},
    {"rigkitConfig", "---", "Collects rigkit's configuration and version"},
    {"schema", "---", "Collects database schemas from each aggregator"},
    {"securityLimits", "--P", "Collects /etc/security/limits.conf"},
    {"showClusterStatus", "---", "collects cluster status by running `SHOW CLUSTER STATUS` on MA"},
    {"showDatabaseStatus", "---", "Collects database status for each database, on each node"},
    {"showDatabasesExtended", "---", "Runs SHOW DATABASES EXTENDED on each node"},
    {"showPartitions", "---", "Collects database partition metadata from each aggregator"},
    {"showPlancache", "---", "Runs SHOW PLANCACHE on each node"},
    {"showRebalanceStatus", "---", "Collects rebalance status for each database on the master aggregator"},
    {"showReplicationStatus", "---", "Runs SHOW REPLICATION STATUS on each node"},
    {"showResourcePools", "---", "Runs SHOW RESOURCE POOLS on each aggregator"},
    {"showStatusExtended", "---", "Runs SHOW STATUS EXTENDED on each node"},
    {"showTableStatus", "---", "Collects table status for each database on each aggregator"},
    {"showVariables", "---", "Runs SHOW VARIABLES LIKE '%' on each node"},
    {"showWorkloadManagementStatus", "---", "Runs SHOW WORKLOAD MANAGEMENT STATUS on each aggregator"},
    {"shutdownTime", "--P", "Records the output of `last -x shutdown`"},
    {"sysctl", "--P", "Records the output of `sysctl -a`"},
    {"top", "--P", "Records the output of `top -b -n 1`"},
    {"transparentHugepage", "--P", "Collects files from /sys/kernel/mm/transparent_hugepage"},
    {"ulimit", "--P", "Records the output of `sh -c ulimit -a`"},
    {"uptime", "--P", "Records the output of `uptime`"},
};

// The rows of a registry's help table, the wrapped descriptions joined
// again: identifier, "X" or "-", description.
std::vector<Row> helpRows(const std::string& help) {
  std::vector<Row> rows;
  std::size_t pos = 0;
  while (pos < help.size()) {
    std::size_t end = help.find('\n', pos);
    // A last line without a newline runs to the end of the text. The position then moves past the
    // end, which stops the loop.
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(pos, end - pos);
    pos = end + 1;
    // Passes over border lines and the header, which is recognised by its ID column. A description
    // containing the word ID between spaces would be skipped in the same way.
    if (!line.starts_with("| ") || line.find(" ID ") != std::string::npos) continue;
    std::vector<std::string> cells;
    // Starts behind the opening bar and takes the text up to each following bar as a cell. A bar
    // inside a description would yield a fourth cell and be reported below as a failure.
    for (std::size_t at = 1; at < line.size();) {
      std::size_t next = line.find('|', at);
      if (next == std::string::npos) break;
      std::string cell = line.substr(at, next - at);
      // For a cell of blanks alone the search returns npos, so this erases everything. The next
      // line then computes npos + 1, which wraps to 0, and erases from the start of an already
      // empty string.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = next + 1;
    }
    if (cells.size() != 3) {
      ADD_FAILURE() << line;
      continue;
    }
    // An empty identifier marks the continuation of a wrapped description. Its text goes onto the
    // row before it with one space, standing in for the space at which the line was broken.
    if (cells[0].empty() && !rows.empty()) {
      rows.back().description += " " + cells[2];
    } else {
      rows.push_back({cells[0], cells[1] == "EXCLUDED" ? "X" : "-", cells[2]});
    }
  }
  return rows;
}

TEST(CollectorCatalogueTest, TheWholeCatalogue) {
  const Index& index = CollectorIndex();
  std::vector<Row> got;
  for (const auto& [id, c] : index) {
    // The flags are built in the fixed order excluded, required, preinstall: df becomes "--P" and
    // dravinctlInfo "-R-". The first part must be a std::string, because two character pointers
    // cannot be added.
    got.push_back({id, std::string(c.ExcludedByDefault ? "X" : "-") + (c.RequiredByDefault ? "R" : "-") +
                           (c.ValidForPreinstall ? "P" : "-"),
                   c.Description});
  }
  EXPECT_EQ(got, kRows);

  auto r = Registry(index);
  EXPECT_EQ(r->IDs().Elements()->size(), 67u);
  std::vector<std::string> excluded, required, preinstall;
  // Splits the table by flag position. The resulting lists keep the table's byte order, so they
  // need no sorting before the comparisons below.
  for (const auto& row : kRows) {
    if (row.flags[0] == 'X') excluded.push_back(row.id);
    if (row.flags[1] == 'R') required.push_back(row.id);
    if (row.flags[2] == 'P') preinstall.push_back(row.id);
  }
  EXPECT_EQ(excluded, (std::vector<std::string>{"dravinPlancache", "informationSchemaColumnarSegments"}));
  EXPECT_EQ(required, std::vector<std::string>{"dravinctlInfo"});
  EXPECT_EQ(preinstall.size(), 26u);
  r->ValidateEnv = true;
  EXPECT_EQ(sorted(r->Selected()), preinstall);

  // What collect-local --help shows: every row in order, with its exclusion.
  std::vector<Row> shown;
  // The help table shows the exclusion but neither of the other flags, so the expected row keeps
  // just the first flag character.
  for (const auto& row : kRows) shown.push_back({row.id, row.flags.substr(0, 1), row.description});
  EXPECT_EQ(helpRows(r->Help()), shown);
}

// The registry stops the program on a bad row; this finds one first, with
// the registry's own checks of each option.
TEST(CollectorCatalogueTest, EveryRowPassesTheRegistrysConditions) {
  // One set receives the options of all rows, so each Add runs against the options of the rows
  // before it.
  schema::OptSet opts;
  for (const auto& [id, c] : CollectorIndex()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id, c.ID);
    EXPECT_TRUE(schema::IsIdentifier(id));
    EXPECT_FALSE(c.Description.empty());
    EXPECT_FALSE(c.ExcludedByDefault && c.RequiredByDefault);
    EXPECT_TRUE(c.Collect);
    // Iterates by copy, because SetNamespace changes the option and the shared index must stay as
    // it is.
    for (auto o : c.Opts) {
      // Rows leave the namespace empty and get it from their identifier, which leads to names such
      // as dravinTracelogs.tracelogSize.
      EXPECT_TRUE(o.Namespace.empty());
      o.SetNamespace(id);
      auto added = opts.Add(o);
      EXPECT_TRUE(added) << added.error().What();
    }
  }
}

TEST(CollectorCatalogueTest, DatabasesToSkip) {
  EXPECT_EQ(sorted(DatabasesToSkip()), (std::vector<std::string>{"cluster", "dravin", "information_schema", "sharding"}));
  const std::string& sql = DatabasesToSkipSQL();
  // The order of the names in the SQL list is left open, so the test compares lengths instead of
  // text. Four quoted names (20, 8, 10 and 9 characters), three commas and two parentheses make
  // 52. Together with the searches below, this rules out an additional name.
  EXPECT_EQ(sql.size(), std::string("('information_schema','dravin','sharding','cluster')").size());
  for (const char* n : {"'information_schema'", "'dravin'", "'sharding'", "'cluster'"}) {
    EXPECT_NE(sql.find(n), std::string::npos);
  }
  EXPECT_TRUE(sql.starts_with("('") && sql.ends_with("')"));
}

TEST(CollectionErrorsTest, CollectAndRead) {
  util::OsFileSystem os;
  auto env = testhelp::LocalEnv(os);
  // Without an error the collector still has its identifier and description, but running it yields
  // neither output nor an error.
  auto none = CollectionErrors(std::nullopt);
  EXPECT_EQ(none.ID, "collectionErrors");
  EXPECT_EQ(none.Description, "Records errors during report collection");
  auto nothing = none.Collect(Context::Background(), env, {});
  EXPECT_FALSE(nothing.Output);
  EXPECT_FALSE(nothing.Err);

  // The chain is built from the inside out, and the stored text keeps that order: the root cause
  // on the first line, the outermost context on the last.
  Error chain = Wrap(Wrap(Error("connect: connection refused"), "dial tcp 127.0.0.250:22"), "failed to reach host-e");
  auto got = CollectionErrors(chain).Collect(Context::Background(), env, {});
  ASSERT_TRUE(got.Output);
  ASSERT_EQ(got.Output->Files.size(), 1u);
  EXPECT_EQ(got.Output->Files[0].Path, "error");
  EXPECT_EQ(testhelp::BodyText(got.Output->Files[0]),
            "connect: connection refused\ndial tcp 127.0.0.250:22\nfailed to reach host-e");

  util::MemFileSystem store;
  // StoreAndOpen files the outcome under host "h", which is why the reader is asked for that host.
  auto r = testhelp::StoreAndOpen(store, {{"collectionErrors", got}});
  EXPECT_EQ(*CollectionErrorsReader(*r, "h"), "connect: connection refused\ndial tcp 127.0.0.250:22\nfailed to reach host-e");
}

// Gives each host a different kind of entry, so that one report covers the separate outcomes of
// the reader. host-e keeps what the fixture wrote for it.
TEST(CollectionErrorsTest, ReaderEdgeCases) {
  util::MemFileSystem fs;
  auto b = testing::FiveHostReport();
  b.File("host-a", "collectionErrors", "other", std::string("x"));
  // The last argument makes reading the file fail after its text. The reader then returns the
  // error and not the partial text.
  b.File("host-b", "collectionErrors", "error", std::string("body"), "read error: boom");
  b.Error("host-c", "collectionErrors", "the one-off collection failed");
  // Data without an error file counts as success with empty text, unlike host-a, where a file is
  // present under a different name.
  b.Data("host-d", "collectionErrors", nlohmann::ordered_json::object());
  ASSERT_TRUE(b.Unpack(fs, "/rep"));
  auto r = schema::NewReportReader(fs, "/rep");
  ASSERT_TRUE(r);
  // Turns success and failure into one comparable string. The "ok: " prefix keeps an empty
  // successful result apart from an error.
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
  // The nodes entry makes host "h" exist in the report. Without it the lookup could end at the
  // unknown host, as for "nope" above, before the absent collector matters.
  plain.Data("h", "nodes", nlohmann::ordered_json::array());
  ASSERT_TRUE(plain.Unpack(fs, "/plain"));
  auto p = schema::NewReportReader(fs, "/plain");
  EXPECT_EQ(errorOf(CollectionErrorsReader(**p, "h")), "ok: ");

  // A file entry with a null body is reported as an error and not read as empty text.
  EXPECT_EQ(readFile({"f", "", "", nullptr}).error().What(), "missing file contents");
  EXPECT_EQ(*readFile({"f", "", "", schema::NewBytesBody("f", "abc")}), "abc");
}

}  // namespace
}  // namespace rigkit::report::collectors
