// Node by node, what the cluster file asks for beyond the running cluster:
// create, register, bootstrap, add, or nothing because the node is already
// there. Only the records given are read; no host is contacted.
#include <set>

#include <fmt/core.h>

#include "deploy/cmd/action_plan.h"

namespace rigkit::deploy::cmd {

namespace dc = dravinctl::client;
using dravin::role::Role;

namespace {

constexpr std::int64_t kCreateNodeTimeout = 60;  // seconds

// Only the presence of the node's own password is tested, so an empty one still wins over the root
// password. With neither set the result is the empty string.
std::string passwordOrRoot(const Node& node, const std::optional<std::string>& root) {
  if (node.Config.Password) return *node.Config.Password;
  return root.value_or("");
}

dc::CreateNodeArgs makeCreateNodeArgs(const Node& node, const std::optional<std::string>& root) {
  const NodeArgs& c = node.Config;
  dc::CreateNodeArgs a;
  a.Port = c.Port;
  a.AuditlogsDir = c.AuditlogsDir;
  a.BaseInstallDir = c.BaseInstallDir;
  a.ConfigPath = c.ConfigPath;
  a.DataDir = c.DataDir;
  a.DisableAutoRestart = c.DisableAutoRestart;
  a.PlancacheDir = c.PlancacheDir;
  a.TracelogsDir = c.TracelogsDir;
  a.BindAddress = c.BindAddress;
  a.NoStart = node.NoStart;
  // Stays an optional, unlike the password of the other requests: when neither the node nor the
  // file sets one, creation receives "no password given" instead of an empty string.
  a.Password = c.Password ? c.Password : root;
  a.Timeout = kCreateNodeTimeout;
  return a;
}

dc::RegisterNodeArgs makeRegisterNodeArgs(const Node& node, const std::optional<std::string>& root) {
  const NodeArgs& c = node.Config;
  dc::RegisterNodeArgs a;
  a.ConfigPath = c.ConfigPath;
  a.AuditlogsDir = c.AuditlogsDir;
  a.DataDir = c.DataDir;
  a.PlancacheDir = c.PlancacheDir;
  a.TracelogsDir = c.TracelogsDir;
  a.Port = c.Port;
  a.Password = passwordOrRoot(node, root);
  return a;
}

dc::AddLeafArgs makeAddLeafArgs(const system::Host& host, const Node& node, const std::optional<std::string>& root) {
  return {.Host = host.Hostname(), .Port = node.Config.Port, .User = "", .Password = passwordOrRoot(node, root),
          .AvailabilityGroup = 0};
}

dc::AddAggregatorArgs makeAddAggregatorArgs(const system::Host& host, const Node& node,
                                            const std::optional<std::string>& root) {
  return {.Host = host.Hostname(), .Port = node.Config.Port, .User = "", .Password = passwordOrRoot(node, root)};
}

// A node of another role than Leaf or Aggregator gets no role: one of role
// Unknown is created and left outside the cluster.
void addRoleArgumentToNodeAction(NodeAction& action, const system::Host& host, const Node& node,
                                 const std::optional<std::string>& root) {
  if (node.Role == Role::Leaf) {
    action.AddLeaf = makeAddLeafArgs(host, node, root);
  } else if (node.Role == Role::Aggregator) {
    action.AddAggregator = makeAddAggregatorArgs(host, node, root);
  }
}

// Creation and joining the cluster are separate requests: a new leaf gets both CreateNode and
// AddLeaf, while a node of role Unknown gets CreateNode alone.
void createNodeAction(NodeAction& action, const system::Host& host, const Node& node,
                      const std::optional<std::string>& root) {
  action.CreateNode = makeCreateNodeArgs(node, root);
  addRoleArgumentToNodeAction(action, host, node, root);
}

// Dereferences the host, so it may only be used on nodes whose hostname was found in the host map;
// GetNodeActions checks that before it builds its node list.
HostPort placeOf(const NodeWithHost& n) { return {n.Host->Hostname(), n.Node.Config.Port}; }

// "<label>: (Expected: <requested>, Current: <existing>)" for each field the
// request names and the existing record holds otherwise.
struct Field {
  const char* label;
  // The strings are referenced, not copied, so a Field is only good while the two records it
  // compares are alive.
  const std::string& requested;
  const std::string& existing;
};

// An empty requested field means "no preference" and matches anything: a request for "" against
// "/data" matches, while "/data" against "" does not. Labels are not read here, which is why the
// callers pass empty ones.
bool allMatch(std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    if (!f.requested.empty() && f.requested != f.existing) return false;
  }
  return true;
}

// Applies the same test as allMatch, so for the same fields the text is empty exactly when
// allMatch returns true. Lines are joined by a newline with none at the end, ready to be appended
// to an error message.
std::string differences(std::initializer_list<Field> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (f.requested.empty() || f.requested == f.existing) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: (Expected: {}, Current: {})", f.label, f.requested, f.existing);
  }
  return out;
}

}  // namespace

