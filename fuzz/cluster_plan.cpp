// Node planning of a cluster file over arbitrary pairs of files: the
// requested one, a line "===", then the running cluster. Planning must not
// break on anything the reader accepts, must create only at free places and
// add only nodes it creates or that are outside the cluster, and a cluster
// requested as it already is must plan nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "deploy/cmd/action_plan.h"
#include "fuzz_check.h"

using namespace rigkit;
using deploy::cmd::ClusterConfig;
using deploy::cmd::HostPort;
using dravin::role::Role;

namespace {

// Gives the planner one host object per hostname found in either file. Both files have to be
// walked, since a host may be named in only one of them; `try_emplace` keeps the first entry when
// a name comes up again.
deploy::cmd::HostnameMap hostsOf(const ClusterConfig& a, const ClusterConfig& b) {
  deploy::cmd::HostnameMap out;
  for (const auto* c : {&a, &b}) {
    for (const auto& h : c->Hosts) {
      out.try_emplace(h.Hostname, system::NewRemoteHost(h.Hostname, "", "", "", "", std::nullopt));
    }
  }
  return out;
}

// `insert` reports false in `second` for a name already in the set, so the first repeated hostname
// ends the scan. An empty host list counts as unique.
bool uniqueHostnames(const ClusterConfig& c) {
  std::set<std::string> seen;
  for (const auto& h : c.Hosts) {
    if (!seen.insert(h.Hostname).second) return false;
  }
  return true;
}

// Holds a plan against the running cluster it was made for, looking nodes up by hostname and port.
// The creations are gone through first because the checks on added nodes depend on the places
// collected there.
void checkPlaces(const ClusterConfig& existing, const deploy::cmd::NodeActions& a) {
  const auto places = deploy::cmd::getHostPortNodeMap(existing.Hosts);
  std::set<HostPort> created;
  for (const auto& e : a.NodesToCreate) {
    for (const auto& c : e.Args) {
      HostPort p{e.Host->Hostname(), c.Port};
      fuzz::Check(!places.contains(p), "a node is created where one exists", p.String());
      created.insert(p);
    }
  }
  // A place may be added if this plan creates it, or if a node already runs there with the role
  // `Unknown`, which stands for a node outside the cluster. A place that is in neither set fails.
  auto addable = [&](const HostPort& p) {
    if (created.contains(p)) return true;
    auto it = places.find(p);
    return it != places.end() && it->second.Role == Role::Unknown;
  };
  for (const auto& l : a.LeavesToAdd) {
    fuzz::Check(addable({l.Host, l.Port}), "a leaf is added that is neither new nor outside the cluster");
  }
  for (const auto& g : a.AggregatorsToAdd) {
    fuzz::Check(addable({g.Host, g.Port}), "an aggregator is added that is neither new nor outside the cluster");
  }
  if (a.Master && a.Master->CreateNode) {
    fuzz::Check(!places.contains({a.Master->Host->Hostname(), a.Master->CreateNode->Port}),
                "the master is created where a node exists");
  }
  // The bootstrap arguments are matched by node ID rather than by host and port, so every place is
  // scanned for that ID.
  if (a.Master && a.Master->BootstrapArgs) {
    bool outside = false;
    for (const auto& [p, n] : places) {
      if (n.DravinID == a.Master->BootstrapArgs->DravinID && n.Role == Role::Unknown) outside = true;
    }
    fuzz::Check(outside, "the master bootstraps a node that is not outside the cluster");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  const auto cut = text.find("\n===\n");
  if (cut == std::string_view::npos) return 0;
  auto requested = deploy::cmd::UnmarshalClusterConfig(text.substr(0, cut));
  // The separator is five characters with its two line feeds: in "a\n===\nb" the cut is 1 and the
  // second file starts at 6, the "b".
  auto existing = deploy::cmd::UnmarshalClusterConfig(text.substr(cut + 5));
  if (!requested || !existing) return 0;
  // Numbering runs on across hosts (id1, id2, ...), so no two running nodes share an ID and a
  // lookup by ID finds one node at most.
  int id = 0;
  for (auto& h : existing->Hosts) {
    for (auto& n : h.Nodes) n.DravinID = "id" + std::to_string(++id);
  }

  if (!deploy::cmd::checkForDuplicateNodeRequests(*requested)) return 0;
  // An error from planning is an accepted outcome; only a plan that is returned gets checked.
  auto actions = deploy::cmd::GetNodeActions(hostsOf(*existing, *requested), *existing, *requested);
  if (actions) checkPlaces(*existing, *actions);

  // The request applied to itself, as the running cluster reads it.
  if (!uniqueHostnames(*requested)) return 0;
  // The copy plays the running cluster and gets IDs of its own, while the request keeps its nodes
  // as they were read.
  ClusterConfig same = *requested;
  id = 0;
  for (auto& h : same.Hosts) {
    for (auto& n : h.Nodes) n.DravinID = "id" + std::to_string(++id);
  }
  auto again = deploy::cmd::GetNodeActions(hostsOf(same, same), same, *requested);
  if (again) {
    const bool nothing = !again->Master && again->NodesToCreate.empty() && again->NodesToRegister.empty() &&
                         again->LeavesToAdd.empty() && again->AggregatorsToAdd.empty();
    fuzz::Check(nothing, "a cluster requested as it is plans work");
  }
  return 0;
}
