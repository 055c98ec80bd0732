/*
 * Joins the subcommand lists into one table and answers what the handlers ask about the world:
 * which node or member is meant, whether it is up and which leaves belong together. MasterHere and
 * PairOf return pointers into the world's own member list, so they hold only while that list is
 * not resized. A state text stored in the world wins over one worked out from the node.
 */
#include <algorithm>
#include <cctype>

#include "seal.h"
#include "sim.h"

namespace rigkit::testing::sim {

const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> all = [] {
    std::vector<Subcommand> v;
    for (auto part : {NodeSubcommands(), ClusterSubcommands(), HostSubcommands(), QuerySubcommands()}) {
      std::ranges::move(part, std::back_inserter(v));
    }
    return v;
  }();
  return all;
}

Host& ThisHost(World& w, const Call& c) { return w.hosts.at(c.host); }

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

std::string RecoveryStateOf(const Node& n) {
  if (!n.recoveryState.empty()) return n.recoveryState;
  return IsConnectable(n) ? "Online" : "Unknown";
}

std::string NodeIdOf(const World& w, const std::string& simHost, const Node& n) {
  const Member* m = FindMember(w, simHost, n.dravinId);
  return m ? std::to_string(m->nodeId) : std::string();
}

std::string MemberState(const World& w, const Member& m) {
  if (!m.state.empty()) return m.state;
  Node* n = FindNode(const_cast<World&>(w), m.simHost, m.dravinId);
  return n != nullptr && IsConnectable(*n) ? "online" : "offline";
}

Result<Node*> NodeById(World& w, const Call& c, const std::string& id) {
  Node* n = FindNode(w, c.host, id);
  if (n == nullptr) return Fail(Errorf("node with Dravin ID {} not found on this host", id));
  return n;
}

Result<Member*> MasterHere(World& w, const Call& c) {
  for (Member& m : w.cluster.members) {
    if (m.role != "Master" || m.simHost != c.host) continue;
    Node* n = FindNode(w, c.host, m.dravinId);
    if (n != nullptr && IsConnectable(*n)) return &m;
  }
  return Fail(Error("No online master aggregator found on this host"));
}

// Pairs go by position in the member list: with leaves A and C in group 1 and B and D in group 2,
// C is at index 1 and pairs with D. The leaf is found by address, so it must be the list's own
// element, not a copy.
const Member* PairOf(const World& w, const Member& leaf) {
  if (w.cluster.redundancy < 2) return nullptr;
  std::vector<const Member*> groups[3];
  for (const Member& m : w.cluster.members) {
    if (m.role == "Leaf" && (m.availabilityGroup == 1 || m.availabilityGroup == 2)) {
      groups[m.availabilityGroup].push_back(&m);
    }
  }
  if (leaf.availabilityGroup != 1 && leaf.availabilityGroup != 2) return nullptr;
  auto& mine = groups[leaf.availabilityGroup];
  auto& other = groups[3 - leaf.availabilityGroup];
  auto pos = static_cast<size_t>(std::ranges::find(mine, &leaf) - mine.begin());
  return pos < other.size() ? other[pos] : nullptr;
}

void ApplyDuePromotions(World& w) {
  const int64_t now = NowUs();
  for (Member& m : w.cluster.members) {
    // Zero means that no promotion is pending. Clearing the time below makes each promotion happen
    // once.
    if (m.promotionAtUs == 0 || now < m.promotionAtUs) continue;
    m.promotionAtUs = 0;
    m.partitions = "masters";
    if (const Member* pair = PairOf(w, m)) const_cast<Member*>(pair)->partitions = "replicas";
  }
}

}  // namespace rigkit::testing::sim
