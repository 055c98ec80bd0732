/*
 * Converts the world model to and from JSON, and holds the lookups and state changes that work on
 * a loaded world. Each record kind has a table pairing JSON keys with members; Write and Read walk
 * that table, and the to_json and from_json pairs near the end make the walk recurse through
 * nested records. The lookups join two lists that are stored apart, the nodes under each host and
 * the members of the cluster, by simulated host and Dravin ID. StartProcess and StopProcess change
 * the world in place and save nothing themselves, so a caller has to write the world back for the
 * change to last.
 */
#include "world.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "seal.h"

namespace rigkit::testing::sim {

namespace {

using nlohmann::json;

// One JSON key of a record and the member it holds.
template <class R, class T>
struct Field {
  const char* key;
  // A pointer to member rather than a value, so one constant table serves every record of the
  // kind, both for reading and for writing.
  T R::*member;
};

// Every record of world.json is a flat object of its fields; one table per
// record kind lists them, and the two functions below walk it both ways.
template <class R>
struct Fields;

// Reads a key when present and not null; a missing key keeps the default,
// so world files written by hand may leave out whatever they do not need.
template <class T>
void Get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A value of the wrong JSON type makes get_to throw instead of falling back to the default.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Chosen over the general Get for optional members, because it is the more specialised overload.
// Here a missing key and null both mean "not set", so whatever the member held before is cleared
// rather than kept.
template <class T>
void Get(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) {
    out = it->get<T>();
  } else {
    out.reset();
  }
}

template <class T>
void Put(json& j, const char* key, const T& v) {
  j[key] = v;
}

// An empty optional is written as null, not left out, and Get turns null back into an empty
// optional. An optional holding "" is written as "" and so stays distinct from one that is not
// set.
template <class T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  j[key] = v ? json(*v) : json(nullptr);
}

template <class R>
void Write(json& j, const R& v) {
  // Starts from an empty object, so keys from an earlier value of j do not survive. Keys that no
  // table lists are ignored by Read and are therefore gone after the next save.
  j = json::object();
  // The fold calls Put once per table entry, in table order. The order does not show in the
  // result, since a json object sorts its keys.
  std::apply([&](const auto&... f) { (Put(j, f.key, v.*(f.member)), ...); }, Fields<R>::kTable);
}

template <class R>
void Read(const json& j, R& v) {
  // Members whose key is absent are left alone, so the defaults come from the record v was
  // constructed as. Reading into a used record would mix old values with new ones.
  std::apply([&](const auto&... f) { (Get(j, f.key, v.*(f.member)), ...); }, Fields<R>::kTable);
}

// A member added to the struct needs an entry here as well: without one it still compiles, but its
// value is not saved and reads back as its default. The same holds for the other tables.
template <>
struct Fields<Node> {
  static constexpr std::tuple kTable{
      Field{"dravinId", &Node::dravinId},         Field{"port", &Node::port},
      Field{"bindAddress", &Node::bindAddress},   Field{"processState", &Node::processState},
      Field{"recoveryState", &Node::recoveryState}, Field{"version", &Node::version},
      Field{"dravinConfig", &Node::dravinConfig}, Field{"datadir", &Node::datadir},
      Field{"plancachedir", &Node::plancachedir}, Field{"tracelogsdir", &Node::tracelogsdir},
      Field{"auditlogsdir", &Node::auditlogsdir}, Field{"pidFile", &Node::pidFile}, Field{"madePaths", &Node::madePaths},
      Field{"packageDir", &Node::packageDir},
      Field{"autoRestart", &Node::autoRestart},   Field{"omitAutoRestart", &Node::omitAutoRestart},
      Field{"password", &Node::password},
      Field{"pid", &Node::pid},                   Field{"dpid", &Node::dpid},
      Field{"pendingPolls", &Node::pendingPolls}, Field{"resetPolls", &Node::resetPolls},
      Field{"recoveryPolls", &Node::recoveryPolls}, Field{"config", &Node::config}, Field{"rows", &Node::rows},
      Field{"variables", &Node::variables},
  };
};

