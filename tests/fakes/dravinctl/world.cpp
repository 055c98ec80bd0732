#include "world.h"

#include <openssl/rand.h>

#include <algorithm>

#include "seal.h"

namespace rigkit::testing::sim {

namespace {

using nlohmann::json;

// Reads a key when present and not null; a missing key keeps the default,
// so world files written by hand may leave out whatever they do not need.
template <class T>
void Get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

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
void Put(json& j, const char* key, const std::optional<T>& v) {
  j[key] = v ? json(*v) : json(nullptr);
}

}  // namespace

void to_json(json& j, const Node& v) {
  j = json{{"dravinId", v.dravinId},
           {"port", v.port},
           {"bindAddress", v.bindAddress},
           {"processState", v.processState},
           {"recoveryState", v.recoveryState},
           {"version", v.version},
           {"dravinConfig", v.dravinConfig},
           {"datadir", v.datadir},
           {"plancachedir", v.plancachedir},
           {"tracelogsdir", v.tracelogsdir},
           {"auditlogsdir", v.auditlogsdir},
           {"pidFile", v.pidFile},
           {"autoRestart", v.autoRestart},
           {"pid", v.pid},
           {"dpid", v.dpid},
           {"pendingPolls", v.pendingPolls},
           {"config", v.config},
           {"variables", v.variables}};
  Put(j, "password", v.password);
}

void from_json(const json& j, Node& v) {
  Get(j, "dravinId", v.dravinId);
  Get(j, "port", v.port);
  Get(j, "bindAddress", v.bindAddress);
  Get(j, "processState", v.processState);
  Get(j, "recoveryState", v.recoveryState);
  Get(j, "version", v.version);
  Get(j, "dravinConfig", v.dravinConfig);
  Get(j, "datadir", v.datadir);
  Get(j, "plancachedir", v.plancachedir);
  Get(j, "tracelogsdir", v.tracelogsdir);
  Get(j, "auditlogsdir", v.auditlogsdir);
  Get(j, "pidFile", v.pidFile);
  Get(j, "autoRestart", v.autoRestart);
  Get(j, "password", v.password);
  Get(j, "pid", v.pid);
  Get(j, "dpid", v.dpid);
  Get(j, "pendingPolls", v.pendingPolls);
  Get(j, "config", v.config);
  Get(j, "variables", v.variables);
}

void to_json(json& j, const HostEnv& v) {
  j = json{{"dravinctlConfig", v.dravinctlConfig}, {"defaultInstallDir", v.defaultInstallDir},
           {"nodeMetadataFile", v.nodeMetadataFile},
           {"user", v.user},
           {"uid", v.uid},
           {"gid", v.gid},
           {"noUserInfo", v.noUserInfo}};
}

void from_json(const json& j, HostEnv& v) {
  Get(j, "dravinctlConfig", v.dravinctlConfig);
  Get(j, "defaultInstallDir", v.defaultInstallDir);
  Get(j, "nodeMetadataFile", v.nodeMetadataFile);
  Get(j, "user", v.user);
  Get(j, "uid", v.uid);
  Get(j, "gid", v.gid);
  Get(j, "noUserInfo", v.noUserInfo);
}

void to_json(json& j, const Host& v) {
  j = json{{"addresses", v.addresses}, {"secureKey", v.secureKey}, {"env", v.env}, {"nodes", v.nodes},
           {"optimized", v.optimized}};
  Put(j, "apiVersion", v.apiVersion);
  Put(j, "version", v.version);
}

void from_json(const json& j, Host& v) {
  Get(j, "addresses", v.addresses);
  Get(j, "apiVersion", v.apiVersion);
  Get(j, "version", v.version);
  Get(j, "secureKey", v.secureKey);
  Get(j, "env", v.env);
  Get(j, "nodes", v.nodes);
  if (auto it = j.find("optimized"); it != j.end()) v.optimized = *it;
}

void to_json(json& j, const Member& v) {
  j = json{{"role", v.role},         {"host", v.host},
           {"port", v.port},         {"simHost", v.simHost},
           {"dravinId", v.dravinId}, {"availabilityGroup", v.availabilityGroup},
           {"nodeId", v.nodeId},       {"state", v.state}};
}

void from_json(const json& j, Member& v) {
  Get(j, "role", v.role);
  Get(j, "host", v.host);
  Get(j, "port", v.port);
  Get(j, "simHost", v.simHost);
  Get(j, "dravinId", v.dravinId);
  Get(j, "availabilityGroup", v.availabilityGroup);
  Get(j, "nodeId", v.nodeId);
  Get(j, "state", v.state);
}

void to_json(json& j, const Database& v) {
  j = json{{"name", v.name}, {"partitions", v.partitions}, {"sync", v.sync}, {"state", v.state}};
}

void from_json(const json& j, Database& v) {
  Get(j, "name", v.name);
  Get(j, "partitions", v.partitions);
  Get(j, "sync", v.sync);
  Get(j, "state", v.state);
}

void to_json(json& j, const Cluster& v) {
  j = json{{"name", v.name},       {"id", v.id},
           {"redundancy", v.redundancy}, {"nextNodeId", v.nextNodeId},
           {"members", v.members}, {"databases", v.databases},
           {"variables", v.variables}};
}

void from_json(const json& j, Cluster& v) {
  Get(j, "name", v.name);
  Get(j, "id", v.id);
  Get(j, "redundancy", v.redundancy);
  Get(j, "nextNodeId", v.nextNodeId);
  Get(j, "members", v.members);
  Get(j, "databases", v.databases);
  Get(j, "variables", v.variables);
}

void to_json(json& j, const Fault& v) {
  j = json{{"host", v.host},
           {"subcommand", v.subcommand},
           {"match", v.match},
           {"times", v.times},
           {"delayMs", v.delayMs},
           {"stderr", v.stderrText},
           {"exitCode", v.exitCode},
           {"badJson", v.badJson}};
  Put(j, "stdout", v.stdoutText);
}

void from_json(const json& j, Fault& v) {
  Get(j, "host", v.host);
  Get(j, "subcommand", v.subcommand);
  Get(j, "match", v.match);
  Get(j, "times", v.times);
  Get(j, "delayMs", v.delayMs);
  Get(j, "stderr", v.stderrText);
  Get(j, "exitCode", v.exitCode);
  Get(j, "badJson", v.badJson);
  Get(j, "stdout", v.stdoutText);
}

void to_json(json& j, const SqlAnswer& v) {
  j = json{{"host", v.host},       {"statement", v.statement}, {"pattern", v.pattern}, {"columns", v.columns},
           {"rows", v.rows},       {"error", v.error},         {"times", v.times}};
}

void from_json(const json& j, SqlAnswer& v) {
  Get(j, "host", v.host);
  Get(j, "statement", v.statement);
  Get(j, "pattern", v.pattern);
  Get(j, "columns", v.columns);
  Get(j, "rows", v.rows);
  Get(j, "error", v.error);
  Get(j, "times", v.times);
}

void to_json(json& j, const World& v) {
  j = json{{"apiVersion", v.apiVersion},
           {"apiVersionText", v.apiVersionText},
           {"version", v.version},
           {"commitHash", v.commitHash},
           {"startupPolls", v.startupPolls},
           {"syncVars", v.syncVars},
           {"hosts", v.hosts},
           {"cluster", v.cluster},
           {"faults", v.faults},
           {"sql", v.sql},
           {"nextPid", v.nextPid},
           {"callCount", v.callCount}};
}

void from_json(const json& j, World& v) {
  Get(j, "apiVersion", v.apiVersion);
  Get(j, "apiVersionText", v.apiVersionText);
  Get(j, "version", v.version);
  Get(j, "commitHash", v.commitHash);
  Get(j, "startupPolls", v.startupPolls);
  Get(j, "syncVars", v.syncVars);
  Get(j, "hosts", v.hosts);
  Get(j, "cluster", v.cluster);
  Get(j, "faults", v.faults);
  Get(j, "sql", v.sql);
  Get(j, "nextPid", v.nextPid);
  Get(j, "callCount", v.callCount);
}

const Member* FindMember(const World& w, const std::string& simHost, const std::string& dravinId) {
  for (const Member& m : w.cluster.members) {
    if (m.simHost == simHost && m.dravinId == dravinId) return &m;
  }
  return nullptr;
}

Member* FindMember(World& w, const std::string& simHost, const std::string& dravinId) {
  return const_cast<Member*>(FindMember(static_cast<const World&>(w), simHost, dravinId));
}

std::string RoleOf(const World& w, const std::string& simHost, const Node& n) {
  const Member* m = FindMember(w, simHost, n.dravinId);
  return m ? m->role : "Unknown";
}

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

bool IsRunning(const Node& n) { return n.processState == "Running"; }

std::string ResolveHost(const World& w, const std::string& name) {
  for (const auto& [hostName, host] : w.hosts) {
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
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

Result<std::string> OpenPassword(const World& w, const std::string& simHost, const std::string& sealed) {
  const Host& h = w.hosts.at(simHost);
  if (h.secureKey.empty()) return Fail(Error("no secure key exists on this host: cannot read --secure-password"));
  auto key = Base64Decode(h.secureKey);
  if (!key) return Fail(Wrap(key.error(), "invalid secure key"));
  auto plain = Open(sealed, *key);
  if (!plain) return Fail(Wrap(plain.error(), "could not decrypt --secure-password"));
  return plain;
}

Result<std::string> NodePassword(const World& w, const std::string& simHost, const Node& n) {
  if (!n.password) return std::string();
  auto plain = OpenPassword(w, simHost, *n.password);
  if (!plain) return Fail(Wrapf(plain.error(), "stored password of node {}", n.dravinId));
  return plain;
}

void StartProcess(World& w, Node& n) {
  if (IsRunning(n)) return;
  n.processState = "Running";
  n.pid = w.nextPid++;
  n.dpid = w.nextPid++;
  n.pendingPolls = w.startupPolls;
  n.variables = n.config;
}

void StopProcess(Node& n) {
  n.processState = "Stopped";
  n.pid = 0;
  n.dpid = 0;
  n.pendingPolls = 0;
  n.variables.clear();
}

bool IsConnectable(const Node& n) { return IsRunning(n) && n.pendingPolls <= 0; }

}  // namespace rigkit::testing::sim