// The comparison is one-sided, so the order of the arguments matters: r is the request, whose
// empty fields are ignored, and e is what exists.
bool SameConfig(const NodeArgs& r, const NodeArgs& e) {
  // The plan cache directory, the port, the password and the auto-restart
  // setting are not part of what makes two nodes the same.
  return allMatch({{"", r.ConfigPath, e.ConfigPath},
                   {"", r.BaseInstallDir, e.BaseInstallDir},
                   {"", r.AuditlogsDir, e.AuditlogsDir},
                   {"", r.DataDir, e.DataDir},
                   {"", r.BindAddress, e.BindAddress},
                   {"", r.TracelogsDir, e.TracelogsDir}});
}

// Also lists the plan cache directory, which SameConfig ignores. A difference there alone never
// causes a refusal, but it is shown when another field has caused one.
std::string getDifference(const NodeArgs& r, const NodeArgs& e) {
  return differences({{"Config Path", r.ConfigPath, e.ConfigPath},
                      {"Base Install Dir", r.BaseInstallDir, e.BaseInstallDir},
                      {"Autologs Dir", r.AuditlogsDir, e.AuditlogsDir},
                      {"Data Dir", r.DataDir, e.DataDir},
                      {"Plancache Dir", r.PlancacheDir, e.PlancacheDir},
                      {"Bind Address", r.BindAddress, e.BindAddress},
                      {"Tracelogs Dir", r.TracelogsDir, e.TracelogsDir}});
}

bool SameConfig(const Host& r, const Host& e) {
  return allMatch({{"", r.DravinctlPath, e.DravinctlPath},
                   {"", r.DravinctlConfigPath, e.DravinctlConfigPath},
                   {"", r.TarInstallDir, e.TarInstallDir},
                   {"", r.TarInstallState, e.TarInstallState}});
}

std::string getDifference(const Host& r, const Host& e) {
  return differences({{"Dravinctl Path", r.DravinctlPath, e.DravinctlPath},
                      {"Dravinctl Config Path", r.DravinctlConfigPath, e.DravinctlConfigPath},
                      {"Tar Install Dir", r.TarInstallDir, e.TarInstallDir},
                      {"Tar Install State", r.TarInstallState, e.TarInstallState}});
}

// Checks the request against itself, without the running cluster. Port 3306 on two hosts passes,
// but twice on one host fails; the limit of one master holds across all hosts.
Status checkForDuplicateNodeRequests(const ClusterConfig& requested) {
  bool master = false;
  for (const auto& host : requested.Hosts) {
    // Starts anew for each entry of the host list, since ports only have to be unique within a
    // host.
    std::set<std::string> ports;
    for (const auto& node : host.Nodes) {
      const std::string port = std::to_string(node.Config.Port);
      if (!ports.insert(port).second) {
        return Fail(Errorf(
            "duplicate node requests found on the same host and port ({}:{}): make sure the ports for all nodes are "
            "unique on a host",
            host.Hostname, port));
      }
      if (node.Role == Role::Master) {
        if (master) return Fail(Error("request for multiple MA found, a cluster can contain only one MA"));
        master = true;
      }
    }
  }
  return Ok();
}

// Keyed by hostname and port, so if two nodes share a place the later one replaces the earlier.
HostPortNode getHostPortNodeMap(const std::vector<Host>& hosts) {
  HostPortNode out;
  for (const auto& h : hosts) {
    for (const auto& n : h.Nodes) out[{h.Hostname, n.Config.Port}] = n;
  }
  return out;
}

std::vector<NodeWithHost> getNodesWithHost(const HostnameMap& hosts, const ClusterConfig& config) {
  std::vector<NodeWithHost> out;
  for (const auto& h : config.Hosts) {
    auto it = hosts.find(h.Hostname);
    // A hostname missing from the map gives its nodes a null host instead of an error; callers
    // that dereference the host must rule that out beforehand.
    system::HostPtr host = it == hosts.end() ? nullptr : it->second;
    for (const auto& n : h.Nodes) out.push_back({host, n});
  }
  return out;
}

std::vector<NodeWithHost> filterNodesRegister(const std::vector<NodeWithHost>& nodes, bool reg) {
  std::vector<NodeWithHost> out;
  for (const auto& n : nodes) {
    if (n.Node.Register == reg) out.push_back(n);
  }
  return out;
}

HostnameMap getHostnameToHostMap(const system::HostList& hosts) {
  HostnameMap out;
  for (const auto& h : hosts) out[h->Hostname()] = h;
  return out;
}