template <>
struct Fields<HostEnv> {
  static constexpr std::tuple kTable{
      Field{"dravinctlConfig", &HostEnv::dravinctlConfig}, Field{"defaultInstallDir", &HostEnv::defaultInstallDir},
      Field{"nodeMetadataFile", &HostEnv::nodeMetadataFile}, Field{"user", &HostEnv::user},
      Field{"uid", &HostEnv::uid},                         Field{"gid", &HostEnv::gid},
      Field{"noUserInfo", &HostEnv::noUserInfo},
  };
};

// The nodes are nested here and go through Node's own conversions. The two optional versions are
// written as null while the host follows the world's.
template <>
struct Fields<Host> {
  static constexpr std::tuple kTable{
      Field{"addresses", &Host::addresses}, Field{"apiVersion", &Host::apiVersion},
      Field{"version", &Host::version},     Field{"secureKey", &Host::secureKey},
      Field{"env", &Host::env},             Field{"nodes", &Host::nodes},
      Field{"optimized", &Host::optimized},
  };
};

// The pair simHost and dravinId is the only link from a member to its node, so a change to either
// on one side has to be made on the other too.
template <>
struct Fields<Member> {
  static constexpr std::tuple kTable{
      Field{"role", &Member::role},         Field{"host", &Member::host},
      Field{"port", &Member::port},         Field{"simHost", &Member::simHost},
      Field{"dravinId", &Member::dravinId}, Field{"availabilityGroup", &Member::availabilityGroup},
      Field{"nodeId", &Member::nodeId},     Field{"state", &Member::state},
      Field{"partitions", &Member::partitions}, Field{"recoveryPolls", &Member::recoveryPolls},
      Field{"promotionPolls", &Member::promotionPolls}, Field{"totalDiskMB", &Member::totalDiskMB},
      Field{"recoveringUntilUs", &Member::recoveringUntilUs}, Field{"promotionAtUs", &Member::promotionAtUs},
      Field{"availableDiskMB", &Member::availableDiskMB}, Field{"maxTableMemoryMB", &Member::maxTableMemoryMB},
      Field{"tableMemoryUsedMB", &Member::tableMemoryUsedMB}, Field{"latencyMs", &Member::latencyMs},
  };
};

template <>
struct Fields<Table> {
  static constexpr std::tuple kTable{
      Field{"name", &Table::name},
      Field{"columnstore", &Table::columnstore},
      Field{"rows", &Table::rows},
      Field{"needsRepair", &Table::needsRepair},
  };
};

template <>
struct Fields<Database> {
  static constexpr std::tuple kTable{
      Field{"name", &Database::name},
      Field{"partitions", &Database::partitions},
      Field{"sync", &Database::sync},
      Field{"remoteName", &Database::remoteName},
      Field{"state", &Database::state},
      Field{"nextStates", &Database::nextStates},
      Field{"tables", &Database::tables},
      Field{"rebalanceMoves", &Database::rebalanceMoves},
      Field{"snapshots", &Database::snapshots},
      Field{"redundancyRestores", &Database::redundancyRestores},
      Field{"procedures", &Database::procedures},
      Field{"pipelines", &Database::pipelines},
  };
};

template <>
struct Fields<Cluster> {
  static constexpr std::tuple kTable{
      Field{"name", &Cluster::name},           Field{"id", &Cluster::id},
      Field{"redundancy", &Cluster::redundancy}, Field{"nextNodeId", &Cluster::nextNodeId},
      Field{"members", &Cluster::members},     Field{"databases", &Cluster::databases},
      Field{"variables", &Cluster::variables}, Field{"attachRecoveryPolls", &Cluster::attachRecoveryPolls},
      Field{"promotionPolls", &Cluster::promotionPolls}, Field{"upgradePrepared", &Cluster::upgradePrepared},
      Field{"upgradeWaits", &Cluster::upgradeWaits}, Field{"variablesUpgraded", &Cluster::variablesUpgraded},
      Field{"rows", &Cluster::rows},
      Field{"catalogueOnLeaves", &Cluster::catalogueOnLeaves}, Field{"promotionMs", &Cluster::promotionMs},
  };
};

