// Cluster membership: bootstrap on the node's own host, the rest on the
// master aggregator's host.
#include <algorithm>

#include "sim.h"

namespace rigkit::testing::sim {

namespace {

// The node that --host and --port name, somewhere in the world.
struct Target {
  // Kept apart from the text given in --host: the password lookup and the membership check take
  // this resolved name.
  std::string simHost;
  // Non-null in a Target that Reach returns, so CheckPassword and AddMember dereference it without
  // a test.
  Node* node = nullptr;
};

// A host that does not resolve, a port no node holds and a node that is not connectable give the
// same error, so the caller cannot tell them apart.
Result<Target> Reach(World& w, const std::string& host, int64_t port) {
  std::string simHost = ResolveHost(w, host);
  Node* n = simHost.empty() ? nullptr : FindNodeByPort(w, simHost, port);
  if (n == nullptr || !IsConnectable(*n)) {
    return Fail(Errorf("Cannot connect to node @{}:{}: no node is listening there", host, port));
  }
  return Target{simHost, n};
}

// The root password given for a node joining the cluster must be its own.
Status CheckPassword(World& w, const Call& c, const Target& t) {
  // Without --secure-password this stays empty, and the join passes only if the node's own
  // password reads as empty too.
  std::string given;
  if (c.flags.Has("secure-password")) {
    // The flag's value is opened for the host the command runs on, while the stored password is
    // read for the target's host, so the two are compared as plain text.
    auto plain = OpenPassword(w, c.host, c.flags.Get("secure-password"));
    if (!plain) return Fail(plain.error());
    given = *plain;
  }
  auto stored = NodePassword(w, t.simHost, *t.node);
  if (!stored) return Fail(stored.error());
  std::string user = c.flags.Has("user") ? c.flags.Get("user") : "root";
  // Only root is let in; another user is refused even with the right password, and with the same
  // message.
  if (user != "root" || given != *stored) {
    return Fail(Errorf("Access denied for user '{}' to node @{}:{}", user, c.flags.Get("host"), t.node->port));
  }
  return Ok();
}

// The group of a leaf added without one: with redundancy 2 the group with
// fewer leaves (group 1 on a tie), else group 1.
int64_t DefaultGroup(const World& w) {
  if (w.cluster.redundancy < 2) return 1;
  // Slot 0 stays unused so that a group number can be the index. Two leaves in group 1 and one in
  // group 2 give {0, 2, 1}, and the next leaf goes to group 2; at two each it goes to group 1.
  int64_t counts[3] = {0, 0, 0};
  for (const Member& m : w.cluster.members) {
    if (m.role == "Leaf" && (m.availabilityGroup == 1 || m.availabilityGroup == 2)) ++counts[m.availabilityGroup];
  }
  return counts[2] < counts[1] ? 2 : 1;
}

// Picks a node of this host and makes it the master. Every check comes before the push, so a
// refusal leaves the member list as it was.
Result<Json> Bootstrap(World& w, const Call& c) {
  std::string host = c.flags.Get("host");
  if (host.empty()) return Fail(Error("bootstrap-aggregator must be run with --host"));
  Host& h = ThisHost(w, c);
  Node* n = nullptr;
  if (c.flags.Has("dravin-id")) {
    auto found = NodeById(w, c, c.flags.Get("dravin-id"));
    if (!found) return Fail(found.error());
    n = *found;
  } else if (h.nodes.size() == 1) {
    // With a single node there is nothing to choose. A host with no nodes falls through to the
    // error below, as one with several does.
    n = &h.nodes.front();
  } else {
    return Fail(Error("bootstrap-aggregator needs --dravin-id when the host has more than one node"));
  }
  if (!IsConnectable(*n)) return Fail(Errorf("node {} is not running", n->dravinId));
  for (const Member& m : w.cluster.members) {
    if (m.role == "Master") return Fail(Errorf("the cluster already has a master aggregator: {}:{}", m.host, m.port));
  }
  if (FindMember(w, c.host, n->dravinId) != nullptr) {
    return Fail(Errorf("node {} is already a member of the cluster", n->dravinId));
  }
  // The member keeps both the --host text and the resolved host, since later lookups match on
  // either. Group 0 means none. Removing a member does not lower nextNodeId, so its ID is not
  // handed out again.
  w.cluster.members.push_back(Member{"Master", host, n->port, c.host, n->dravinId, 0, w.cluster.nextNodeId++, ""});
  return Json::object();
}

// Shared by add-aggregator and add-leaf, which pass the role. It runs on the master's host but
// acts on the node that --host and --port name, which must be connectable and have the given
// password.
Result<Json> AddMember(World& w, const Call& c, const std::string& role) {
  std::string host = c.flags.Get("host");
  if (host.empty()) return Fail(Errorf("{} must be run with --host", c.subcommand));
  if (auto m = MasterHere(w, c); !m) return Fail(m.error());
  auto port = c.flags.Int("port", 3306);
  if (!port) return Fail(port.error());
  // 0 stands for no group given: add-aggregator has no such flag, and for a leaf it leads to
  // DefaultGroup.
  auto group = c.flags.Int("availability-group", 0);
  if (!group) return Fail(group.error());
  auto target = Reach(w, host, *port);
  if (!target) return Fail(target.error());
  if (auto s = CheckPassword(w, c, *target); !s) return Fail(s.error());
  // Looks for the resolved host and the node's ID rather than the --host text, so a second name
  // for the same host does not let a node join twice.
  if (FindMember(w, target->simHost, target->node->dravinId) != nullptr) {
    return Fail(Errorf("Node @{}:{} is already part of the cluster", host, *port));
  }
  Member m{role, host, *port, target->simHost, target->node->dravinId, 0, w.cluster.nextNodeId++, ""};
  if (role == "Leaf") {
    if (*group < 0 || *group > 2) return Fail(Errorf("invalid availability group {}", *group));
    // DefaultGroup runs before m is in the list, so the new leaf does not count itself. An
    // explicit group is kept whatever the redundancy.
    m.availabilityGroup = *group != 0 ? *group : DefaultGroup(w);
  }
  w.cluster.members.push_back(m);
  return Json::object();
}

// Only the member entry goes; the node stays on its host and can be added again.
Result<Json> RemoveMember(World& w, const Call& c, const std::string& role) {
  std::string host = c.flags.Get("host");
  if (host.empty()) return Fail(Errorf("{} must be run with --host", c.subcommand));
  if (auto m = MasterHere(w, c); !m) return Fail(m.error());
  auto port = c.flags.Int("port", 3306);
  if (!port) return Fail(port.error());
  std::string simHost = ResolveHost(w, host);
  // The role must match as well, so remove-aggregator does not find the master. The original
  // --host text still matches when it no longer resolves, and the empty check keeps such a name
  // from matching on simHost.
  auto it = std::ranges::find_if(w.cluster.members, [&](const Member& m) {
    return m.role == role && m.port == *port && (m.host == host || (!simHost.empty() && m.simHost == simHost));
  });
  if (it == w.cluster.members.end()) {
    return Fail(Errorf("Node @{}:{} is not {} in the cluster", host, *port, role == "Leaf" ? "a leaf" : "an aggregator"));
  }
  // Only leaves are held to this; an aggregator can be removed in any state.
  if (role == "Leaf" && !c.flags.Has("force") && MemberState(w, *it) != "online") {
    return Fail(Errorf("Leaf @{}:{} is not online: use --force to remove it", host, *port));
  }
  w.cluster.members.erase(it);
  return Json::object();
}

Result<Json> ShowAggregators(World& w, const Call& c) {
  if (auto m = MasterHere(w, c); !m) return Fail(m.error());
  Json list = Json::array();
  // Two passes put the master first wherever it stands in the list; within a role the order of
  // joining is kept.
  for (const std::string role : {"Master", "Aggregator"}) {
    for (const Member& m : w.cluster.members) {
      if (m.role != role) continue;
      Json a;
      a["host"] = m.host;
      // Ports, counts and node IDs go out as strings in both show commands, unlike the port in
      // list-nodes, which is a number.
      a["port"] = std::to_string(m.port);
      a["state"] = MemberState(w, m);
      a["openedConnections"] = role == "Master" ? "0" : "1";
      a["averageRoundtripLatency"] = role == "Master" ? Json(nullptr) : Json("0.3");
      a["masterAggregator"] = role == "Master" ? "1" : "0";
      a["nodeID"] = std::to_string(m.nodeId);
      list.push_back(std::move(a));
    }
  }
  return Json{{"aggregators", list}};
}

Result<Json> ShowLeaves(World& w, const Call& c) {
  if (auto m = MasterHere(w, c); !m) return Fail(m.error());
  Json list = Json::array();
  for (const Member& m : w.cluster.members) {
    if (m.role != "Leaf") continue;
    const Member* pair = PairOf(w, m);
    // Read once so that the fields below agree: online gives 1 connection and latency 0.2, any
    // other state gives 0 and null.
    std::string state = MemberState(w, m);
    Json l;
    l["host"] = m.host;
    l["port"] = std::to_string(m.port);
    l["availabilityGroup"] = std::to_string(m.availabilityGroup);
    l["pairHost"] = pair ? Json(pair->host) : Json(nullptr);
    l["pairPort"] = pair ? Json(std::to_string(pair->port)) : Json(nullptr);
    l["state"] = state;
    l["openedConnections"] = state == "online" ? "1" : "0";
    l["averageRoundtripLatency"] = state == "online" ? Json("0.2") : Json(nullptr);
    l["nodeID"] = std::to_string(m.nodeId);
    list.push_back(std::move(l));
  }
  return Json{{"leaves", list}};
}

Result<Json> EnableHighAvailability(World& w, const Call& c) {
  if (auto m = MasterHere(w, c); !m) return Fail(m.error());
  if (c.flags.Has("secure-password")) {
    // The password only has to open on this host; it is not compared with the password of any
    // node.
    if (auto plain = OpenPassword(w, c.host, c.flags.Get("secure-password")); !plain) return Fail(plain.error());
  }
  if (w.cluster.redundancy >= 2) return Fail(Error("high availability is already enabled"));
  // Leaves all in one group are split between the two, alternately.
  std::vector<Member*> leaves;
  // These point into the member list, so groups change in place; the list must not grow or shrink
  // while they are in use.
  for (Member& m : w.cluster.members) {
    if (m.role == "Leaf") leaves.push_back(&m);
  }
  // True for no leaves at all, where the loop has nothing to do. A single leaf outside group 1 is
  // enough to leave all groups as they are.
  bool oneGroup = std::ranges::all_of(leaves, [](const Member* m) { return m->availabilityGroup == 1; });
  if (oneGroup) {
    // Three leaves, in order of joining, get groups 1, 2 and 1.
    for (size_t i = 0; i < leaves.size(); ++i) leaves[i]->availabilityGroup = i % 2 == 0 ? 1 : 2;
  }
  w.cluster.redundancy = 2;
  return Json::object();
}

}  // namespace

// The add and remove pairs share one handler each, and the lambdas supply the role. That text is
// compared with Member::role throughout, so its spelling must be the same everywhere.
std::vector<Subcommand> ClusterSubcommands() {
  const FlagSpec host{"host", true};
  const FlagSpec port{"port", true};
  const FlagSpec user{"user", true};
  const FlagSpec password{"secure-password", true};
  return {
      {"bootstrap-aggregator", {host, {"dravin-id", true}}, Bootstrap},
      {"add-aggregator", {host, port, user, password},
       [](World& w, const Call& c) { return AddMember(w, c, "Aggregator"); }},
      {"add-leaf", {host, port, user, password, {"availability-group", true}},
       [](World& w, const Call& c) { return AddMember(w, c, "Leaf"); }},
      {"remove-aggregator", {host, port}, [](World& w, const Call& c) { return RemoveMember(w, c, "Aggregator"); }},
      {"remove-leaf", {host, port, {"force"}}, [](World& w, const Call& c) { return RemoveMember(w, c, "Leaf"); }},
      {"show-aggregators", {}, ShowAggregators},
      {"show-leaves", {}, ShowLeaves},
      {"enable-high-availability",
       {user, password, {"skip-disk-check", false, 3}, {"skip-colocate-check", false, 7}},
       EnableHighAvailability},
  };
}

}  // namespace rigkit::testing::sim
