// The collector catalogue: every collector's identifier, description,
// default flags, options and collect step, built once into one table, and
// the registry the collect commands select from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/schema/collector_output.h"
#include "report/schema/registry.h"
#include "util/context.h"
#include "util/error.h"
#include "util/string_set.h"

namespace rigkit::report::driver {
struct CollectorEnv;
}
namespace rigkit::report::schema {
class ReportReader;
}

namespace rigkit::report::collectors {

// What a collect step hands back: an output, an error, both or neither.
// The framework stores an error in place of (or beside) the output.
struct Collected {
  std::optional<schema::CollectorOutput> Output;
  std::optional<Error> Err;
};

// A step that has no output, only its error.
inline Collected FailedStep(Error err) { return {std::nullopt, std::move(err)}; }

using CollectFn =
    std::function<Collected(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts)>;

struct Collector {
  std::string ID;
  std::string Description;
  bool ExcludedByDefault = false;
  bool RequiredByDefault = false;
  bool ValidForPreinstall = false;
  std::vector<schema::Opt> Opts;  // namespaces left empty; the registry fills them
  CollectFn Collect;
};

// Identifier -> collector.
using Index = std::map<std::string, Collector>;

// Enters the record under its identifier (a later one replaces an earlier
// one; nothing is checked here) and returns it.
const Collector& Register(Index& index, Collector c);

// The catalogue, built from its table on first use and read-only
// afterwards. Rows enter together with their collect steps.
const Index& CollectorIndex();

// The identifiers of the catalogue's rows, by the names collectors and
// checkers refer to them with.
namespace ids {
inline constexpr const char* DF = "df";
inline constexpr const char* Dmesg = "dmesg";
inline constexpr const char* Free = "free";
inline constexpr const char* Ifconfig = "ifconfig";
inline constexpr const char* IPAddr = "ipAddr";
inline constexpr const char* IPLink = "ipLink";
inline constexpr const char* IPRoute = "ipRoute";
inline constexpr const char* LsBlk = "lsblk";
inline constexpr const char* LsBlkRota = "lsblkRota";
inline constexpr const char* Mount = "mount";
inline constexpr const char* Netstat = "netstat";
inline constexpr const char* Numactl = "numactl";
inline constexpr const char* PS = "ps";
inline constexpr const char* RebootTime = "rebootTime";
inline constexpr const char* ShutdownTime = "shutdownTime";
inline constexpr const char* Sysctl = "sysctl";
inline constexpr const char* Top = "top";
inline constexpr const char* Ulimit = "ulimit";
inline constexpr const char* Uptime = "uptime";
inline constexpr const char* Nodes = "nodes";
inline constexpr const char* DravinctlInfo = "dravinctlInfo";
inline constexpr const char* CollectionErrors = "collectionErrors";
inline constexpr const char* ClusterTopology = "clusterTopology";
inline constexpr const char* InformationSchemaColumnarSegments = "informationSchemaColumnarSegments";
inline constexpr const char* InformationSchemaIndexStatistics = "informationSchemaIndexStatistics";
inline constexpr const char* InformationSchemaMvBackupHistory = "informationSchemaMvBackupHistory";
inline constexpr const char* InformationSchemaMvEvents = "informationSchemaMvEvents";
inline constexpr const char* InformationSchemaMvNodes = "informationSchemaMvNodes";
inline constexpr const char* InformationSchemaMvQueries = "informationSchemaMvQueries";
inline constexpr const char* InformationSchemaMvSysinfo = "informationSchemaMvSysinfo";
inline constexpr const char* InformationSchemaPipelines = "informationSchemaPipelines";
inline constexpr const char* InformationSchemaProcesslist = "informationSchemaProcesslist";
inline constexpr const char* InformationSchemaRoutines = "informationSchemaRoutines";
inline constexpr const char* InformationSchemaStatistics = "informationSchemaStatistics";
inline constexpr const char* InformationSchemaTableStatistics = "informationSchemaTableStatistics";
inline constexpr const char* InformationSchemaTables = "informationSchemaTables";
inline constexpr const char* InformationSchemaUserPrivileges = "informationSchemaUserPrivileges";
inline constexpr const char* ShowClusterStatus = "showClusterStatus";
inline constexpr const char* ShowDatabasesExtended = "showDatabasesExtended";
inline constexpr const char* ShowPlancache = "showPlancache";
inline constexpr const char* ShowReplicationStatus = "showReplicationStatus";
inline constexpr const char* ShowResourcePools = "showResourcePools";
inline constexpr const char* ShowStatusExtended = "showStatusExtended";
inline constexpr const char* ShowVariables = "showVariables";
inline constexpr const char* ShowWorkloadManagementStatus = "showWorkloadManagementStatus";
inline constexpr const char* ExplainOrphanDatabases = "explainOrphanDatabases";
inline constexpr const char* ExplainRebalancePartitions = "explainRebalancePartitions";
inline constexpr const char* ExplainRestoreRedundancy = "explainRestoreRedundancy";
inline constexpr const char* ShowDatabaseStatus = "showDatabaseStatus";
inline constexpr const char* ShowPartitions = "showPartitions";
inline constexpr const char* ShowRebalanceStatus = "showRebalanceStatus";
inline constexpr const char* ShowTableStatus = "showTableStatus";
inline constexpr const char* Schema = "schema";
inline constexpr const char* DravinBacktraces = "dravinBacktraces";
}  // namespace ids

// A fresh registry ("collector", "Collect", with --opt) of every entry of
// `index`, with its flags and options.
std::unique_ptr<schema::Registry> Registry(const Index& index);

// The system databases SQL collectors leave out, and the same as a SQL
// list: "('a','b',...)".
const util::StringSet& DatabasesToSkip();
const std::string& DatabasesToSkipSQL();

// A file entry as its consumers read it: its error text is the error; else
// its whole body; else "missing file contents".
[[nodiscard]] Result<std::string> readFile(const schema::FileInfo& file);

// The one-off collector "collectionErrors", not in the catalogue: it stores
// `err` (when there is one) as the file "error".
Collector CollectionErrors(std::optional<Error> err);

// The messages of an error's chain, innermost first, one per line.
std::string FormatErrorChain(const Error& err);

// The collection failure recorded for a host; empty when none was.
[[nodiscard]] Result<std::string> CollectionErrorsReader(schema::ReportReader& report, const std::string& host);

}  // namespace rigkit::report::collectors