// The keys "stderr" and "stdout" differ from their members' names, stderrText and stdoutText;
// world files use the keys. Since stdoutText is optional, "" replaces the real answer with
// nothing, while null lets the real answer through.
template <>
struct Fields<Fault> {
  static constexpr std::tuple kTable{
      Field{"host", &Fault::host},         Field{"subcommand", &Fault::subcommand},
      Field{"match", &Fault::match},       Field{"times", &Fault::times},
      Field{"delayMs", &Fault::delayMs},   Field{"stderr", &Fault::stderrText},
      Field{"exitCode", &Fault::exitCode}, Field{"badJson", &Fault::badJson},
      Field{"stdout", &Fault::stdoutText},
  };
};

template <>
struct Fields<SqlAnswer> {
  static constexpr std::tuple kTable{
      Field{"host", &SqlAnswer::host},       Field{"statement", &SqlAnswer::statement},
      Field{"pattern", &SqlAnswer::pattern}, Field{"columns", &SqlAnswer::columns},
      Field{"rows", &SqlAnswer::rows},       Field{"error", &SqlAnswer::error},
      Field{"times", &SqlAnswer::times},     Field{"dravinId", &SqlAnswer::dravinId},
  };
};

template <>
struct Fields<Drop> {
  static constexpr std::tuple kTable{
      Field{"statement", &Drop::statement}, Field{"skip", &Drop::skip},
      Field{"database", &Drop::database},   Field{"table", &Drop::table},
  };
};

template <>
struct Fields<BackupStore> {
  static constexpr std::tuple kTable{Field{"kind", &BackupStore::kind}, Field{"env", &BackupStore::env},
                                     Field{"discard", &BackupStore::discard}};
};

// Null for config or credentials records that the statement had no such text, which is kept apart
// from an empty one.
template <>
struct Fields<BackupStatement> {
  static constexpr std::tuple kTable{
      Field{"kind", &BackupStatement::kind},         Field{"database", &BackupStatement::database},
      Field{"scheme", &BackupStatement::scheme},     Field{"location", &BackupStatement::location},
      Field{"config", &BackupStatement::config},     Field{"credentials", &BackupStatement::credentials},
  };
};

template <>
struct Fields<Delay> {
  static constexpr std::tuple kTable{
      Field{"kind", &Delay::kind},
      Field{"subject", &Delay::subject},
      Field{"startUs", &Delay::startUs},
      Field{"endUs", &Delay::endUs},
  };
};

// The root of the file. The hosts map becomes an object keyed by host name, and that name is what
// the lookups below take as simHost.
template <>
struct Fields<World> {
  static constexpr std::tuple kTable{
      Field{"apiVersion", &World::apiVersion},     Field{"apiVersionText", &World::apiVersionText},
      Field{"version", &World::version},           Field{"commitHash", &World::commitHash},
      Field{"startupPolls", &World::startupPolls}, Field{"resetPolls", &World::resetPolls},
      Field{"recoveryPolls", &World::recoveryPolls}, Field{"syncVars", &World::syncVars},
      Field{"hosts", &World::hosts},               Field{"cluster", &World::cluster},
      Field{"faults", &World::faults},             Field{"sql", &World::sql},
      Field{"nextPid", &World::nextPid},
      Field{"drops", &World::drops},               Field{"queriesInFlight", &World::queriesInFlight},
      Field{"maxQueriesInFlight", &World::maxQueriesInFlight},
      Field{"restartRecoveryPolls", &World::restartRecoveryPolls},
      Field{"backupStores", &World::backupStores}, Field{"nextBackupId", &World::nextBackupId},
      Field{"backupLog", &World::backupLog},
      Field{"restartRecoveryMs", &World::restartRecoveryMs}, Field{"delays", &World::delays},
  };
};

}  // namespace

