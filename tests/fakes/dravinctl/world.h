// The simulated cluster that every simulated host shares.
//
// One world is one directory holding world.json (this model), a lock file
// and the call log. The simulator and the test-side helpers both read and
// write it through these types, so the file format has one definition.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace rigkit::testing::sim {

// One database node of a host. Its role, cluster node ID and availability
// group are not stored here: they follow from the cluster's membership.
struct Node {
  std::string dravinId;
  int64_t port = 3306;
  std::string bindAddress = "0.0.0.0";
  std::string processState = "Stopped";  // Running, Stopped or Unknown
  std::string recoveryState;             // overrides the one derived from the state when set
  std::string version;
  std::string dravinConfig;
  std::string datadir;
  std::string plancachedir;
  std::string tracelogsdir;
  std::string auditlogsdir;
  std::string pidFile;
  // Files and directories create-node made for the node on the host's file
  // system (the topmost of each new tree); delete-node removes these and
  // nothing else.
  std::vector<std::string> madePaths;
  // The server package whose dravinctl last started the node; empty: none.
  std::string packageDir;
  bool autoRestart = true;
  // describe-node leaves autoRestartEnabled out, as a dravinctl that does
  // not know the setting would.
  bool omitAutoRestart = false;
  // Root password sealed under the host's secure key; absent when none was set.
  std::optional<std::string> password;
  int64_t pid = 0;
  int64_t dpid = 0;
  // Reads of the node (list-nodes, describe-node) that still see it as not
  // connectable after a start; each read counts one down.
  int64_t pendingPolls = 0;
  // After a start: "CLUSTER MEMBER RESET 0" calls still refused (the safe
  // restart is not finished), and SHOW DATABASES EXTENDED reads on the node
  // that still find its databases "recovering"; each call counts one down.
  int64_t resetPolls = 0;
  int64_t recoveryPolls = 0;
  std::map<std::string, std::string> config;     // server configuration file
  std::map<std::string, std::string> variables;  // running server's variables
  // Rows the node answers for its own tables, by table: "PROCESSLIST",
  // "PLANCACHE", "REPLICATION_STATUS", "_BT" (columns STACK, THREAD_ID).
  std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
};

// What `dravinctl env` reports of a host.
struct HostEnv {
  std::string dravinctlConfig = "/etc/dravinctl/dravinctl.hcl";
  std::string defaultInstallDir = "/var/lib/dravin";
  std::string nodeMetadataFile = "/var/lib/dravin/nodes.hcl";
  std::string user;  // empty: the owner of the world directory
  int64_t uid = -1;  // -1: the owner of the world directory
  int64_t gid = -1;
  bool noUserInfo = false;  // answer "userInfo": null
};

struct Host {
  // Names under which other hosts reach this one (add-leaf --host); the
  // host's own name always counts.
  std::vector<std::string> addresses;
  std::optional<int64_t> apiVersion;   // else the world's
  std::optional<std::string> version;  // installed server version, else the world's
  std::string secureKey;               // base64; empty while the host has none
  HostEnv env;
  std::vector<Node> nodes;
  nlohmann::json optimized;  // the last optimize call's settings, null before
};

// One member of the cluster, as the master aggregator knows it.
struct Member {
  std::string role;  // Master, Aggregator or Leaf
  std::string host;  // as given to bootstrap-aggregator / add-*
  int64_t port = 3306;
  std::string simHost;  // the simulated host holding the node
  std::string dravinId;
  int64_t availabilityGroup = 0;  // leaves only
  int64_t nodeId = 0;
  std::string state;  // set by cluster statements ("detached"); empty: follows the node
  // Leaves: which side of its pair holds the master partitions: "masters"
  // or "replicas"; empty: group 1 holds the masters.
  std::string partitions;
  // SHOW CLUSTER STATUS reads that still see this leaf's partitions
  // "recovering" (set when it is attached again).
  int64_t recoveryPolls = 0;
  // SHOW CLUSTER STATUS reads until this leaf's replicas are promoted to
  // masters (its pair was detached); 0: nothing pending.
  int64_t promotionPolls = 0;
  // The same two as times (microseconds since the epoch): this leaf's
  // partitions read "recovering" until then; its replicas become masters
  // from then on (0: nothing pending).
  int64_t recoveringUntilUs = 0;
  int64_t promotionAtUs = 0;
  // The data disk and the table memory as INFORMATION_SCHEMA.MV_NODES
  // reports them; -1 where the server cannot tell (an empty cell).
  int64_t totalDiskMB = 102400;
  int64_t availableDiskMB = 51200;
  int64_t maxTableMemoryMB = 7372;
  int64_t tableMemoryUsedMB = 256;
  // SHOW LEAVES / SHOW AGGREGATORS: Average_Roundtrip_Latency_ms.
  std::string latencyMs = "0.5";
};

// A table of a database.
struct Table {
  std::string name;
  bool columnstore = false;
  int64_t rows = 0;
  bool needsRepair = false;  // EXPLAIN _REPAIR_TABLE lists a repair option
};