// Returns the first master in host order. Without one it returns a default Node and port 0, so
// callers have to test the returned role before they use the place.
std::pair<Node, HostPort> getMasterNodeAndHostPort(const std::vector<Host>& existingHosts) {
  for (const auto& h : existingHosts) {
    for (const auto& n : h.Nodes) {
      if (n.Role == Role::Master) return {n, {h.Hostname, n.Config.Port}};
    }
  }
  return {Node{}, HostPort{"", 0}};
}

// Decides for each node marked Register whether it is already known, conflicts with a known node,
// or has to be registered. A known node is skipped without an error, which lets the same cluster
// file be applied again.
Result<HostArgsMap<dc::RegisterNodeArgs>> GetRegisterNodeActions(const HostPortNode& existing,
                                                                 const std::vector<NodeWithHost>& requested,
                                                                 const std::optional<std::string>& rootPassword) {
  HostArgsMap<dc::RegisterNodeArgs> out;
  for (const auto& r : requested) {
    if (!r.Node.Register) continue;
    const HostPort place = placeOf(r);
    // Port 0 stands for a port that was not given, so such a node cannot be looked up by place and
    // is recognised by its configuration file below.
    if (r.Node.Config.Port != 0) {
      if (auto it = existing.find(place); it != existing.end()) {
        // Same place and matching settings: the node is already registered, so nothing is planned
        // for it.
        if (SameConfig(r.Node.Config, it->second.Config)) continue;
        return Fail(Errorf("the requested node to register is already present at {} with a different config\n{}",
                           place.String(), getDifference(r.Node.Config, it->second.Config)));
      }
    }
    // A matching node of the same configuration file on the same host is
    // the node itself: registering it again would fail or adopt it twice.
    bool alreadyHere = false;
    for (const auto& [at, node] : existing) {
      if (at.Hostname == place.Hostname && node.Config.ConfigPath == r.Node.Config.ConfigPath &&
          SameConfig(r.Node.Config, node.Config)) {
        alreadyHere = true;
        break;
      }
    }
    if (alreadyHere) continue;
    for (const auto& [at, node] : existing) {
      if (node.Config.ConfigPath != r.Node.Config.ConfigPath) continue;
      if (!SameConfig(r.Node.Config, node.Config)) {
        return Fail(Errorf("the requested node to register is already present at {} with a different config\n{}",
                           at.String(), getDifference(r.Node.Config, node.Config)));
      }
      break;
    }
    out.Add(r.Host, makeRegisterNodeArgs(r.Node, rootPassword));
  }
  return out;
}

// Returns an empty optional both when no master is requested and when the requested one already
// runs as asked; neither case needs an action. Otherwise the plan either creates a node or
// bootstraps one that exists, and a conflict with the running cluster is an error.
Result<std::optional<MasterNode>> GetMasterNodeActions(const std::vector<NodeWithHost>& toCreate,
                                                       const HostPortNode& existing,
                                                       const std::vector<Host>& existingHosts,
                                                       const std::optional<std::string>& rootPassword) {
  auto [existingMaster, existingPlace] = getMasterNodeAndHostPort(existingHosts);
  const NodeWithHost* wanted = nullptr;
  // Only the first master is taken; checkForDuplicateNodeRequests is what rejects a request for
  // two.
  for (const auto& n : toCreate) {
    if (n.Node.Role == Role::Master) {
      wanted = &n;
      break;
    }
  }
  if (!wanted) return std::optional<MasterNode>{};
  const HostPort place = placeOf(*wanted);

  // The lookup returns a default node when there is no master, so this test is what tells the two
  // cases apart.
  if (existingMaster.Role != Role::Master) {
    MasterNode m;
    m.Host = wanted->Host;
    if (auto it = existing.find(place); it != existing.end()) {
      // A node without a role can still become the master. One that already serves as, say, a leaf
      // cannot be reassigned.
      if (it->second.Role != Role::Unknown) {
        return Fail(Errorf("there exists a node at {} with role {}: cannot assign it as MA", place.String(),
                           it->second.Role.String()));
      }
      // The node exists already, so it is addressed by its DravinID and CreateNode stays unset.
      m.BootstrapArgs = dc::BootstrapAggregatorArgs{.Host = place.Hostname, .DravinID = it->second.DravinID};
    } else {
      // A node that is still to be created has no DravinID yet, so BootstrapArgs is left unset
      // here.
      m.CreateNode = makeCreateNodeArgs(wanted->Node, rootPassword);
    }
    return std::optional<MasterNode>{std::move(m)};
  }

  // With a master already running, a request is acceptable only for the very same hostname and
  // port; anything else would mean a second master.
  if (existingPlace != place) {
    return Fail(Errorf("there already exists an MA at {}. Cannot have Multiple MA", existingPlace.String()));
  }
  if (SameConfig(wanted->Node.Config, existingMaster.Config)) return std::optional<MasterNode>{};
  return Fail(Errorf("there already exists an MA at ({},{}) the requested location but with different Config\n{}",
                     existingPlace.String(), place.String(), getDifference(wanted->Node.Config, existingMaster.Config)));
}