// These must sit in the records' own namespace, where the JSON library finds them by
// argument-dependent lookup. Expanding them instantiates Write and Read, so each record's table
// has to be specialised above this point.
#define RIGKIT_SIM_JSON(R)                              \
  void to_json(json& j, const R& v) { Write(j, v); }    \
  void from_json(const json& j, R& v) { Read(j, v); }

RIGKIT_SIM_JSON(Node)
RIGKIT_SIM_JSON(HostEnv)
RIGKIT_SIM_JSON(Host)
RIGKIT_SIM_JSON(Member)
RIGKIT_SIM_JSON(Table)
RIGKIT_SIM_JSON(Database)
RIGKIT_SIM_JSON(Cluster)
RIGKIT_SIM_JSON(Fault)
RIGKIT_SIM_JSON(Drop)
RIGKIT_SIM_JSON(SqlAnswer)
RIGKIT_SIM_JSON(BackupStore)
RIGKIT_SIM_JSON(BackupStatement)
RIGKIT_SIM_JSON(Delay)
RIGKIT_SIM_JSON(World)

#undef RIGKIT_SIM_JSON

const Member* FindMember(const World& w, const std::string& simHost, const std::string& dravinId) {
  // Both parts must match. The result points into the members vector, so adding or removing
  // members can leave it dangling.
  for (const Member& m : w.cluster.members) {
    if (m.simHost == simHost && m.dravinId == dravinId) return &m;
  }
  return nullptr;
}

Member* FindMember(World& w, const std::string& simHost, const std::string& dravinId) {
  // Shares the search with the const overload; the cast only takes off the const added in this
  // call, as w itself is mutable.
  return const_cast<Member*>(FindMember(static_cast<const World&>(w), simHost, dravinId));
}

std::string RoleOf(const World& w, const std::string& simHost, const Node& n) {
  const Member* m = FindMember(w, simHost, n.dravinId);
  return m ? m->role : "Unknown";
}

// The host's own value wins when set: with 11 in the world and 9 on the host, the answer is 9. An
// unknown host gets the world's value rather than an error.
int64_t ApiVersionOf(const World& w, const std::string& simHost) {
  auto it = w.hosts.find(simHost);
  if (it != w.hosts.end() && it->second.apiVersion) return *it->second.apiVersion;
  return w.apiVersion;
}

std::string VersionOf(const World& w, const std::string& simHost) {
  auto it = w.hosts.find(simHost);
  if (it != w.hosts.end() && it->second.version) return *it->second.version;
  return w.version;
}

// "Unknown" counts as not running, just like "Stopped", so StartProcess will start a node in
// either state.
bool IsRunning(const Node& n) { return n.processState == "Running"; }

std::string ResolveHost(const World& w, const std::string& name) {
  for (const auto& [hostName, host] : w.hosts) {
    // Hosts are tried in name order and the first match wins, whether by name or by address. If
    // host "a" lists the address "b", then "b" resolves to "a" even when a host "b" exists.
    if (hostName == name || std::ranges::find(host.addresses, name) != host.addresses.end()) return hostName;
  }
  return {};
}

Node* FindNode(World& w, const std::string& simHost, const std::string& dravinId) {
  auto it = w.hosts.find(simHost);
  if (it == w.hosts.end()) return nullptr;
  for (Node& n : it->second.nodes) {
    if (n.dravinId == dravinId) return &n;
  }
  return nullptr;
}

// Finds a node whether or not it runs. If several nodes of the host have the same port, the first
// in the list is returned.
Node* FindNodeByPort(World& w, const std::string& simHost, int64_t port) {
  auto it = w.hosts.find(simHost);
  if (it == w.hosts.end()) return nullptr;
  for (Node& n : it->second.nodes) {
    if (n.port == port) return &n;
  }
  return nullptr;
}