struct Database {
  std::string name;
  int64_t partitions = 8;
  bool sync = true;
  std::string remoteName;  // the database it replicates from in another cluster; empty: none
  std::string state = "online";
  // States SHOW DATABASES EXTENDED shows next, one per read that showed the
  // database; the last one stays.
  std::vector<std::string> nextStates;
  std::vector<Table> tables;
  int64_t rebalanceMoves = 0;  // rows of EXPLAIN REBALANCE PARTITIONS; REBALANCE clears them
  int64_t snapshots = 0;       // SNAPSHOT and SYNC_SNAPSHOT statements taken
  int64_t redundancyRestores = 0;
  std::map<std::string, std::string> procedures;  // name -> definition
  std::map<std::string, std::string> pipelines;   // name -> CREATE PIPELINE text
};

struct Cluster {
  std::string name = "dravin-sim";
  std::string id = "1234567890";
  int64_t redundancy = 1;
  int64_t nextNodeId = 1;
  std::vector<Member> members;
  std::vector<Database> databases;
  std::map<std::string, std::string> variables;  // global variables set by statements
  int64_t attachRecoveryPolls = 0;  // recoveryPolls given to a leaf attached again
  int64_t promotionPolls = 0;       // promotionPolls given to the pair of a detached leaf
  int64_t promotionMs = 0;          // the same as a time: the pair takes over this much later
  bool upgradePrepared = false;     // PREPARE FOR UPGRADE until UNLOCK UPGRADE FORCE
  int64_t upgradeWaits = 0;         // WAIT FOR UPGRADE statements
  bool variablesUpgraded = false;   // UPGRADE VARIABLES ran
  // Rows the master aggregator answers for cluster-wide tables, by table:
  // "MV_BACKUP_HISTORY", "MV_EVENTS", "MV_QUERIES", "ORPHAN_DATABASES".
  std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
  // Leaves answer DISTRIBUTED_DATABASES and distributed_partitions with the
  // cluster's view, as the pre-backup checks read them through each leaf;
  // otherwise those reads are for aggregators only.
  bool catalogueOnLeaves = false;
};

// A scripted misbehaviour. It applies to a call when its host (empty: any),
// subcommand (empty: any) and argument text (empty: any; otherwise a
// substring of one of the call's arguments) match, while `times` is not 0
// (-1: forever).
struct Fault {
  std::string host;
  std::string subcommand;
  std::string match;
  int64_t times = -1;
  int64_t delayMs = 0;     // answer this much later
  std::string stderrText;  // written to standard error first
  int64_t exitCode = 0;    // non-zero: fail with stderrText (or a default text)
  bool badJson = false;    // print text that is not JSON, exit 0
  std::optional<std::string> stdoutText;  // print this instead of the real answer
};

// A scripted SQL answer, consulted before the simulator's own statements.
// `statement` matches the whole text exactly; else `pattern` (RE2, whole text).
struct SqlAnswer {
  std::string host;  // empty: any
  std::string statement;
  std::string pattern;
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
  std::string error;  // non-empty: the statement fails with this text
  int64_t times = -1;
  std::string dravinId;  // empty: any node
};

// A database, or one table of it, dropped from the world when a `query`
// statement containing `statement` arrives, before it is answered; `skip`
// such statements go by first.
struct Drop {
  std::string statement;
  int64_t skip = 0;
  std::string database;
  std::string table;  // empty: the whole database
};

// A store that BACKUP and RESTORE statements reach, named in the world by
// its bucket or container (the first element of the statement's location):
// which client speaks to it and the environment that client needs
// (endpoint, certificate authority, default credentials).
struct BackupStore {
  std::string kind;  // s3, gs or azure
  std::map<std::string, std::string> env;
  bool discard = false;  // statements are read and logged, nothing is written or read
};

// A BACKUP or RESTORE statement as the simulated server understood it.
struct BackupStatement {
  std::string kind;      // BACKUP or RESTORE
  std::string database;  // backed up, or restored under
  std::string scheme;    // file, s3, gs or azure
  std::string location;
  std::optional<std::string> config, credentials;  // the literals' texts
};

// A delay the world added, logged as such: a fault's `delayMs` (kind
// "fault", subject the subcommand), a restarted leaf's recovery ("recovery",
// its Dravin ID) or a promotion after a detach ("promotion", the promoted
// leaf's Dravin ID); times in microseconds since the epoch.
struct Delay {
  std::string kind;
  std::string subject;
  int64_t startUs = 0;
  int64_t endUs = 0;
};

inline constexpr const char* kAllNodes = "*";

