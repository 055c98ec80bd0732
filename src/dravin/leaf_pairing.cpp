#include "dravin/leaf_pairing.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace rigkit::dravin {

namespace {

using Pair = std::pair<HostPort, HostPort>;

// The member of each pair that comes later in `leaves`, in the order of the
// pairs' earlier members.
std::vector<HostPort> orderLeafRemovals(const std::vector<HostPort>& leaves, const std::vector<Pair>& leafPairs) {
  std::deque<HostPort> remaining(leaves.begin(), leaves.end());
  std::vector<HostPort> result;
  while (!remaining.empty()) {
    const HostPort leaf = remaining.front();
    remaining.pop_front();
    auto pair = std::find_if(leafPairs.begin(), leafPairs.end(),
                             [&](const Pair& p) { return p.first == leaf || p.second == leaf; });
    if (pair == leafPairs.end()) continue;
    const HostPort& partner = pair->first == leaf ? pair->second : pair->first;
    result.push_back(partner);
    if (auto it = std::find(remaining.begin(), remaining.end(), partner); it != remaining.end()) remaining.erase(it);
  }
  return result;
}

}  // namespace

std::vector<HostPort> SelectLeavesForAvailabilityGroup2(const std::vector<HostPort>& leaves) {
  std::map<std::string, std::deque<HostPort>> hostLeaves;
  for (const auto& l : leaves) hostLeaves[l.Host].push_back(l);

  std::vector<std::string> hosts;
  auto listHosts = [&] {
    hosts.clear();
    for (const auto& [name, ls] : hostLeaves) {
      if (!ls.empty()) hosts.push_back(name);
    }
    // More unpaired leaves first, then the smaller name byte by byte: a
    // total order, so the result does not depend on the input's host order.
    std::sort(hosts.begin(), hosts.end(), [&](const std::string& a, const std::string& b) {
      const size_t na = hostLeaves[a].size(), nb = hostLeaves[b].size();
      if (na != nb) return na > nb;
      return a < b;
    });
  };
  listHosts();

  std::vector<Pair> unorderedPairs;
  for (size_t i = 0; i < leaves.size() / 2; ++i) {
    if (hosts.size() >= 2) {
      auto& first = hostLeaves[hosts[0]];
      auto& second = hostLeaves[hosts[1]];
      unorderedPairs.emplace_back(first.front(), second.front());
      first.pop_front();
      second.pop_front();
      listHosts();
    } else if (hosts.size() == 1 && hostLeaves[hosts[0]].size() >= 2) {
      auto& only = hostLeaves[hosts[0]];
      unorderedPairs.emplace_back(only[0], only[1]);
      only.pop_front();
      only.pop_front();
    } else {
      break;  // only with an odd number of leaves
    }
  }
  return orderLeafRemovals(leaves, unorderedPairs);
}

}  // namespace rigkit::dravin