std::string NewDravinId() {
  unsigned char raw[20];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char b : raw) {
    // High half first, so the byte 0x3C becomes "3C"; 20 bytes give 40 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string NewUuid() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < sizeof raw; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[raw[i] >> 4];
    id += kHex[raw[i] & 15];
  }
  return id;
}

Result<std::string> OpenPassword(const World& w, const std::string& simHost, const std::string& sealed) {
  // The host must exist: at() throws for an unknown name instead of returning an error Result.
  const Host& h = w.hosts.at(simHost);
  if (h.secureKey.empty()) return Fail(Error("no secure key exists on this host: cannot read --secure-password"));
  // The key is stored as base64 text, while Open is given the decoded bytes.
  auto key = Base64Decode(h.secureKey);
  if (!key) return Fail(Wrap(key.error(), "invalid secure key"));
  auto plain = Open(sealed, *key);
  if (!plain) return Fail(Wrap(plain.error(), "could not decrypt --secure-password"));
  return plain;
}

Result<std::string> NodePassword(const World& w, const std::string& simHost, const Node& n) {
  // Answered before the host or its key is looked at, so a node without a password works on a host
  // that has no secure key.
  if (!n.password) return std::string();
  auto plain = OpenPassword(w, simHost, *n.password);
  if (!plain) return Fail(Wrapf(plain.error(), "stored password of node {}", n.dravinId));
  return plain;
}

void StartProcess(World& w, Node& n) {
  // Starting a running node changes nothing: it keeps its pids, its counters and its variables.
  if (IsRunning(n)) return;
  n.processState = "Running";
  // Each start uses up two numbers: from 4000 the node gets pid 4000 and dpid 4001, and the next
  // start begins at 4002.
  n.pid = w.nextPid++;
  n.dpid = w.nextPid++;
  n.pendingPolls = w.startupPolls;
  n.resetPolls = w.resetPolls;
  n.recoveryPolls = w.recoveryPolls;
  // The running variables start afresh from the configuration file, so values set only at run time
  // do not survive a restart.
  n.variables = n.config;
  for (Member& m : w.cluster.members) {
    // Aggregators and nodes outside the cluster get no partition recovery. The match is by Dravin
    // ID alone, as the host is not passed in.
    if (m.role != "Leaf" || m.dravinId != n.dravinId) continue;
    // The larger count stays, so a restart cannot shorten a recovery already pending: 5 left and 2
    // for a restart gives 5.
    m.recoveryPolls = std::max(m.recoveryPolls, w.restartRecoveryPolls);
    if (w.restartRecoveryMs > 0) {
      // The clock is read once, so the logged delay and the member's deadline agree exactly. A
      // setting of 250 ms puts the end 250000 microseconds after the start.
      const int64_t now = NowUs();
      m.recoveringUntilUs = now + w.restartRecoveryMs * 1000;
      w.delays.push_back({"recovery", m.dravinId, now, m.recoveringUntilUs});
    }
  }
}

// Uses the system clock because these times are stored in the world file and compared by other
// processes, which a clock with an arbitrary starting point would not allow.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Clears what belongs to the running process only. The configuration stays for the next start, and
// the member's recovery counters and deadlines are not touched.
void StopProcess(Node& n) {
  n.processState = "Stopped";
  n.pid = 0;
  n.dpid = 0;
  n.pendingPolls = 0;
  n.resetPolls = 0;
  n.recoveryPolls = 0;
  n.variables.clear();
}

// Only looks at the counter and does not count it down, so asking twice gives the same answer. A
// node started with startupPolls of 0 is connectable at once.
bool IsConnectable(const Node& n) { return IsRunning(n) && n.pendingPolls <= 0; }

}  // namespace rigkit::testing::sim
