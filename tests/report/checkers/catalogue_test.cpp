/*
 * Tests the checker catalogue at three levels: registering checkers in an index, the fixed list of
 * built-in checkers, and running them over a report. The first test uses a small index of its own,
 * while the other two go through CheckerIndex(). The registry made from an index is examined
 * through its ids, its preinstall selection and its help text. The last test runs checkers on one
 * shared reader and again on fresh readers, and requires equal results.
 */
#include "report/checkers/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "checker_run.h"
#include "report/schema/identifier.h"
#include "report/schema/registry.h"
#include "report/schema/report_reader.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::checkers {
namespace {

// Common body for the checkers registered below; it ignores the reader. The registration test
// never runs them, so the differing texts only tell the registrations apart for a reader of the
// code.
std::vector<check::Result> says(schema::ReportReader&, const char* text) {
  return {{check::Status::Note, text}};
}

TEST(CheckerCatalogueTest, RegisterReplacesAndRegistryOffersTheIndex) {
  Index index;
  // "zeta" is registered before "alpha" so that insertion order differs from alphabetical order
  // and the help check further down means something.
  Register(index, {"zeta", "Old description", false, [](schema::ReportReader& r) { return says(r, "old"); }});
  // Registering an id again replaces the whole entry: description, preinstall flag and function.
  // The returned reference is held while "alpha" is added, and the address comparison below shows
  // that it still names the entry in the index.
  const Checker& kept =
      Register(index, {"zeta", "Checks the last letter", true, [](schema::ReportReader& r) { return says(r, "new"); }});
  Register(index, {"alpha", "Checks the first letter", false, [](schema::ReportReader& r) { return says(r, "a"); }});
  // Three registrations leave two entries, because the second "zeta" took the place of the first.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(&kept, &index.at("zeta"));
  EXPECT_EQ(index.at("zeta").Description, "Checks the last letter");

  auto r = Registry(index);
  EXPECT_EQ(r->CollectionName(), "checker");
  auto ids = r->IDs().Elements().value();
  // Elements() is not relied on for order, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
  // ValidateEnv narrows the selection to checkers valid for preinstall. Only the second "zeta"
  // registration set that flag, so this also shows that the replacement carried it over.
  r->ValidateEnv = true;
  EXPECT_EQ(r->Selected().Elements().value(), std::vector<std::string>{"zeta"});
  EXPECT_EQ(r->Opts.String(), "");
  r->ValidateEnv = false;
  EXPECT_TRUE(r->Flags().empty());
  const std::string help = r->Help();
  // Ids are padded to the widest one: "alpha" has five letters, so "zeta" is followed by two
  // spaces before the bar.
  EXPECT_LT(help.find("| alpha |"), help.find("| zeta  |"));
  EXPECT_EQ(help.find("EXCLUDED"), std::string::npos);
}

// The part of a checker that can be compared by value; its function cannot, so it is only tested
// for being set. The defaulted operator== lets whole vectors of rows be compared at once.
struct Row {
  std::string id;
  bool preinstall;
  std::string description;
  bool operator==(const Row&) const = default;
};
// The expected catalogue, in ascending byte order of id. The order matters, since rows are
// compared by position with the index, the sorted preinstall selection and the help table. A new
// checker needs its row in the right place, and descriptions must match character for character,
// spelling included.
const std::vector<Row> kRows = {
    {"blockedQueries", false, "Checks for processlist entries that are blocked from running, which can cause cascading failures within the cluster"},
    {"collectionErrors", true, "Checks for errors that occurred during distributed collection"},
    {"columnstoreSegmentRows", false, "Checks if variable 'columnstore_segment_rows' is same on all dravin nodes in the cluster. This subtle misconfiguration can cause problems when partitions are copied between nodes of differing configuration. Having the merger run to change segment sizes during a copy consumes additional resources which can cause high latency in the copy operation."},
    {"cpuFeatures", true, "Checks if host CPUs have SSE4.2 and AVX2 instructions"},
    {"cpuModel", true, "Checks if CPU model is the same on all hosts in the cluster. This misconfiguration can cause clustering heartbeats to malfunction."},
    {"defaultVariables", false, "Check for distibuted DDL timeouts, keepalive and heartbeat settings different from default"},
    {"defaultWorkloadManagement", false, "Checks for workload management settings different from the defaults"},
    {"defunctProcesses", true, "Check for any defunct processes on a host"},
    {"delayedThreadLaunches", false, "Check to see if there were any delayed thread launches"},
    {"detectCrashStackTraces", false, "Detect presence of dmp.stack files to aid in identification of dravind crashes"},
    {"disconnectedReplicationSlaves", false, "Check to detect disconnected replication slaves"},
    {"diskUsage", true, "Checks free disk space."},
    {"dravinVersions", false, "Check if Dravin versions are consistent on all nodes."},
    {"duplicatePartitionDatabase", false, "Check for duplicate partitions in cluster"},
    {"explainRebalancePartitionsChecker", false, "Checks if output of EXPLAIN REBALANCE PARTITIONS collector is nil"},
    {"failedBackgroundThreadAllocations", false, "Checks the Dravin nodes' tracelogs for failed background thread allocations"},
    {"failedCodegen", false, "Checks for recent codegen-related errors in tracelogs"},
    {"failureDetectionOn", false, "Check if failure detection is enabled on Dravin nodes"},
    {"filesystemType", true, "Check if Dravin node has its data on a supported filesystem"},
    {"interpreterMode", false, "Check that interpreter_mode is set correctly"},
    {"kernelVersions", true, "Checks if there are consistent kernel versions on all hosts"},
    {"leafAverageRoundtripLatency", false, "Check for abnormal values of Average_Roundtrip_Latency_ms for each online leaf"},
    {"leafPairs", false, "Checks that leaf availability groups are distributed on different hosts"},
    {"leavesNotOnline", false, "Check for leaves that are not online"},
    {"longRunningQueries", false, "check for queries in process list that are running for more than 10 minutes"},
    {"mallocActiveMemory", false, "Check malloc_active_memory use from `SHOW STATUS EXTENDED`"},
    {"maxMapCount", true, "Check if vm.max_map_count is configured correctly"},
    {"maxMemorySettings", false, "Check maximum memory settings"},
    {"maxOpenFiles", true, "Check if open files ulimit is configured correctly"},
    {"minFreeKbytes", true, "Check if vm.min_free_kbytes is configured correctly"},
    {"missingClusterDb", false, "Checks that each Dravin node has a `cluster` database. A nonexistent cluster database indicates the replication tree for the cluster database is broken which requires immediate intervention."},
    {"numaConfiguration", false, "Checks numa binding configuration"},
    {"offlineAggregators", false, "Check for offline aggregators in SHOW AGGREGATORS"},
    {"orchestratorProcesses", true, "Notes any orchestrator processes currently running"},
    {"orphanDatabases", false, "Checks the cluster for orphan databases"},
    {"orphanTables", false, "Checks the cluster for orphan tables"},
    {"outOfMemory", false, "Checks dmesg for out-of-memory events"},
    {"pendingDatabases", false, "Check for databases in the 'pending' state"},
    {"queuedQueries", false, "Checks for processlist entries that are queued from running"},
    {"readyQueueSaturated", false, "Checks if ready queue is saturated by parsing max_connection_threads in `SHOW VARIABLES` and Dravin tracelogs"},
    {"replicationPausedDatabases", false, "Checks for databases in 'replication paused' state"},
    {"runningAlterOrTruncate", false, "Checks processlist for a running Alter table or Truncate table, which can block other clustering operations"},
    {"runningBackup", false, "Check to detect if there is a backup running in the cluster"},
    {"secondaryDatabases", false, "Checks for the presence of secondary databases"},
    {"tracelogOOD", false, "check the count of OOD messages in tracelog"},
    {"tracelogOOM", false, "check the count of OOM messages in tracelog"},
    {"transparentHugepage", true, "Checks system transparent hugepage settings"},
    {"unkillableQueries", false, "Checks for processlist entries with state 'Aborted' or 'Killed.' Aborted or Killed entries with a sufficient age (check 'TIME:') is typically indicative of an unkillable query. An unkillable query can block other operations from proceeding and lead to cascading failures."},
    {"unmappedMasterPartitions", false, "Checks if there are any master partitions unmapped in the cluster. An unmapped master partition is typically indicative of a master partition which has been dropped using DROP PARTITION or the node hosting the partition is offine (e.g. the hosting leaf node crashed and remains offline). If a database contains an unmapped master partition that database will be offline."},
    {"unrecoverableDatabases", false, "Checks for unrecoverable databases in the cluster"},
    {"userDatabaseRedundancy", false, "Check for missing user database redundancy"},
    {"validateSsd", true, "Checks which hosts have SSD"},
    {"versionHashes", false, "Check that the Dravin version of each node is an official release version"},
    {"vmOvercommit", true, "Check virtual memory overcommit settings"},
};

TEST(CheckerCatalogueTest, TheWholeCatalogue) {
  std::vector<Row> got;
  for (const auto& [id, c] : CheckerIndex()) {
    SCOPED_TRACE(id);
    // The map key and the checker's own ID are stored separately, so they are checked for
    // agreement.
    EXPECT_EQ(id, c.ID);
    EXPECT_TRUE(schema::IsIdentifier(id));
    EXPECT_TRUE(c.Check);
    got.push_back({id, c.ValidForPreinstall, c.Description});
  }
  EXPECT_EQ(got, kRows);

  auto r = Registry(CheckerIndex());
  std::vector<std::string> preinstall;
  for (const auto& row : kRows) {
    if (row.preinstall) preinstall.push_back(row.id);
  }
  // A fixed count guards the flags in kRows themselves: turning one on or off there also means
  // changing this number.
  EXPECT_EQ(preinstall.size(), 14u);
  r->ValidateEnv = true;
  auto selected = r->Selected().Elements().value();
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, preinstall);

