/*
 * Turns an action plan into the outline shown to the operator and asks for confirmation.
 * CommitActionPlan has buildCommitMessage assemble one section per kind of work, using the smaller
 * tree builders and the dry-run messages. If that tree is empty there is nothing to confirm;
 * otherwise the expected node counts are appended and the text goes to io.CommitChanges. The plan
 * and the existing config are only read. Add and ConcatTrees hand back the resulting tree, so each
 * result is assigned to the running one.
 */
#include "deploy/cmd/action_plan_text.h"

#include <fmt/core.h>

#include "io/api.h"
#include "rigkit/dryrun/dryrun.h"
#include "util/dry_run.h"

namespace rigkit::deploy::cmd {

namespace {

using dravin::role::Role;
using util::outline::Item;
using util::outline::Outline;
using util::outline::Tree;

// The tar install state as given at registration: the default that the
// host derives from its install directory is not something the operator set.
std::string givenTarInstallState(const system::Host& host) {
  // Only a RegisteredHost can tell the given state from the derived one; for another kind of host
  // the cast yields null and its plain state is used.
  if (const auto* reg = dynamic_cast<const system::RegisteredHost*>(&host)) return reg->RegisteredTarInstallState();
  return host.TarInstallState();
}

}  // namespace

// Only values that are set get a line, apart from Localhost, which is shown for each host. Port 0
// counts as not set, and a host without credentials skips the three SSH lines.
Tree HostInfoTree(const system::Host& host) {
  std::vector<Item> lines;
  lines.emplace_back(fmt::format("Localhost: {}", host.IsLocal()));
  if (auto cred = host.GetCredentials()) {
    if (cred->Port != 0) lines.emplace_back(fmt::format("Port: {}", cred->Port));
    if (!cred->Username.empty()) lines.emplace_back(fmt::format("Username: {}", cred->Username));
    if (!cred->IdentityFile.empty()) lines.emplace_back(fmt::format("Identity File: {}", cred->IdentityFile));
  }
  if (!host.DravinctlPath().empty()) lines.emplace_back(fmt::format("Dravinctl Path: {}", host.DravinctlPath()));
  if (!host.DravinctlConfigPath().empty()) {
    lines.emplace_back(fmt::format("Dravinctl Config Path: {}", host.DravinctlConfigPath()));
  }
  if (!host.TarInstallDir().empty()) lines.emplace_back(fmt::format("Tar Install Dir: {}", host.TarInstallDir()));
  if (std::string state = givenTarInstallState(host); !state.empty()) {
    lines.emplace_back(fmt::format("Tar Install State: {}", state));
  }
  return Tree(lines);
}

// The version is repeated for each host, and the order is that of ServerHosts.
Tree getServerInstallTree(const system::HostList& hosts, const std::string& version) {
  std::vector<Item> lines;
  for (const auto& h : hosts) lines.emplace_back(fmt::format("Install dravin-server {} on {}", version, h->Hostname()));
  return Tree(lines);
}

// The host line and its node messages are items of one tree, with the host line first, so trees of
// several hosts can be joined and each group still starts with its host.
Tree getCreateNodeCommitMessagePerHost(const std::vector<dravinctl::client::CreateNodeArgs>& nodes,
                                       const std::string& hostname) {
  std::vector<Item> items{fmt::format("On Host: {}", hostname)};
  for (const auto& n : nodes) items.emplace_back(dryrun::CreateNodeMessage(n));
  return Tree(items);
}

Tree getCreateNodeCommitMesssage(const HostArgsMap<dravinctl::client::CreateNodeArgs>& nodes) {
  Tree out;
  // Joining starts from an empty tree, so an empty map gives an empty tree; hosts keep the order
  // in which they were first given work.
  for (const auto& e : nodes) out = util::outline::ConcatTrees(out, getCreateNodeCommitMessagePerHost(e.Args, e.Host->Hostname()));
  return out;
}

Tree getRegisterNodeCommitMessagePerHost(const std::vector<dravinctl::client::RegisterNodeArgs>& nodes,
                                         const std::string& hostname) {
  std::vector<Item> items{fmt::format("On Host: {}", hostname)};
  for (const auto& n : nodes) items.emplace_back(dryrun::RegisterNodeMessage(n));
  return Tree(items);
}

Tree getRegisterNodeCommitMessage(const HostArgsMap<dravinctl::client::RegisterNodeArgs>& nodes) {
  Tree out;
  for (const auto& e : nodes) {
    out = util::outline::ConcatTrees(out, getRegisterNodeCommitMessagePerHost(e.Args, e.Host->Hostname()));
  }
  return out;
}

// The password only decides whether the line about re-adding leaves appears; the text shows the
// mask in its place. Without a root password in the cluster file CreateActionPlan passes an empty
// one, and only the command is shown.
Tree GetEnableHighAvailabilityCommitMessage(const dravinctl::client::EnableHighAvailabilityArgs& args) {
  std::string run = "dravinctl enable-high-availability";
  if (args.SkipDiskCheck) run += " --skip-disk-check";
  Tree out = Outline(fmt::format("Run '{}'", run));
  if (!args.Password.empty()) {
    out = out.Add(Outline(fmt::format("Use \"{}\" user with password \"{}\" to re-add the leaves to the new "
                                      "availability group",
                                      args.User, dryrun::kMaskedPassword)));
  }
  return out;
}

// The memory line needs a percentage, but the NUMA line is printed either way, so this tree is not
// empty even for default arguments.
Tree getOptimizeCommitMessage(const dravinctl::client::OptimizeArgs& args) {
  Tree out;
  if (args.MemoryPercentage) out = out.Add(fmt::format("Set memory used on leaf hosts to {}%", *args.MemoryPercentage));
  return out.Add(args.NoNuma ? "Not perform numa optimization" : "Perform Numa optimization");
}

// A heading is added only together with work under it. CommitActionPlan relies on this: an empty
// tree has to mean an empty plan, so a new kind of action needs its section here or it could be
// skipped as a match.
Tree buildCommitMessage(const ActionPlan& plan) {
  Tree out;
  if (!plan.HostsToRegister.empty()) {
    out = out.Add("Register Hosts");
    for (const auto& h : plan.HostsToRegister) {
      out = out.Add(Outline(fmt::format("Host: {}", h->Hostname()), HostInfoTree(*h)));
    }
  }
  const auto& install = plan.Install;
  if (!install.ServerHosts.empty()) {
    // The metadata is optional in the type, so a missing one gives an empty version instead of
    // being dereferenced.
    out = out.Add("Install Dravin Server")
              .Add(getServerInstallTree(install.ServerHosts, install.PkgMeta ? install.PkgMeta->Version : ""));
  }
  if (plan.RestartCluster) out = out.Add("Restart the Cluster (to ensure nodes run with the latest dravin)");
  const auto& nodes = plan.Nodes;
  // Creating and bootstrapping are separate: a node that exists outside any cluster is
  // bootstrapped without a create section.
  if (nodes.Master) {
    if (nodes.Master->CreateNode) {
      out = out.Add("Create Master Node").Add(dryrun::CreateNodeMessage(*nodes.Master->CreateNode));
    }
    if (nodes.Master->BootstrapArgs) {
      out = out.Add("Bootstrap MA").Add(dryrun::BootstrapAggregatorMessage(*nodes.Master->BootstrapArgs));
    }
  }
  if (plan.EnableHA) out = util::outline::ConcatTrees(out, GetEnableHighAvailabilityCommitMessage(*plan.EnableHA));
  if (!nodes.NodesToCreate.empty()) out = out.Add("Create Node").Add(getCreateNodeCommitMesssage(nodes.NodesToCreate));
  if (!nodes.NodesToRegister.empty()) {
    out = out.Add("Register Node").Add(getRegisterNodeCommitMessage(nodes.NodesToRegister));
  }
  if (!nodes.LeavesToAdd.empty()) {
    out = out.Add("Add Leaves");
    for (const auto& l : nodes.LeavesToAdd) out = out.Add(dryrun::AddLeafMessage(l));
  }
  if (!nodes.AggregatorsToAdd.empty()) {
    out = out.Add("Add Aggregators");
    for (const auto& a : nodes.AggregatorsToAdd) out = out.Add(dryrun::AddAggregatorMessage(a));
  }
  if (plan.OptimizationArgs) out = out.Add("Optimize").Add(getOptimizeCommitMessage(*plan.OptimizationArgs));
  return out;
}

// All three roles start at 0, so a lookup by getFinalClusterState finds its key.
std::map<Role::Value, int> getFinalNodeCount(const ActionPlan& plan, const ClusterConfig& existing) {
  std::map<Role::Value, int> count{{Role::Master, 0}, {Role::Leaf, 0}, {Role::Aggregator, 0}};
  auto roles = GetRoleNodeMap(existing);
  auto existingOf = [&roles](Role::Value r) {
    auto it = roles.find(r);
    return it == roles.end() ? 0 : static_cast<int>(it->second.size());
  };
  // The master count is a flag, not a sum: an existing master, a planned one or both give 1.
  if (existingOf(Role::Master) > 0 || plan.Nodes.Master) count[Role::Master] = 1;
  // Planned and existing nodes add up: 3 leaves to add and 2 existing give 5. Nodes that are only
  // registered are not part of these sums.
  count[Role::Leaf] = static_cast<int>(plan.Nodes.LeavesToAdd.size()) + existingOf(Role::Leaf);
  count[Role::Aggregator] = static_cast<int>(plan.Nodes.AggregatorsToAdd.size()) + existingOf(Role::Aggregator);
  return count;
}

// Roles with a count of 0 get no line, and with no lines at all the result is absent, so the
// heading does not stand alone. That happens, for example, when a plan only registers hosts and
// the cluster has no nodes.
std::optional<Tree> getFinalClusterState(const ActionPlan& plan, const ClusterConfig& existing) {
  auto count = getFinalNodeCount(plan, existing);
  std::vector<Item> lines;
  if (count[Role::Master] == 1) lines.emplace_back("1 Master Aggregator");
  if (int n = count[Role::Aggregator]; n > 0) lines.emplace_back(fmt::format("{} Child {}", n, n == 1 ? "Aggregator" : "Aggregators"));
  if (int n = count[Role::Leaf]; n == 1) {
    lines.emplace_back("1 Leaf");
  } else if (n > 1) {
    lines.emplace_back(fmt::format("{} Leaves", n));
  }
  // This counts the nodes that the plan registers, over all hosts, not those registered before.
  if (auto n = plan.Nodes.NodesToRegister.Total(); n > 0) {
    lines.emplace_back(fmt::format("{} Registered {}", n, n == 1 ? "node" : "nodes"));
  }
  if (lines.empty()) return std::nullopt;
  return Outline("After executing the above actions the cluster is going to be in the following state:", Tree(lines));
}

Status CommitActionPlan(io::API& io, const ActionPlan& plan, const ClusterConfig& existing) {
  Tree tree = buildCommitMessage(plan);
  // Emptiness is tested before the final state is appended. A running cluster yields a state even
  // for an empty plan, so testing later would ask the operator to confirm nothing.
  if (tree.empty()) return io.Succeed(kClusterMatches);
  if (auto state = getFinalClusterState(plan, existing)) tree = util::outline::ConcatTrees(tree, *state);
  return io.CommitChanges(util::DryRunMessage("dravin-deploy will perform the following actions:", tree));
}

}  // namespace rigkit::deploy::cmd