// Plans one node that is neither master nor to be registered. An action with nothing set means
// that the node already exists as requested. The host must not be null, as it is dereferenced at
// once.
Result<NodeAction> GetNodeAction(const HostPortNode& existing, const system::HostPtr& host, const Node& requested,
                                 const std::optional<std::string>& rootPassword) {
  NodeAction action;
  auto it = existing.find({host->Hostname(), requested.Config.Port});
  // Nothing at this hostname and port, so the node is created and, if its role calls for it, added
  // to the cluster as well.
  if (it == existing.end()) {
    createNodeAction(action, *host, requested, rootPassword);
    return action;
  }
  const Node& found = it->second;
  // Settings are compared before roles, so a node that differs in both is reported for its
  // configuration.
  if (!SameConfig(requested.Config, found.Config)) {
    return Fail(Errorf("similar node found in cluster with different configurations\n{}",
                       getDifference(requested.Config, found.Config)));
  }
  if (found.Role == requested.Role) return action;
  // A role can be given but not changed: an existing node of role Unknown may become a leaf, while
  // an existing leaf requested as aggregator, or as Unknown, is refused.
  if (found.Role != Role::Unknown) {
    return Fail(Errorf("the node on {}:{} already has a role {}: cannot assign role {}", host->Hostname(),
                       requested.Config.Port, found.Role.String(), requested.Role.String()));
  }
  // The node exists but is outside the cluster, so only the add request is set and CreateNode
  // stays empty.
  addRoleArgumentToNodeAction(action, *host, requested, rootPassword);
  return action;
}

// Builds the whole plan or returns the first conflict; no partial plan is handed out.
// Registrations are settled first, then the master, then the remaining nodes, and each step
// compares the request with the same picture of the existing cluster.
Result<NodeActions> GetNodeActions(const HostnameMap& hosts, const ClusterConfig& existing,
                                   const ClusterConfig& requested) {
  const HostPortNode places = getHostPortNodeMap(existing.Hosts);
  for (const auto& h : requested.Hosts) {
    // Every host of the file is registered or about to be; a node without
    // one would have nowhere to go.
    if (!h.Nodes.empty() && !hosts.contains(h.Hostname)) {
      // A host entry without nodes is let through even if it is unknown, because none of the steps
      // below would use its host.
      return Fail(Errorf("host {} is neither registered nor to be registered", h.Hostname));
    }
  }
  const std::vector<NodeWithHost> nodes = getNodesWithHost(hosts, requested);

  NodeActions out;
  auto reg = GetRegisterNodeActions(places, nodes, requested.RootPassword);
  if (!reg) return Fail(reg.error());
  out.NodesToRegister = std::move(*reg);

  // Nodes to register are already on their hosts, so they are kept out of the creation steps;
  // otherwise the same node could be both registered and created.
  const std::vector<NodeWithHost> toCreate = filterNodesRegister(nodes, false);
  auto master = GetMasterNodeActions(toCreate, places, existing.Hosts, requested.RootPassword);
  if (!master) return Fail(master.error());
  out.Master = std::move(*master);

  for (const auto& n : toCreate) {
    // The master was settled by GetMasterNodeActions, and GetNodeAction has no add request for
    // that role.
    if (n.Node.Role == Role::Master) continue;
    auto action = GetNodeAction(places, n.Host, n.Node, requested.RootPassword);
    if (!action) return Fail(action.error());
    // One node can feed two lists: a new leaf goes into NodesToCreate and LeavesToAdd, an existing
    // node without a role only into LeavesToAdd.
    if (action->CreateNode) out.NodesToCreate.Add(n.Host, std::move(*action->CreateNode));
    if (action->AddAggregator) out.AggregatorsToAdd.push_back(std::move(*action->AddAggregator));
    if (action->AddLeaf) out.LeavesToAdd.push_back(std::move(*action->AddLeaf));
  }

  const bool hasMaster = getMasterNodeAndHostPort(existing.Hosts).first.Role == Role::Master;
  // Leaves and aggregators need a master to join. Two new leaves with no master existing or
  // requested are refused, but the same request passes if it also registers a node. Creating nodes
  // of role Unknown needs no master, as neither add list is filled.
  if (!hasMaster && !out.Master && out.NodesToRegister.empty() &&
      (!out.LeavesToAdd.empty() || !out.AggregatorsToAdd.empty())) {
    return Fail(Error(
        "MA does not exist in the cluster and is not requested; cannot add Leaves or Aggregators to the cluster"));
  }
  return out;
}

}  // namespace rigkit::deploy::cmd