  // check --help: two columns, one row per checker, sorted.
  const std::string help = r->Help();
  std::vector<std::string> ids;
  std::size_t pos = 0;
  // Finds table rows by a line feed followed by a bar. pos is then set to the line feed that ends
  // the row, not past it, because that same character has to start the match for the next row. On
  // a last line without a line feed, end is npos, substr takes the rest and the next find ends the
  // loop.
  while ((pos = help.find("\n| ", pos)) != std::string::npos) {
    std::size_t end = help.find('\n', pos + 1);
    std::string line = help.substr(pos + 1, end - pos - 1);
    pos = end;
    // Three bars bound two columns, so a description containing a bar would fail here.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 3) << line;
    // The id starts after "| " and runs to the next space: in "| diskUsage " that space is at
    // offset 11, giving 11 - 2 = 9 characters. A blank first cell has its space at offset 2 and
    // gives an empty id, which is skipped below together with the header row.
    std::string id = line.substr(2, line.find(' ', 2) - 2);
    if (!id.empty() && id != "|" && line.find(" ID ") == std::string::npos) ids.push_back(id);
  }
  std::vector<std::string> want;
  for (const auto& row : kRows) want.push_back(row.id);
  // The ids are deliberately not sorted first, so this checks the order of the help table as well
  // as its content.
  EXPECT_EQ(ids, want);
}

