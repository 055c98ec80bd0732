// Node lifecycle on one host: list, create, register, describe, start,
// stop, restart, delete and the server configuration.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "seal.h"
#include "sim.h"

namespace rigkit::testing::sim {

namespace {

// Role and node ID are worked out from the world at each call instead of being stored on the node,
// so they follow changes in cluster membership.
Json NodeRecord(const World& w, const Call& c, const Node& n) {
  Json j;
  j["dravinId"] = n.dravinId;
  j["role"] = RoleOf(w, c.host, n);
  j["port"] = n.port;
  j["processState"] = n.processState;
  j["isConnectable"] = IsConnectable(n);
  j["version"] = n.version;
  j["recoveryState"] = RecoveryStateOf(n);
  const Member* m = FindMember(w, c.host, n.dravinId);
  // Group 0 means none and is left out; the group filter in ListNodes reads a missing entry as 0
  // again.
  if (m != nullptr && m->availabilityGroup != 0) j["availabilityGroup"] = m->availabilityGroup;
  j["bindAddress"] = n.bindAddress;
  j["nodeID"] = NodeIdOf(w, c.host, n);
  return j;
}

// A read of the node's state: a node still starting up counts one poll down.
void Poll(Node& n) {
  // The count stops at 0, and a node that is not running keeps its count. With 2 pending, it takes
  // two reads by list-nodes or describe-node to reach 0.
  if (IsRunning(n) && n.pendingPolls > 0) --n.pendingPolls;
}

// start-node, stop-node, delete-node and describe-node take a node ID or a
// unique prefix of one (case as stored); an exact ID wins over a longer ID
// it is a prefix of.
Result<Node*> NodeByIdOrPrefix(World& w, const Call& c, const std::string& text) {
  if (Node* exact = FindNode(w, c.host, text); exact != nullptr) return exact;
  std::vector<Node*> found;
  for (Node& n : ThisHost(w, c).nodes) {
    // An empty text is a prefix of every ID, so it is barred here and ends as not found instead of
    // matching all nodes.
    if (!text.empty() && n.dravinId.starts_with(text)) found.push_back(&n);
  }
  if (found.size() > 1) return Fail(Errorf("Dravin ID prefix {} matches more than one node on this host", text));
  if (found.empty()) return Fail(Errorf("node with Dravin ID {} not found on this host", text));
  return found.front();
}

// The nodes that --dravin-id, --role or --all select, checked the way the
// real program checks them.
Result<std::vector<Node*>> Select(World& w, const Call& c) {
  const Flags& f = c.flags;
  std::vector<std::string> ids = f.List("dravin-id");
  bool all = f.Has("all");
  bool role = f.Has("role");
  const std::string& sub = c.subcommand;
  // The selectors exclude one another. This is settled before any lookup, so a conflict is
  // reported even when the ID is unknown too.
  if (!ids.empty() && all) return Fail(Errorf("{} argument --dravin-id may not be used with argument --all", sub));
  if (!ids.empty() && role) return Fail(Errorf("{} argument --dravin-id may not be used with argument --role", sub));
  if (role && all) return Fail(Errorf("{} argument --role may not be used with argument --all", sub));
  // The pointers lead into the host's node list and hold only until a node is added or erased;
  // DeleteNode has to work around this.
  std::vector<Node*> out;
  Host& h = ThisHost(w, c);
  if (all) {
    for (Node& n : h.nodes) out.push_back(&n);
  } else if (role) {
    std::string want = Lower(f.Get("role"));
    for (Node& n : h.nodes) {
      // A role that no node has selects nothing and is not an error, and neither is --all on an
      // empty host. An unknown ID does fail.
      if (Lower(RoleOf(w, c.host, n)) == want) out.push_back(&n);
    }
  } else if (!ids.empty()) {
    // restart-node and update-config also select here but go through NodeById, without the prefix
    // matching.
    const bool prefixes = sub == "start-node" || sub == "stop-node" || sub == "delete-node";
    for (const std::string& id : ids) {
      auto n = prefixes ? NodeByIdOrPrefix(w, c, id) : NodeById(w, c, id);
      if (!n) return Fail(n.error());
      out.push_back(*n);
    }
  } else {
    return Fail(Errorf("{} must be run with --dravin-id{} or --all", sub,
                       c.subcommand == "start-node" || c.subcommand == "stop-node" ? ", --role" : ""));
  }
  return out;
}

// The common answer of the commands that act on selected nodes. Starting from Json::array makes an
// empty selection come out as an empty list rather than null.
Json IdsRecord(const std::vector<Node*>& nodes) {
  Json ids = Json::array();
  for (const Node* n : nodes) ids.push_back(n->dravinId);
  return Json{{"dravinIds", ids}};
}

// A listing changes the world only when it counts a starting node's polls down.
bool ListNodesReadOnly(const World& w, const Call& c) {
  // The condition must stay the same as in Poll, or a listing that counts polls down would pass
  // for a plain read. Filters are not considered, so a starting node that the listing would skip
  // still makes this false.
  for (const Node& n : w.hosts.at(c.host).nodes) {
    if (IsRunning(n) && n.pendingPolls > 0) return false;
  }
  return true;
}

Result<Json> ListNodes(World& w, const Call& c) {
  const Flags& f = c.flags;
  auto group = f.Int("availability-group", 0);
  if (!group) return Fail(group.error());
  Json nodes = Json::array();
  for (Node& n : ThisHost(w, c).nodes) {
    Json rec = NodeRecord(w, c, n);
    if (f.Has("role") && Lower(rec["role"]) != Lower(f.Get("role"))) continue;
    if (f.Has("process-state") && Lower(n.processState) != Lower(f.Get("process-state"))) continue;
    // A filter of 0 means no filter. A node without a group reads as 0, so any other filter drops
    // it.
    if (*group != 0 && rec.value("availabilityGroup", int64_t{0}) != *group) continue;
    nodes.push_back(std::move(rec));
    // Counted after the record is built, so this answer does not show the effect yet. Nodes that a
    // filter skipped are not counted down.
    Poll(n);
  }
  return Json{{"nodes", nodes}};
}

// Reads `key = value` lines of a server configuration file.
std::map<std::string, std::string> ReadCnf(const std::string& path) {
  std::map<std::string, std::string> out;
  // A file that cannot be opened gives an empty map, not an error; RegisterNode checks beforehand
  // that the file exists.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so "a = b=c" gives key a with value b=c. Lines without one,
    // comments and section headings are skipped, and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#') || line.starts_with('[')) continue;
    auto trim = [](std::string s) {
      // For a string of blanks the search gives npos, which erases everything; npos + 1 in the
      // next line then wraps to 0, and the result is empty.
      s.erase(0, s.find_first_not_of(" \t\r"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

int64_t FreePort(const Host& h) {
  // Finds the lowest port from 3306 up that no node record of this host holds, running or not:
  // with 3306 and 3308 taken it gives 3307. The operating system is not asked.
  int64_t port = 3306;
  while (std::ranges::any_of(h.nodes, [&](const Node& n) { return n.port == port; })) ++port;
  return port;
}

// Fills a node's directories and configuration from the flags, with
// defaults under the node's own directory `dir`.
Status Configure(World& w, const Call& c, Node& n, const std::string& dir) {
  const Flags& f = c.flags;
  Host& h = ThisHost(w, c);
  // The flag wins, then a port the node already has, as RegisterNode reads from the file, and last
  // a free one. CreateNode passes 0 to ask for that.
  auto port = f.Int("port", n.port != 0 ? n.port : FreePort(h));
  if (!port) return Fail(port.error());
  if (*port <= 0 || *port > 65535) return Fail(Errorf("invalid port {}", *port));
  for (const Node& other : h.nodes) {
    // Stopped nodes hold their ports as well. The ID comparison keeps a node from clashing with
    // its own record.
    if (other.port == *port && other.dravinId != n.dravinId) {
      return Fail(Errorf("port {} is already used by node {}", *port, other.dravinId));
    }
  }
  n.port = *port;
  // The flag wins, then a value the node already has, then the default: with dir /srv/a and
  // nothing given, datadir becomes /srv/a/data.
  auto pick = [&](const char* flag, std::string& field, const char* sub) {
    if (f.Has(flag)) {
      field = f.Get(flag);
    } else if (field.empty()) {
      field = dir + "/" + sub;
    }
  };
  pick("datadir", n.datadir, "data");
  pick("plancachedir", n.plancachedir, "plancache");
  pick("tracelogsdir", n.tracelogsdir, "tracelogs");
  pick("auditlogsdir", n.auditlogsdir, "auditlogs");
  if (f.Has("bind-address")) n.bindAddress = f.Get("bind-address");
  if (f.Has("pid-file")) n.pidFile = f.Get("pid-file");
  // The default is built from datadir, so this has to follow the pick calls.
  if (n.pidFile.empty()) n.pidFile = n.datadir + "/dravind.pid";
  if (n.dravinConfig.empty()) n.dravinConfig = dir + "/dravin.cnf";
  n.version = VersionOf(w, c.host);
  // Written once the fields are final, so these keys replace what a registered file held, while
  // its other keys stay in config.
  n.config["port"] = std::to_string(n.port);
  n.config["bind_address"] = n.bindAddress;
  n.config["datadir"] = n.datadir;
  n.config["plancachedir"] = n.plancachedir;
  n.config["tracelogsdir"] = n.tracelogsdir;
  n.config["auditlogsdir"] = n.auditlogsdir;
  n.config["pid_file"] = n.pidFile;
  return Ok();
}

// The node's root password from --secure-password, checked to open under
// this host's key and kept sealed.
Status TakePassword(const World& w, const Call& c, Node& n) {
  // Without the flag the password stays as it was; for a new node that means none, which
  // print-secure-node-password reports as an error.
  if (!c.flags.Has("secure-password")) return Ok();
  auto plain = OpenPassword(w, c.host, c.flags.Get("secure-password"));
  if (!plain) return Fail(plain.error());
  n.password = c.flags.Get("secure-password");
  return Ok();
}

// Builds the node as a local value and adds it to the host only after all steps that can fail, so
// a refusal leaves no half-made record in the list.
Result<Json> CreateNode(World& w, const Call& c) {
  const Flags& f = c.flags;
  bool start = !f.Has("no-start");
  // Below API version 4, or with --no-start, a node may be created without a root password.
  if (start && !f.Has("secure-password") && ApiVersionOf(w, c.host) >= 4) {
    return Fail(Error("a root password must be given with --secure-password when the node is started"));
  }
  // Only the form of the value is checked; nothing here waits on it.
  if (f.Has("timeout") && !IsDuration(f.Get("timeout"))) {
    return Fail(Errorf("invalid argument \"{}\" for \"--timeout\" flag: not a duration", f.Get("timeout")));
  }
  Host& h = ThisHost(w, c);
  Node n;
  n.dravinId = NewDravinId();
  n.port = 0;
  n.autoRestart = !f.Has("disable-auto-restart");
  if (f.Has("dravin-config")) n.dravinConfig = f.Get("dravin-config");
  // The node's own base directory: the one given, else a fresh one named by
  // a UUID inside the host's install directory.
  std::string base = f.Has("base-install-dir") ? f.Get("base-install-dir") : h.env.defaultInstallDir + "/" + NewUuid();
  if (auto s = Configure(w, c, n, base); !s) return Fail(s.error());
  if (auto s = TakePassword(w, c, n); !s) return Fail(s.error());
  // Uses the paths that Configure settled, and comes after the port and password checks so that a
  // refusal there stops before any files are laid out.
  if (auto s = LayOutNodeFiles(n); !s) return Fail(s.error());
  if (start) StartProcess(w, n);
  // Copied first, because the push below moves n away.
  std::string id = n.dravinId;
  ThisHost(w, c).nodes.push_back(std::move(n));
  return Json{{"dravinId", id}};
}

// Whether the server of a node being registered runs: its pid file names a
// live process.
bool PidFileNamesLiveProcess(const std::string& path) {
  std::ifstream in(path);
  long long pid = 0;
  // A missing or empty file fails the read. Zero and negative values are refused because kill
  // takes them as process groups, not as one process.
  if (!(in >> pid) || pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may
  // not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Takes in a server by its existing configuration file. The file's values go into the node first,
// and Configure then lets the flags override them. A node replaced with --force gets a new ID as
// well.
Result<Json> RegisterNode(World& w, const Call& c) {
  const Flags& f = c.flags;
  std::string cnf = f.Get("dravin-config");
  if (cnf.empty()) return Fail(Error("register-node requires --dravin-config"));
  struct stat st {};
  if (::stat(cnf.c_str(), &st) != 0) return Fail(Errorf("could not read server configuration file {}", cnf));
  Host& h = ThisHost(w, c);
  auto same = std::ranges::find_if(h.nodes, [&](const Node& n) { return n.dravinConfig == cnf; });
  if (same != h.nodes.end() && !f.Has("force")) {
    return Fail(Errorf("a node with the configuration file {} is already registered: {}", cnf, same->dravinId));
  }
  Node n;
  n.dravinId = NewDravinId();
  n.dravinConfig = cnf;
  n.port = 0;
  auto file = ReadCnf(cnf);
  // The whole file is kept, including keys that have no field of their own on the node.
  n.config = file;
  // Without a port in the file the 0 set above remains, and Configure takes the flag or a free
  // port instead.
  if (file.contains("port")) n.port = std::atoll(file["port"].c_str());
  if (file.contains("datadir")) n.datadir = file["datadir"];
  if (file.contains("plancachedir")) n.plancachedir = file["plancachedir"];
  if (file.contains("tracelogsdir")) n.tracelogsdir = file["tracelogsdir"];
  if (file.contains("auditlogsdir")) n.auditlogsdir = file["auditlogsdir"];
  if (file.contains("bind_address")) n.bindAddress = file["bind_address"];
  if (file.contains("pid_file")) n.pidFile = file["pid_file"];
  // A handler that fails changes nothing, so the old record may go first.
  if (same != h.nodes.end()) h.nodes.erase(same);
  std::string dir = cnf.substr(0, cnf.rfind('/'));
  // Has to follow the erase: the new node has another ID, so the old record would make its own
  // port count as taken. For /srv/a/dravin.cnf, missing paths default to a directory named by the
  // new ID under /srv/a.
  if (auto s = Configure(w, c, n, dir + "/" + n.dravinId); !s) return Fail(s.error());
  // Only a running server can be checked (its password among others);
  // --force registers one that is down.
  const bool online = PidFileNamesLiveProcess(n.pidFile);
  if (!online && !f.Has("force")) {
    return Fail(Errorf("the node of {} is not online (no running process in {}); use --force to register an "
                       "offline node",
                       cnf, n.pidFile));
  }
  if (auto s = TakePassword(w, c, n); !s) return Fail(s.error());
  // A node registered with --force while down is recorded without being started.
  if (online) StartProcess(w, n);
  std::string id = n.dravinId;
  ThisHost(w, c).nodes.push_back(std::move(n));
  return Json{{"dravinId", id}};
}

// Removes the selected nodes together with their cluster membership and the paths made for them.
Result<Json> DeleteNode(World& w, const Call& c) {
  auto nodes = Select(w, c);
  if (!nodes) return Fail(nodes.error());
  for (Node* n : *nodes) {
    // All nodes are checked before any is removed, so without --stop one running node blocks the
    // whole command.
    if (IsRunning(*n) && !c.flags.Has("stop")) {
      return Fail(Errorf("node {} is running: stop it before deleting it", n->dravinId));
    }
  }
  Json rec = IdsRecord(*nodes);
  std::vector<std::string> ids;
  // The IDs are copied because erasing from the node list invalidates the pointers from Select;
  // from here on nodes are matched by ID.
  for (Node* n : *nodes) ids.push_back(n->dravinId);
  // Members on other hosts are left alone. Without this step the cluster would keep members whose
  // nodes are gone.
  std::erase_if(w.cluster.members, [&](const Member& m) {
    return m.simHost == c.host && std::ranges::find(ids, m.dravinId) != ids.end();
  });
  // Must come before the erase below, which destroys the nodes and their lists of paths with them.
  for (Node* n : *nodes) RemovePaths(n->madePaths);
  std::erase_if(ThisHost(w, c).nodes, [&](const Node& n) { return std::ranges::find(ids, n.dravinId) != ids.end(); });
  return rec;
}

Result<Json> StartNode(World& w, const Call& c) {
  auto nodes = Select(w, c);
  if (!nodes) return Fail(nodes.error());
  for (Node* n : *nodes) {
    // A node comes up on the server of the package that starts it, else on
    // the host's installed version.
    if (!IsRunning(*n)) n->version = c.packageVersion.empty() ? VersionOf(w, c.host) : c.packageVersion;
    // The version is settled before this call, because afterwards the node would no longer count
    // as stopped and would keep its old one.
    StartProcess(w, *n);
    // Kept for describe-node, which builds the dravind path from it.
    if (!c.packageDir.empty()) n->packageDir = c.packageDir;
    // The flag can only turn the setting off; without it the node keeps what it had.
    if (c.flags.Has("disable-auto-restart")) n->autoRestart = false;
  }
  return IdsRecord(*nodes);
}

Result<Json> StopNode(World& w, const Call& c) {
  auto nodes = Select(w, c);
  if (!nodes) return Fail(nodes.error());
  for (Node* n : *nodes) StopProcess(*n);
  return IdsRecord(*nodes);
}

// Unlike start-node, this handler sets neither the version nor the package directory, so a restart
// does not move the node to another package.
Result<Json> RestartNode(World& w, const Call& c) {
  auto nodes = Select(w, c);
  if (!nodes) return Fail(nodes.error());
  for (Node* n : *nodes) {
    StopProcess(*n);
    StartProcess(w, *n);
    if (c.flags.Has("disable-auto-restart")) n->autoRestart = false;
  }
  return IdsRecord(*nodes);
}

// The cluster's redundancy from update-config's --value or --reset.
Status SetRedundancy(World& w, const Flags& f) {
  // Redundancy is a field of the cluster and not an entry among its variables, so a reset puts
  // back 1 instead of erasing a key.
  if (f.Has("reset")) {
    w.cluster.redundancy = 1;
    return Ok();
  }
  auto level = f.Int("value", 1);
  if (!level) return Fail(level.error());
  w.cluster.redundancy = *level;
  return Ok();
}

// Can write at three levels: the configuration of each selected node, with --set-global also the
// node's variables, and the cluster's variables when the change goes through the master or names
// no node.
Result<Json> UpdateConfig(World& w, const Call& c) {
  const Flags& f = c.flags;
  if (f.Has("dravin-id") && f.Has("all")) {
    return Fail(Error("update-config argument --dravin-id may not be used with argument --all"));
  }
  if (f.Has("reset") && f.Has("value")) {
    return Fail(Error("update-config argument --reset may not be used with argument --value"));
  }
  if (!f.Has("reset") && !f.Has("value")) return Fail(Error("specify --value or --reset"));
  std::string key = f.Get("key");
  if (key.empty()) return Fail(Error("must be run with --key"));
  bool global = f.Has("set-global");
  if (global && !f.Has("dravin-id") && !f.Has("all")) {
    // No node named: the global variable of the running cluster alone.
    if (key == "redundancy_level") {
      if (auto st = SetRedundancy(w, f); !st) return Fail(st.error());
    } else if (f.Has("reset")) {
      w.cluster.variables.erase(key);
    } else {
      w.cluster.variables[key] = f.Get("value");
    }
    // No node was changed, so the list of IDs is empty.
    return Json{{"dravinIds", Json::array()}};
  }
  // Reached without a named node only when --set-global is absent too, and Select then refuses the
  // call.
  auto nodes = Select(w, c);
  if (!nodes) return Fail(nodes.error());
  for (Node* n : *nodes) {
    // Checked for every node before the first write, so one that is not connectable leaves the
    // others unchanged. Without --set-global such a node may still have its configuration changed.
    if (global && !IsConnectable(*n)) {
      return Fail(Errorf("cannot set the global variable {} on node {}: the node is not running", key, n->dravinId));
    }
  }
  for (Node* n : *nodes) {
    if (f.Has("reset")) {
      n->config.erase(key);
      if (global) n->variables.erase(key);
    } else {
      // The configuration changes in either case, the variables only with --set-global, so
      // describe-node can show different values for the same key.
      n->config[key] = f.Get("value");
      if (global) n->variables[key] = f.Get("value");
    }
    // On the master aggregator a global change is the cluster's: every
    // node answers SHOW VARIABLES with it from then on.
    const Member* m = FindMember(w, c.host, n->dravinId);
    // On any other node the change stays with that node.
    if (!global || m == nullptr || m->role != "Master") continue;
    if (f.Has("reset")) {
      w.cluster.variables.erase(key);
    } else {
      w.cluster.variables[key] = f.Get("value");
    }
    for (auto& [name, host] : w.hosts) {
      for (Node& other : host.nodes) {
        // The other nodes' own values are dropped so that none stands against the cluster's new
        // one; n itself was updated above.
        if (&other != n) other.variables.erase(key);
      }
    }
  }
  // A global of the whole cluster set through one node holds everywhere.
  if (global && !nodes->empty()) {
    // These two keys reach the cluster through any node, while other keys need the master. It is
    // done once, after the loop, however many nodes were selected.
    if (key == "redundancy_level") {
      if (auto st = SetRedundancy(w, f); !st) return Fail(st.error());
    } else if (key == "default_partitions_per_leaf") {
      if (f.Has("reset")) {
        w.cluster.variables.erase(key);
      } else {
        w.cluster.variables[key] = f.Get("value");
      }
    }
  }
  return IdsRecord(*nodes);
}

// describe-node --property names, case-insensitive, and their keys.
const std::vector<std::pair<std::string, std::string>>& PropertyKeys() {
  // Each pair holds the lower-case name and the key in DescribeNode's record. The empty key of
  // host makes it a valid name that is answered with an empty object. A new property needs an
  // entry here as well as in the record.
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"dravinid", "dravinId"},        {"role", "role"},
      {"processstate", "processState"}, {"version", "version"},
      {"dravind", "dravind"},          {"dravinconfig", "dravinConfig"},
      {"port", "port"},                {"bindaddress", "bindAddress"},
      {"datadir", "datadir"},          {"tracelogsdir", "tracelogsdir"},
      {"plancachedir", "plancachedir"}, {"auditlogsdir", "auditlogsdir"},
      {"isconnectable", "isConnectable"}, {"pid", "pid"},
      {"dpid", "dpid"},                {"autorestartenabled", "autoRestartEnabled"},
      {"recoverystate", "recoveryState"}, {"availabilitygroup", "availabilityGroup"},
      {"host", ""},                    {"nodeid", "nodeID"},
      {"config", "config"},            {"variables", "variables"}};
  return keys;
}

// Builds the full record first and, with --property, answers with a cut-down copy, so both forms
// draw on the same values.
Result<Json> DescribeNode(World& w, const Call& c) {
  std::string id = c.flags.Get("dravin-id");
  if (id.empty()) return Fail(Error("describe-node requires --dravin-id"));
  auto found = NodeByIdOrPrefix(w, c, id);
  if (!found) return Fail(found.error());
  Node& n = **found;
  Json rec;
  auto put = [&](const char* key, const auto& v) {
    // Compares with an empty value of the same type, so a pid of 0 or an empty path is left out.
    // Fields where false or an empty map means something are set on rec directly.
    if (v != std::decay_t<decltype(v)>{}) rec[key] = v;
  };
  const Member* m = FindMember(w, c.host, n.dravinId);
  put("dravinId", n.dravinId);
  put("role", RoleOf(w, c.host, n));
  put("port", n.port);
  put("bindAddress", n.bindAddress);
  put("processState", n.processState);
  put("version", n.version);
  put("dravinConfig", n.dravinConfig);
  put("datadir", n.datadir);
  put("plancachedir", n.plancachedir);
  put("tracelogsdir", n.tracelogsdir);
  put("auditlogsdir", n.auditlogsdir);
  put("pid", n.pid);
  put("dpid", n.dpid);
  // With install directory /srv/d and version 1.2, a node without a package directory gets
  // /srv/d/dravin-server-1.2/dravind.
  put("dravind", n.packageDir.empty()
                     ? ThisHost(w, c).env.defaultInstallDir + "/dravin-server-" + n.version + "/dravind"
                     : n.packageDir + "/dravind");
  put("nodeID", NodeIdOf(w, c.host, n));
  if (!n.omitAutoRestart) rec["autoRestartEnabled"] = n.autoRestart;
  rec["isConnectable"] = IsConnectable(n);
  // Left out when unknown, while list-nodes reports the state as it is.
  if (RecoveryStateOf(n) != "Unknown") rec["recoveryState"] = RecoveryStateOf(n);
  if (m != nullptr) put("availabilityGroup", m->availabilityGroup);
  rec["config"] = n.config;
  // A node that is not running has no such key, so asking for the property variables gives an
  // empty object.
  if (IsRunning(n)) rec["variables"] = n.variables;
  // Counted after the record is filled, so this answer shows the state before it. A call for one
  // property counts as a poll too.
  Poll(n);
  if (!c.flags.Has("property")) return rec;

  // One property: the record holds that key alone (or one entry of a map).
  std::string want = Lower(c.flags.Get("property"));
  std::string nested;
  bool hasNested = false;
  // "config.port" becomes want "config" and nested "port". A trailing dot, as in "config.", leaves
  // nested empty and is answered with the whole map.
  if (auto dot = want.find('.'); dot != std::string::npos) {
    nested = want.substr(dot + 1);
    want.resize(dot);
    hasNested = true;
  }
  // Below API version 5 the names config and variables are refused as invalid properties.
  bool maps = ApiVersionOf(w, c.host) >= 5;
  for (const auto& [name, key] : PropertyKeys()) {
    if (name != want || ((name == "config" || name == "variables") && !maps)) continue;
    // Only the two maps have entries to name; a form such as "port.x" leaves the loop and ends in
    // the error below.
    if (hasNested && name != "config" && name != "variables") break;
    Json only = Json::object();
    // A valid name whose value is missing from the record gives an empty object, not an error.
    if (!key.empty() && rec.contains(key)) {
      if (hasNested && !nested.empty()) {
        Json sub = Json::object();
        for (auto& [k, v] : rec[key].items()) {
          // The whole argument was lowered above, so the map's keys are lowered to match but go
          // out in their own case. An unknown entry gives an empty map under the property's key.
          if (Lower(k) == nested) sub[k] = v;
        }
        only[key] = sub;
      } else {
        only[key] = rec[key];
      }
    }
    return only;
  }
  return Fail(Errorf("invalid property \"{}\"", c.flags.Get("property")));
}

// The selector flags shared by the table below; their names must match those that Select reads.
const FlagSpec kIds{"dravin-id", true};
const FlagSpec kAll{"all"};
const FlagSpec kRole{"role", true};

}  // namespace

// Only start-node and stop-node list --role, and the error text in Select names it for the same
// two, so both places must change together. list-nodes has a check of its own instead of
// AlwaysReadOnly because a listing may count polls down.
std::vector<Subcommand> NodeSubcommands() {
  return {
      {"list-nodes",
       {{"role", true}, {"process-state", true}, {"availability-group", true}},
       ListNodes,
       0,
       ListNodesReadOnly},
      {"create-node",
       {{"auditlogsdir", true},
        {"base-install-dir", true},
        {"dravin-config", true},
        {"datadir", true},
        {"no-start"},
        {"disable-auto-restart"},
        {"plancachedir", true},
        {"port", true},
        {"tracelogsdir", true},
        {"bind-address", true},
        {"secure-password", true},
        {"timeout", true}},
       CreateNode},
      {"register-node",
       {{"dravin-config", true},
        {"auditlogsdir", true},
        {"datadir", true},
        {"plancachedir", true},
        {"tracelogsdir", true},
        {"port", true},
        {"pid-file", true},
        {"secure-password", true},
        {"force"}},
       RegisterNode},
      {"delete-node", {kIds, kAll, {"stop", false, 6}}, DeleteNode},
      {"describe-node", {kIds, {"property", true}}, DescribeNode},
      {"start-node", {kIds, kRole, kAll, {"disable-auto-restart"}}, StartNode},
      {"stop-node", {kIds, kRole, kAll}, StopNode},
      {"restart-node", {kIds, kAll, {"disable-auto-restart"}}, RestartNode},
      {"update-config",
       {kIds, kAll, {"key", true}, {"value", true}, {"set-global"}, {"reset"}},
       UpdateConfig},
  };
}

}  // namespace rigkit::testing::sim