struct World {
  int64_t apiVersion = 11;
  bool apiVersionText = false;  // answer api-version in the older "V<n>" text form
  std::string version = "8.5.12";
  std::string commitHash = "5f1c0de2a7b94e3c8d6a0b1f2e3d4c5b6a798081";
  int64_t startupPolls = 0;  // pendingPolls given to every node that starts
  int64_t resetPolls = 0;     // resetPolls given to every node that starts
  int64_t recoveryPolls = 0;  // recoveryPolls given to every node that starts
  // Member recoveryPolls given to a leaf that starts: SHOW CLUSTER STATUS
  // reads that still see its partitions "recovering".
  int64_t restartRecoveryPolls = 0;
  // The same as a time: a leaf that starts reads "recovering" this long.
  int64_t restartRecoveryMs = 0;
  std::vector<Delay> delays;
  std::vector<std::string> syncVars = {"auto_attach", "max_connection_threads", "snapshot_trigger_size"};
  std::map<std::string, Host> hosts;
  Cluster cluster;
  std::vector<Fault> faults;
  std::vector<SqlAnswer> sql;
  int64_t nextPid = 4000;
  std::vector<Drop> drops;
  // `query` calls per node (by Dravin ID, and kAllNodes for all of them),
  // counted from a call's first look at the world to its exit: those
  // running now, and the most at once.
  std::map<std::string, int64_t> queriesInFlight;
  std::map<std::string, int64_t> maxQueriesInFlight;
  // Object stores by bucket or container; a statement naming any other
  // fails, so no backup ever goes to a public address.
  std::map<std::string, BackupStore> backupStores;
  int64_t nextBackupId = 1;
  std::vector<BackupStatement> backupLog;  // every statement that got as far as the store
};

// Lays out a new node on the host's file system: its four directories, its
// configuration file as the server reads it, and what its server keeps
// there once it has run: command.log and dravin.log in the trace-log
// directory, numactl.cnf in the data directory, one plan in the plan
// cache. An existing configuration file is never overwritten, nor any
// file a test put there first. What is made is recorded in the node, so
// that deleting the node removes it again and nothing else.
Status LayOutNodeFiles(Node& n);
// Removes what the simulator made, newest first.
void RemovePaths(const std::vector<std::string>& paths);

// Derived views shared by the simulator's subcommands and SQL answers.
const Member* FindMember(const World& w, const std::string& simHost, const std::string& dravinId);
Member* FindMember(World& w, const std::string& simHost, const std::string& dravinId);
std::string RoleOf(const World& w, const std::string& simHost, const Node& n);  // Unknown when not a member
int64_t ApiVersionOf(const World& w, const std::string& simHost);
std::string VersionOf(const World& w, const std::string& simHost);
bool IsRunning(const Node& n);
// The host a name given to add-leaf or add-aggregator reaches, or empty.
std::string ResolveHost(const World& w, const std::string& name);
Node* FindNode(World& w, const std::string& simHost, const std::string& dravinId);
Node* FindNodeByPort(World& w, const std::string& simHost, int64_t port);
// A fresh node ID: 40 upper-case hexadecimal digits.
std::string NewDravinId();
// A fresh random UUID in its usual lower-case text form.
std::string NewUuid();
// Opens a value sealed under the host's secure key (a --secure-password).
Result<std::string> OpenPassword(const World& w, const std::string& simHost, const std::string& sealed);
// The plain root password of a node ("" when it has none).
Result<std::string> NodePassword(const World& w, const std::string& simHost, const Node& n);
// Microseconds since the epoch, the clock of the world's timed delays and
// of the call log.
int64_t NowUs();
// Marks a node running (pids, connectable after the world's startup polls).
void StartProcess(World& w, Node& n);
void StopProcess(Node& n);
bool IsConnectable(const Node& n);

void to_json(nlohmann::json& j, const Node& v);
void from_json(const nlohmann::json& j, Node& v);
void to_json(nlohmann::json& j, const HostEnv& v);
void from_json(const nlohmann::json& j, HostEnv& v);
void to_json(nlohmann::json& j, const Host& v);
void from_json(const nlohmann::json& j, Host& v);
void to_json(nlohmann::json& j, const Member& v);
void from_json(const nlohmann::json& j, Member& v);
void to_json(nlohmann::json& j, const Table& v);
void from_json(const nlohmann::json& j, Table& v);
void to_json(nlohmann::json& j, const Database& v);
void from_json(const nlohmann::json& j, Database& v);
void to_json(nlohmann::json& j, const Cluster& v);
void from_json(const nlohmann::json& j, Cluster& v);
void to_json(nlohmann::json& j, const Fault& v);
void from_json(const nlohmann::json& j, Fault& v);
void to_json(nlohmann::json& j, const SqlAnswer& v);
void from_json(const nlohmann::json& j, SqlAnswer& v);
void to_json(nlohmann::json& j, const Drop& v);
void from_json(const nlohmann::json& j, Drop& v);
void to_json(nlohmann::json& j, const BackupStore& v);
void from_json(const nlohmann::json& j, BackupStatement& v);
void to_json(nlohmann::json& j, const BackupStatement& v);
void from_json(const nlohmann::json& j, BackupStore& v);
void to_json(nlohmann::json& j, const Delay& v);
void from_json(const nlohmann::json& j, Delay& v);
void to_json(nlohmann::json& j, const World& v);
void from_json(const nlohmann::json& j, World& v);

}  // namespace rigkit::testing::sim