// A run reads the report through one reader, which keeps what it decoded.
// Every checker must still see what it sees on a reader of its own, the
// failures of damaged files included, whatever ran before it.
TEST(CheckerCatalogueTest, CheckersSharingOneReaderSeeWhatEachSeesAlone) {
  // Builds the same damaged report in whichever file system it is given. The callers own that file
  // system and declare it before the reader, so it is destroyed after the reader.
  auto damaged = [](util::FileSystem& fs) -> std::unique_ptr<schema::ReportReader> {
    auto dir = testing::ClusterReport().Unpack(fs, "/rep");
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().What());
    // Files many checkers read: a cut-off node list, a data file of the
    // wrong shape and an unreadable processlist.
    EXPECT_TRUE(fs.WriteFile("/rep/host-b/nodes.json", "[{\"DravinID\": ", 0644));
    // An empty array is valid JSON, so this file gets through parsing and can fail only on its
    // shape, unlike the two truncated ones.
    EXPECT_TRUE(fs.WriteFile("/rep/host-c/dravinctlInfo.json", "[]", 0644));
    EXPECT_TRUE(fs.WriteFile("/rep/host-a/informationSchemaProcesslist.json", "{", 0644));
    auto r = schema::NewReportReader(fs, "/rep");
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    // EXPECT does not stop the lambda, and ASSERT cannot be used in one that returns a value. A
    // failure therefore yields null, which the callers turn into a stop with ASSERT_TRUE.
    return r ? std::move(*r) : nullptr;
  };
  util::MemFileSystem sharedFs;
  auto shared = damaged(sharedFs);
  ASSERT_TRUE(shared);
  int sawDamage = 0;
  for (const auto& [id, c] : CheckerIndex()) {
    // The one checker that asks the release service; it reads nothing the
    // others do not.
    if (id == "versionHashes") continue;
    SCOPED_TRACE(id);
    // A new file system and reader per checker, so nothing decoded for an earlier checker can
    // affect the result used as the reference. The shared reader, in contrast, lives through the
    // whole loop.
    util::MemFileSystem ownFs;
    auto own = damaged(ownFs);
    ASSERT_TRUE(own);
    auto alone = c.Check(*own);
    // Compares statuses, messages and their order, so a failure must be reported in the same words
    // when the shared reader has already met it.
    EXPECT_EQ(c.Check(*shared), alone);
    for (const auto& r : alone) {
      if (r.Msg.find("parse error") != std::string::npos || r.Msg.find("must be an object") != std::string::npos) {
        // Counts a checker once however many of its results mention damage, so the final check
        // requires at least two different checkers to have met it.
        ++sawDamage;
        break;
      }
    }
  }
  // The damage is seen, so the comparison covers kept failures.
  EXPECT_GT(sawDamage, 1);
}

}  // namespace
}  // namespace rigkit::report::checkers
