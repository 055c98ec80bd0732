/*
 * Finds the hosts or nodes a command works on, asking only when there is a real choice. The public
 * functions gather candidates, fail when there are none, return a lone one at once, and otherwise
 * print a numbered table and read one row number. Rows count from 1, so row n is element n - 1;
 * where all may be picked, the row after the last candidate stands for them. A node's row number
 * is valid only for the order the table was shown in.
 */
#include "rigkit/iohelper/select.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/iohelper/selection.h"

namespace rigkit::iohelper {
namespace {

// A whole decimal integer with an optional sign, nothing else.
Result<std::int64_t> parseIndex(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a minus but no plus, so one leading plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing \"{}\": value out of range", text));
  // Refuses empty text, leftovers such as "3x", and "+-3": once the plus is dropped, digits no
  // longer starts where text does, so a minus there is a second sign. A plain "-3" parses and is
  // left to the callers' range checks.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.data() != text.data() && digits.front() == '-')) {
    return Fail(Errorf("parsing \"{}\": not a decimal integer", text));
  }
  return n;
}

Result<system::HostList> registeredHosts(config::Env& env) {
  if (!env.State) return Fail(Error("no hosts available"));
  // A copy, so the rows shown and the element picked come from the same list.
  system::HostList hosts = env.State->Read();
  if (hosts.empty()) return Fail(Error("no hosts available"));
  return hosts;
}

// Shows the hosts and reads a row number.
Result<std::int64_t> promptHosts(config::Env& env, const system::HostList& hosts, bool multiple,
                                 std::string_view question) {
  HostSelection table;
  table.Hosts = hosts;
  table.Multiple = multiple;
  if (Status st = env.Io->Output(table); !st) return Fail(st.error());
  auto answer = env.Io->PromptLoop(question);
  if (!answer) return Fail(answer.error());
  auto n = parseIndex(*answer);
  if (!n) return Fail(Wrapf(n.error(), "invalid input {}", *answer));
  return *n;
}

Result<std::vector<cluster::Node>> allNodes(const Context& ctx, config::Env& env) {
  auto [nodes, st] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!st) return Fail(Wrapf(st.error(), "Failed to list nodes on all hosts"));
  // A structured binding is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(nodes);
}

// Shows the nodes (sorting them as shown, in place) and reads a row number.
Result<std::int64_t> promptNodes(config::Env& env, std::vector<cluster::Node>& nodes, bool allOption) {
  NodeSelection table;
  table.Nodes = std::move(nodes);
  table.AllOption = allOption;
  Status shown = env.Io->Output(table);
  // Formatting sorts the nodes inside the table. They are moved back before the failure check, so
  // the caller has its list again in either case, and in the displayed order that the row number
  // refers to.
  nodes = std::move(table.Nodes);
  if (!shown) return Fail(shown.error());
  auto answer = env.Io->PromptLoop("Select an option");
  if (!answer) return Fail(answer.error());
  auto n = parseIndex(*answer);
  if (!n) return Fail(Errorf("invalid input {}", *answer));
  return *n;
}

// Takes the nodes by value because the prompt reorders them.
Result<cluster::Node> getNodeFromPrompt(config::Env& env, std::vector<cluster::Node> nodes) {
  if (nodes.empty()) return Fail(Error("no suitable nodes found"));
  if (nodes.size() == 1) return nodes.front();
  auto n = promptNodes(env, nodes, /*allOption=*/false);
  if (!n) return Fail(n.error());
  // The check is done on signed values, so 0 and negatives are refused before the cast to an
  // unsigned index.
  if (*n < 1 || *n > static_cast<std::int64_t>(nodes.size())) return Fail(Errorf("invalid index {}", *n));
  return nodes[static_cast<std::size_t>(*n - 1)];
}

}  // namespace

Result<system::HostList> SelectHosts(config::Env& env) {
  auto hosts = registeredHosts(env);
  if (!hosts) return Fail(hosts.error());
  if (hosts->size() == 1) return *hosts;
  auto n = promptHosts(env, *hosts, /*multiple=*/true, "Select host(s)");
  if (!n) return Fail(n.error());
  const auto count = static_cast<std::int64_t>(hosts->size());
  // With 3 hosts, 1 to 3 pick a single host, 4 is the "All Hosts" row, and 0 or 5 fall through to
  // the error.
  if (*n >= 1 && *n <= count) return system::HostList{(*hosts)[static_cast<std::size_t>(*n - 1)]};
  if (*n == count + 1) return *hosts;
  return Fail(Errorf("invalid index {}", *n));
}

Result<system::HostPtr> SelectHost(config::Env& env) {
  auto hosts = registeredHosts(env);
  if (!hosts) return Fail(hosts.error());
  if (hosts->size() == 1) return hosts->front();
  auto n = promptHosts(env, *hosts, /*multiple=*/false, "Select host");
  if (!n) return Fail(n.error());
  // This table has no row for all hosts, so count + 1 is out of range here.
  if (*n < 1 || *n > static_cast<std::int64_t>(hosts->size())) return Fail(Errorf("invalid index {}", *n));
  return (*hosts)[static_cast<std::size_t>(*n - 1)];
}

Result<std::vector<cluster::Node>> SelectNodes(const Context& ctx, config::Env& env) {
  auto nodes = allNodes(ctx, env);
  if (!nodes) return Fail(nodes.error());
  if (nodes->empty()) return Fail(Error("no nodes available"));
  if (nodes->size() == 1) return *nodes;
  auto n = promptNodes(env, *nodes, /*allOption=*/true);
  if (!n) return Fail(n.error());
  const auto count = static_cast<std::int64_t>(nodes->size());
  // Indexes the list as promptNodes left it, sorted; a copy taken before the prompt could yield a
  // different node.
  if (*n >= 1 && *n <= count) return std::vector<cluster::Node>{(*nodes)[static_cast<std::size_t>(*n - 1)]};
  if (*n == count + 1) return *nodes;
  return Fail(Errorf("invalid index {}", *n));
}

// Filters before asking, so rows are numbered among the matching nodes and a sole match is
// returned without a prompt, however many other nodes exist.
Result<cluster::Node> SelectNodeByRole(const Context& ctx, config::Env& env, dravin::role::Role requiredRole) {
  auto nodes = allNodes(ctx, env);
  if (!nodes) return Fail(nodes.error());
  std::vector<cluster::Node> suitable;
  for (auto& n : *nodes) {
    // Moving out of the full list is fine because it is not read again.
    if (n.Role == requiredRole) suitable.push_back(std::move(n));
  }
  return getNodeFromPrompt(env, std::move(suitable));
}

}  // namespace rigkit::iohelper
